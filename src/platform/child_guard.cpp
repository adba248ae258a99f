// The guard: one small shell process per Quarn process, started with the first guarded child. It
// reads "+ <group>" and "- <group>" lines from a socket whose other end only Quarn holds (close on
// exec); when Quarn ends, by exit, crash or kill -9, the socket reads end-of-file and the guard
// ends every group still listed: SIGTERM, then SIGKILL to what is left after 2 s. It ignores the
// terminal's signals and lives in a group of its own, so it outlasts Quarn by those seconds only.

#include "platform/child_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/fd.h"
#include "logging/logging.h"

namespace quarn::platform::detail {
namespace {

constexpr const char* kGuardScript = R"(trap '' INT TERM HUP QUIT PIPE
groups=
while read -r op group; do
  case $group in ''|*[!0-9]*) continue ;; esac
  case $op in
    +) groups="$groups $group" ;;
    -) kept=; for g in $groups; do [ "$g" = "$group" ] || kept="$kept $g"; done; groups=$kept ;;
  esac
done
for g in $groups; do kill -s TERM -- "-$g" 2>/dev/null; done
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  alive=; for g in $groups; do kill -s 0 -- "-$g" 2>/dev/null && alive="$alive $g"; done
  groups=$alive
  [ -n "$groups" ] || exit 0
  sleep 0.1
done
for g in $groups; do kill -s KILL -- "-$g" 2>/dev/null; done
)";

class ChildGuard {
public:
    void update(char op, pid_t group) {
        std::lock_guard lock(m_mutex);
        if (op == '+') m_groups.insert(group);
        else m_groups.erase(group);
        if (send(fmt::format("{} {}\n", op, group)) || op == '-') return;
        // No guard yet, or it was ended from outside: a new one learns every group still running.
        if (auto started = start(); !started) {
            if (!m_warned) logging::warn("platform", "children will not end with Quarn: {}", started.error());
            m_warned = true;
            return;
        }
        std::string all;
        for (pid_t each : m_groups) all += fmt::format("+ {}\n", each);
        (void)send(all);
    }

private:
    bool send(std::string_view lines) {
        if (!m_socket) return false;
        while (!lines.empty()) {
            const ssize_t sent = ::send(m_socket.get(), lines.data(), lines.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            lines.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    Result<void> start() {
        m_socket.reset();
        if (m_guard > 0) ::waitpid(m_guard, nullptr, WNOHANG);  // an ended guard leaves no zombie
        m_guard = -1;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail(last_os_error_text());
        core::UniqueFd ours(ends[0]), theirs(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        char name[] = "quarn-child-guard";
        char flag[] = "-c";
        std::string script = kGuardScript;
        char* argv[] = {name, flag, script.data(), name, nullptr};
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0) return fail(fmt::format("cannot start the child guard: {}", os_error_text(rc)));
        m_guard = pid;
        m_socket = std::move(ours);
        return {};
    }

    std::mutex m_mutex;
    core::UniqueFd m_socket;
    pid_t m_guard = -1;
    std::set<pid_t> m_groups;
    bool m_warned = false;
};

// Never destroyed: its socket must stay open until the process itself ends.
ChildGuard& guard() {
    static ChildGuard* const instance = new ChildGuard();
    return *instance;
}

}  // namespace

void guard_group(pid_t group) { guard().update('+', group); }

void release_group(pid_t group) { guard().update('-', group); }

}  // namespace quarn::platform::detail
