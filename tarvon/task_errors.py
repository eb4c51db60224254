"""How a failed attempt becomes a stored error text and a retry decision.

The worker runtime calls `encode_from_parts` for the error text of every failed in-process attempt; the asyncio
executor uses the same function and `should_retry`, so an ordinary task and a coroutine task that fail alike are
stored and retried alike.
"""

from __future__ import annotations

import traceback
from types import TracebackType
from typing import Any, Optional


def encode_from_parts(
    exc_type: type[BaseException],
    exc_value: Optional[BaseException],
    tb: Optional[TracebackType],
) -> str:
    """The error text stored for a failed attempt.

    The first line is the exception itself ("ValueError: boom"), so listings that show only the first line stay
    readable; when there is a traceback or a chained cause, a blank line and the full formatted traceback follow.
    """
    summary = "".join(traceback.format_exception_only(exc_type, exc_value)).rstrip("\n")
    chained = exc_value is not None and (exc_value.__cause__ is not None or exc_value.__context__ is not None)
    if tb is None and not chained:
        return summary
    detail = "".join(traceback.format_exception(exc_type, exc_value, tb)).rstrip("\n")
    return f"{summary}\n\n{detail}"


def failure_text(exc: BaseException) -> str:
    """The error text stored for an attempt that raised `exc`, as the worker's ordinary tasks get it.

    That is `encode_from_parts`, unless it raises or its text cannot be written as UTF-8 (a message quoting a lone
    surrogate, which is what `os.fsdecode` makes of an undecodable file name); then the formatted traceback, then
    "Type: message", and last "Type: <exception str() failed>", whichever first gives a text that can be stored.
    A NUL in it is written as the four characters "\\x00": PostgreSQL keeps no NUL in a text, and every store
    keeps the same text.
    """
    kind = type(exc)
    sources = (
        lambda: encode_from_parts(kind, exc, exc.__traceback__),
        lambda: "".join(traceback.format_exception(kind, exc, exc.__traceback__)),
        lambda: f"{kind.__qualname__}: {exc}",
    )
    for source in sources:
        try:
            text = source()
            if isinstance(text, str):
                text.encode("utf-8")
                return text.replace("\x00", "\\x00")
        except Exception:
            pass
    return f"{kind.__qualname__}: <exception str() failed>"


def should_retry(exc: BaseException, retry_filters: Any, task_name: str) -> bool:
    """Whether a failure of `task_name` ending in `exc` should be retried.

    An exception attribute `tarvon_should_retry` holding a bool decides first. Otherwise the task's entry in
    `retry_filters` (task name -> {"dont_retry_on": [...], "retry_on": [...]}) is read: a class in
    "dont_retry_on" that the exception's type is a subclass of means no retry; a non-empty "retry_on" means retry
    only for its classes; anything else means retry. Malformed filters never raise: they count as absent.
    """
    try:
        flag = getattr(exc, "tarvon_should_retry")
    except Exception:
        flag = None
    if isinstance(flag, bool):
        return flag
    if not isinstance(retry_filters, dict):
        return True
    try:
        entry = retry_filters.get(task_name)
    except Exception:
        return True
    if not isinstance(entry, dict):
        return True
    kind = type(exc)
    dont = entry.get("dont_retry_on")
    if isinstance(dont, list) and any(_is_subclass(kind, cls) for cls in dont):
        return False
    only = entry.get("retry_on")
    if isinstance(only, list) and only:
        return any(_is_subclass(kind, cls) for cls in only)
    return True


def _is_subclass(kind: type, cls: Any) -> bool:
    """issubclass that counts a test which raises as no match."""
    try:
        return issubclass(kind, cls)
    except Exception:
        return False
