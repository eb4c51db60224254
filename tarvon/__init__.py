"""tarvon: a durable job queue, task runner and workflow engine with a native core."""

from tarvon import _tarvon  # noqa: F401  (the native engine)

__all__ = ["_tarvon"]
