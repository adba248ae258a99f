#!/bin/bash
# A stand-in for a Python interpreter (and for a venv's pip): it logs every call with the
# environment the host gave it, and answers from files in $FAKE_PYTHON_HOME:
#   version-exit, probe-exit, venv-exit, pip-exit, pip-exit-<first package>, script-exit: exit codes
#   (0 when absent); script-stdout, script-stderr: what a script run prints.
home=${FAKE_PYTHON_HOME:?}
name=$(basename "$0")
{
  printf '%s' "$name"
  for arg in "$@"; do printf '\x1f%s' "$arg"; done
  printf '\x1eMODELSCOPE_CACHE=%s\x1eHF_HOME=%s\x1eHF_HUB_OFFLINE=%s\n' \
    "${MODELSCOPE_CACHE-unset}" "${HF_HOME-unset}" "${HF_HUB_OFFLINE-unset}"
} >> "$home/log"

code() { if [ -f "$home/$1" ]; then cat "$home/$1"; else echo 0; fi; }

pip_install() {
  # install --quiet --disable-pip-version-check <first package> ...
  local first=$4
  if [ -f "$home/pip-exit-$first" ]; then exit "$(cat "$home/pip-exit-$first")"; fi
  exit "$(code pip-exit)"
}

if [ "$name" = pip ]; then pip_install "$@"; fi
case "$1" in
  --version) echo "Python 3.11.0"; exit "$(code version-exit)" ;;
  -c) exit "$(code probe-exit)" ;;
  -m)
    if [ "$2" = venv ]; then
      [ "$(code venv-exit)" = 0 ] || exit "$(code venv-exit)"
      mkdir -p "$3/bin" && cp "$0" "$3/bin/python" && cp "$0" "$3/bin/pip"
      exit 0
    fi
    if [ "$2" = pip ]; then shift 2; pip_install "$@"; fi
    exit 2 ;;
esac
[ -f "$home/script-stdout" ] && cat "$home/script-stdout"
[ -f "$home/script-stderr" ] && cat "$home/script-stderr" >&2
exit "$(code script-exit)"
