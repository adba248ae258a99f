"""Stub of huggingface_hub: snapshot_download makes the local folder and notes the endpoint."""

import os


def snapshot_download(repo_id, local_dir, endpoint=None, **_):
    os.makedirs(local_dir, exist_ok=True)
    with open(os.path.join(local_dir, "endpoint"), "w", encoding="utf-8") as note:
        note.write(endpoint or "default")
    return local_dir
