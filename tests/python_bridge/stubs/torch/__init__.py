"""Stub of torch: importable."""
