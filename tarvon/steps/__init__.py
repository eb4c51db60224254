"""Durable steps: the parts of a task whose results survive retries and worker restarts.

Inside a task run by `run_worker`, split the work into steps:

    from tarvon import steps

    @queue.task()
    def ship(order_id):
        label = steps.run("label", buy_label, order_id)   # runs once; a retry gets the recorded result
        steps.sleep(3600)                                  # parks the job for an hour, freeing the worker
        steps.run("notify", send_mail, order_id, label)

`run` records the result of its function the first time the step completes; when the job is retried (or wakes
from a sleep) the task runs again from the top and every step already recorded answers from the record instead
of running again. `sleep` records a deadline and ends the attempt: the job goes back to pending until then, and
the next attempt goes straight past it. Results are pickled with cloudpickle.

Steps are identified by name and order: the second `run("fetch", ...)` of an attempt is `fetch#1`. Give a step
`key=` to identify it by that key instead (`charge:order-17`). A retry that asks for different steps than the
record holds (the code changed under a running job) raises `StepDivergedError`; an attempt that lost its claim on
the job (another worker took it over, or the job was requeued or timed out and dispatched again while this call ran
on) raises `StepSupersededError` and commits nothing.

Each call is a short synchronous store write, also when made from a coroutine task.
"""

from __future__ import annotations

from contextvars import ContextVar
from datetime import datetime
from typing import Any, Callable, Optional, Union

import cloudpickle

from tarvon.context import JobContext, current_job
from tarvon.steps.errors import (
    StepDivergedError,
    StepError,
    StepKeyError,
    StepLimitExceededError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)

__all__ = [
    "run",
    "sleep",
    "sleep_until",
    "current_session",
    "derive_step_key",
    "StepError",
    "StepKeyError",
    "StepDivergedError",
    "StepLimitExceededError",
    "StepSupersededError",
    "StepUnavailableError",
    "StepSleepSignal",
]


class _Attempt:
    """The step session of one attempt, and whether the attempt ended inside a step."""

    __slots__ = ("job", "session", "ended_in_step")

    def __init__(self, job: JobContext, session: Any) -> None:
        self.job = job
        self.session = session
        self.ended_in_step = False


_attempt: ContextVar[Optional[_Attempt]] = ContextVar("tarvon_step_attempt", default=None)


def _open(job: JobContext) -> _Attempt:
    if job.steps is None:
        raise StepError(
            f"job {job.job_id} uses durable steps, but it is not running under a worker that holds its claim",
            should_retry=False,
        )
    if job.epoch is None:
        # Only an attached executor's steps come without an epoch: the scheduler it relays them to holds the fence.
        # A worker's own handle requires one.
        session = job.steps.open_step_session(job.job_id, job.retry_count)
    else:
        # Fenced on the claim it was dispatched under: a call that was replaced while it ran commits nothing.
        session = job.steps.open_step_session(job.job_id, job.retry_count, job.epoch)
    attempt = _Attempt(job, session)
    _attempt.set(attempt)
    return attempt


def _current_attempt() -> _Attempt:
    job = current_job()
    attempt = _attempt.get()
    if attempt is None or attempt.job is not job:
        attempt = _open(job)
    return attempt


def current_session() -> Any:
    """The `StepSession` of the running attempt, opened on first use (RuntimeError outside a task)."""
    return _current_attempt().session


def run(name: str, fn: Callable[..., Any], *args: Any, key: Optional[str] = None, **kwargs: Any) -> Any:
    """Run `fn(*args, **kwargs)` as the durable step `name` and return its result.

    A step the job already recorded is not run again: its recorded result is returned.
    """
    attempt = _current_attempt()
    try:
        decision = attempt.session.begin_run(name, key)
        if decision.memoized is not None:
            return cloudpickle.loads(decision.memoized)
        value = fn(*args, **kwargs)
        attempt.session.commit_run(decision, cloudpickle.dumps(value))
        return value
    except BaseException:
        attempt.ended_in_step = True
        raise


def _sleep(outcome_of: Callable[[Any], Any]) -> None:
    attempt = _current_attempt()
    try:
        outcome = outcome_of(attempt.session)
    except BaseException:
        attempt.ended_in_step = True
        raise
    if not outcome.elapsed:
        attempt.ended_in_step = True
        raise StepSleepSignal(outcome.wake_at)


def sleep(seconds: float, *, name: Optional[str] = None, key: Optional[str] = None) -> None:
    """Sleep durably for `seconds`: the job is parked and the attempt ends; the next one goes on from here."""
    duration_ms = int(seconds * 1000)
    _sleep(lambda session: session.sleep_for(duration_ms, name, key))


def sleep_until(when: Union[datetime, float], *, name: Optional[str] = None, key: Optional[str] = None) -> None:
    """Sleep durably until `when` (an aware datetime, or Unix seconds)."""
    stamp = when.timestamp() if isinstance(when, datetime) else float(when)
    wake_at = int(stamp * 1000)
    _sleep(lambda session: session.sleep_until(wake_at, name, key))


def derive_step_key(name: str, key: Optional[str] = None, occurrence: int = 0) -> str:
    """The key a worker gives a step: `name:key`, or `name#occurrence` without a key."""
    from tarvon import _tarvon

    return _tarvon.derive_step_key(name, key, occurrence)


def _finish_attempt() -> None:
    """Close the running attempt's steps out; called by the worker runtime as it clears the job context.

    Warns about recorded steps the code no longer reached, but only for an attempt that got past all of its
    steps: one that failed or slept inside a step stopped early on purpose.
    """
    attempt = _attempt.get()
    if attempt is None:
        return
    _attempt.set(None)
    if not attempt.ended_in_step:
        attempt.session.finish()

