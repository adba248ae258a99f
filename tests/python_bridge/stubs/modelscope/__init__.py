"""Stub of modelscope: snapshot_download makes the model's folder in the cache."""

import os


def snapshot_download(model_id, cache_dir=None, **_):
    folder = os.path.join(cache_dir or os.environ["MODELSCOPE_CACHE"], *model_id.split("/"))
    os.makedirs(folder, exist_ok=True)
    return folder
