"""Stub of imageio_ffmpeg: the system's ffmpeg."""

import shutil


def get_ffmpeg_exe():
    return shutil.which("ffmpeg")
