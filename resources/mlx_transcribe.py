"""The mlx engine's bridge: on this platform it only downloads the engine's model."""

import sys

import quarn_bridge

if __name__ == "__main__":
    quarn_bridge.run_download_only("mlx", sys.argv[1:], default_repository="mlx-community/whisper-large-v3-turbo")
