"""What the bridge scripts share: the answer line, failures, the model folder's .ready marker and
downloads from the model hub.

The host reads a script's answer as the last line of standard output that begins with "{" or "[",
and a failure as the script's standard error with a non-zero exit code.
"""

import json
import os
import sys

READY_MARKER = ".ready"


def print_json_line(value):
    """Prints the answer as one line, after anything a library printed before it."""
    sys.stdout.flush()
    sys.stdout.write(json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def fail(message):
    sys.stderr.write(str(message).rstrip() + "\n")
    sys.stderr.flush()
    sys.exit(1)


def write_ready_marker(model_dir, manifest):
    """Marks a model folder complete; the manifest tells the transcribe mode where the files are."""
    path = os.path.join(model_dir, READY_MARKER)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False)
    os.replace(temporary, path)


def read_ready_marker(model_dir):
    """The manifest of a complete model folder, or None when the folder has none."""
    try:
        with open(os.path.join(model_dir, READY_MARKER), encoding="utf-8") as marker:
            manifest = json.load(marker)
    except (OSError, ValueError):
        return None
    return manifest if isinstance(manifest, dict) else None


def hub_endpoint(region, environ=os.environ):
    """The model hub to download from: a mirror for the "cn" region when one is configured."""
    if region == "cn":
        return environ.get("QUARN_HF_MIRROR_ENDPOINT") or None
    return None


def repository_folder(model_dir, repository):
    """The folder a hub repository is downloaded into, inside the model folder."""
    return os.path.join(model_dir, repository.replace("/", "--"))


def download_hub_models(model_dir, repositories, region):
    """Downloads the repositories into the model folder and marks it complete."""
    from huggingface_hub import snapshot_download

    os.makedirs(model_dir, exist_ok=True)
    manifest = {}
    for repository in repositories:
        manifest[repository] = snapshot_download(
            repo_id=repository,
            local_dir=repository_folder(model_dir, repository),
            endpoint=hub_endpoint(region),
        )
    write_ready_marker(model_dir, manifest)
    return manifest


def add_download_arguments(parser, with_model):
    parser.add_argument("--download-models", action="store_true")
    parser.add_argument("--model-dir", required=True)
    if with_model:
        parser.add_argument("--model")
        parser.add_argument("--region", choices=("cn", "global"), default="global")


def run_download_only(engine, argv, default_repository=None):
    """The engines that only download on this platform: --download-models, else a refusal."""
    import argparse

    parser = argparse.ArgumentParser(prog=engine)
    parser.add_argument("audio", nargs="?")
    add_download_arguments(parser, with_model=True)
    args, _ = parser.parse_known_args(argv)
    if not args.download_models:
        fail(f"{engine} transcription is not available on this platform")
    repository = args.model or default_repository
    if not repository:
        fail("--model is required")
    download_hub_models(args.model_dir, [repository], args.region)
