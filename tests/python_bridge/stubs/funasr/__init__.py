"""Stub of funasr: AutoModel logs how it was built and called to $STUB_LOG, and answers the
result in $STUB_FUNASR_RESULT (JSON)."""

import json
import os


def _log(entry):
    with open(os.environ["STUB_LOG"], "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


class AutoModel:
    def __init__(self, **kwargs):
        _log({"call": "AutoModel", "kwargs": kwargs})

    def generate(self, **kwargs):
        _log({"call": "generate", "kwargs": kwargs})
        print("funasr: progress 100%")
        return json.loads(os.environ.get("STUB_FUNASR_RESULT", "[]"))
