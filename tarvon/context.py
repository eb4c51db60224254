"""The job context: which job the current thread or asyncio task is running.

The worker sets the context right before a task function runs and clears it right after, on the same thread
(ordinary tasks) or inside the same asyncio task (coroutine tasks). Task code and the step API read it through
`current_job()`. The context lives in a `contextvars.ContextVar`, so every OS thread and every asyncio task sees
only its own job: two tasks running side by side never see each other's context.

`_queue_ref` is the queue object (`tarvon.Queue`) the worker runtime works for. The native module reads it to
decode payloads, encode results, find retry filters and middleware, and emit job events; when it is None the
module falls back to cloudpickle and emits nothing.
"""

from __future__ import annotations

from contextvars import ContextVar
from dataclasses import dataclass
from typing import Any, Optional

# The queue object the worker runtime calls back into; set by `tarvon.Queue` when it is built.
_queue_ref: Optional[Any] = None


@dataclass(frozen=True)
class JobContext:
    """What a running task may know about its own job."""

    job_id: str
    task_name: str
    retry_count: int
    """The retries the job made before this attempt: 0 on its first attempt, 1 on the first retry (the log's
    "retry 1/3")."""
    queue: str
    namespace: Optional[str]
    steps: Any
    """The worker's durable-step handle (`WorkerSteps`), or None where steps are unavailable."""
    metadata: Optional[str]
    epoch: Optional[int] = None
    """The epoch of the execution claim this attempt was dispatched under. The attempt's durable steps are fenced on
    it: once the job was claimed again (requeued, or retried after a time-out) while this call still runs, they
    commit nothing. None where the dispatch carried no epoch."""


_current: ContextVar[Optional[JobContext]] = ContextVar("tarvon_job_context", default=None)


def _set_context(
    job_id: str,
    task_name: str,
    retry_count: int,
    queue: str,
    namespace: Optional[str],
    steps: Any,
    metadata: Optional[str],
    epoch: Optional[int] = None,
) -> None:
    """Mark the calling thread (or asyncio task) as running the given job. Called by the worker runtime."""
    _current.set(JobContext(job_id, task_name, retry_count, queue, namespace, steps, metadata, epoch))


def _clear_context() -> None:
    """Forget the job of the calling thread (or asyncio task). Called by the worker runtime after every attempt.

    The attempt's durable steps, if it used any, are closed out first.
    """
    try:
        from tarvon.steps import _finish_attempt

        _finish_attempt()
    finally:
        _current.set(None)


def current_job() -> JobContext:
    """The job the calling task is running; RuntimeError outside a running task."""
    ctx = _current.get()
    if ctx is None:
        raise RuntimeError("no tarvon job is running in this context")
    return ctx


def _set_queue_ref(queue: Any) -> None:
    """Make `queue` the queue object the worker runtime calls back into."""
    global _queue_ref
    _queue_ref = queue
