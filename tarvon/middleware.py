"""Middleware: objects whose hooks the worker calls when a job is retried, dead-lettered, cancelled or timed out."""

from __future__ import annotations

from typing import Any


class Middleware:
    """Base class with every hook doing nothing; override the ones you need.

    Each hook receives a fresh job context with the attributes `id`, `task_name`, `queue_name` and
    `retry_count` (always 0; `on_retry` gets the real count as its own argument). A hook that raises is logged as
    a warning on the "tarvon" logger and the next middleware still runs; hooks never change what happens to the
    job. Derive from this class so that a hook you leave out is a no-op rather than a logged failure.
    """

    def on_timeout(self, ctx: Any) -> None:
        """The attempt exceeded its timeout (called before `on_retry` or `on_dead_letter`)."""

    def on_retry(self, ctx: Any, error: Exception, retry_count: int) -> None:
        """The attempt failed and the job will run again; `error` is a RuntimeError carrying the error text.

        `retry_count` is the number of retries made before the attempt that failed (0 when the first attempt
        failed); the retry to come is number `retry_count` + 1, as the worker's log line "retry 1/3" counts it."""

    def on_dead_letter(self, ctx: Any, error: Exception) -> None:
        """The job failed for good and moved to the dead-letter queue."""

    def on_cancel(self, ctx: Any) -> None:
        """The job was cancelled."""
