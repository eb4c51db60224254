"""Logging set-up of the package."""

from __future__ import annotations


def configure() -> None:
    """Route the native engine's log records into Python `logging`.

    Records then reach the logger named after their target with "." for "::" (for example
    "_tarvon.py_queue.worker"); configure handlers and levels with the `logging` module as usual. Importing the
    `tarvon` package calls it; calling it again does nothing; without the native module it does nothing either.
    """
    try:
        from tarvon import _tarvon
    except ImportError:
        return
    init = getattr(_tarvon, "_init_native_logging", None)
    if init is not None:
        init()
