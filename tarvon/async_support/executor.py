"""The asyncio executor: runs a worker's `async def` tasks on one event loop thread.

The worker runtime builds one `AsyncTaskExecutor` per worker run, calls `start()`, hands it every coroutine job
through `submit_job(...)` together with a job permit and the token of the job's dispatch, and calls `stop()` when the
run ends. Each job's end is reported through the run's result sender with that token, which tells the worker which
dispatch of the job the outcome belongs to (a job may be dispatched again while an earlier call of it still runs);
the permit is released once the report is made, so the worker's limit on coroutine jobs counts a job until its
outcome is on its way.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import threading
import time
from dataclasses import dataclass
from typing import Any, Optional

import cloudpickle

from tarvon import context
from tarvon.exceptions import TaskCancelledError
from tarvon.steps.errors import StepSleepSignal
from tarvon.task_errors import failure_text, should_retry

_log = logging.getLogger("tarvon")

# How long a full result channel is waited out between two report attempts (seconds).
_REPORT_BACKOFF = (0.001, 0.1)
# How long `stop` lets cancelled jobs unwind before it gives up on the event loop thread (seconds).
_STOP_JOIN_TIMEOUT = 10.0


@dataclass(frozen=True)
class _Job:
    job_id: str
    task_name: str
    payload: bytes
    retry_count: int
    max_retries: int
    queue: str
    metadata: Optional[str]
    attempt: Any = None


class AsyncTaskExecutor:
    """Runs coroutine jobs on a private event loop thread and reports their outcomes.

    Arguments, as the worker runtime passes them: the result sender (`PyResultSender`), the task registry (task
    name -> callable), the queue object or None (payload and result codec, retry filters, namespace), the number
    of coroutine jobs the worker lets run at once, and the worker's durable-step handle (`WorkerSteps`).
    """

    def __init__(self, result_sender: Any, task_registry: Any, queue_ref: Any, permits: int, worker_steps: Any):
        self._sender = result_sender
        self._registry = task_registry
        self._queue = queue_ref
        self.permits = permits
        """How many coroutine jobs the worker runs at once; the permits handed to `submit_job` enforce it."""
        self._steps = worker_steps
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._stopping = False

    def start(self) -> None:
        """Start the event loop thread; returns once the loop accepts jobs."""
        with self._lock:
            if self._thread is not None:
                raise RuntimeError("AsyncTaskExecutor already started")
            loop = asyncio.new_event_loop()
            ready = threading.Event()
            thread = threading.Thread(target=self._run_loop, args=(loop, ready), name="tarvon-asyncio", daemon=True)
            thread.start()
            ready.wait()
            self._loop, self._thread = loop, thread

    @staticmethod
    def _run_loop(loop: asyncio.AbstractEventLoop, ready: threading.Event) -> None:
        asyncio.set_event_loop(loop)
        loop.call_soon(ready.set)
        try:
            while True:
                try:
                    loop.run_forever()
                    break  # stopped by `stop`
                except (KeyboardInterrupt, SystemExit):
                    # asyncio lets these two out of the loop when a task raises one, though it has set it on that
                    # task too: the job awaiting the task gets it as its failure. The loop serves the other jobs on.
                    continue
        finally:
            loop.close()

    def submit_job(
        self,
        job_id: str,
        task_name: str,
        payload: bytes,
        retry_count: int,
        max_retries: int,
        queue: str,
        permit: Any,
        metadata: Optional[str],
        attempt: Any = None,
    ) -> None:
        """Schedule one coroutine job; returns at once. Raises RuntimeError (releasing the permit) when stopped.

        `attempt` is the dispatch's token; it is handed back unchanged with the job's report."""
        job = _Job(job_id, task_name, bytes(payload), retry_count, max_retries, queue, metadata, attempt)
        with self._lock:
            loop = self._loop
            if loop is None or self._stopping:
                permit.release()
                raise RuntimeError("AsyncTaskExecutor is not running")
            future = asyncio.run_coroutine_threadsafe(self._run_job(job), loop)
        # The one place the permit goes back: after the report, or when the job is cancelled before it ran.
        future.add_done_callback(lambda _: permit.release())

    def stop(self) -> None:
        """Cancel the jobs still running (they are not reported: the store recovers them), stop the loop, join."""
        with self._lock:
            if self._stopping or self._loop is None:
                self._stopping = True
                return
            self._stopping = True
            loop, thread = self._loop, self._thread
        asyncio.run_coroutine_threadsafe(_cancel_all_then_stop(loop), loop)
        assert thread is not None
        thread.join(_STOP_JOIN_TIMEOUT)

    async def _run_job(self, job: _Job) -> None:
        outcome = await self._attempt(job)
        if outcome is None:
            return
        try:
            await self._report(outcome, job.attempt)
        except Exception as exc:
            _log.error("[tarvon] could not report the outcome of job %s [%s]: %s: %s", job.task_name, job.job_id,
                       type(exc).__name__, exc)

    async def _attempt(self, job: _Job) -> Optional[tuple]:
        """Run the task once; the outcome to report, or None when the run was cut off by `stop`."""
        start = time.monotonic_ns()
        try:
            result = await self._call(job)
        except asyncio.CancelledError as exc:
            if self._stopping:
                return None
            return self._failure(job, exc, _elapsed(start))
        except BaseException as exc:  # a task's failure of any kind becomes its outcome
            return self._failure(job, exc, _elapsed(start))
        return ("success", job.job_id, job.task_name, result, _elapsed(start))

    async def _call(self, job: _Job) -> Optional[bytes]:
        fn = self._registry.get(job.task_name) if isinstance(self._registry, dict) else None
        if fn is None:
            raise KeyError(f"task '{job.task_name}' not registered")
        namespace = getattr(self._queue, "namespace", None)
        # The token is (owner, epoch, attempt); the epoch fences the attempt's durable steps.
        epoch = job.attempt[1] if isinstance(job.attempt, tuple) else None
        context._set_context(job.job_id, job.task_name, job.retry_count, job.queue, namespace, self._steps,
                             job.metadata, epoch)
        try:
            args, kwargs = self._decode(job)
            value = fn(*args, **kwargs)
            if inspect.isawaitable(value):
                value = await value
            if value is None:
                return None
            return self._encode(job.task_name, value)
        finally:
            try:
                context._clear_context()
            except Exception:
                pass

    def _decode(self, job: _Job) -> tuple:
        if self._queue is None:
            # An empty payload (a periodic schedule stored without arguments) means no arguments.
            decoded = cloudpickle.loads(job.payload) if job.payload else ((), {})
        else:
            decoded = self._queue._deserialize_payload(job.task_name, job.payload)
        if not isinstance(decoded, tuple):
            raise TypeError(f"expected payload to be a tuple, got {type(decoded).__name__}")
        if len(decoded) != 2:
            raise ValueError(f"expected payload to be a 2-tuple (args, kwargs), got {len(decoded)}-tuple")
        args, kwargs = decoded
        if not isinstance(args, tuple) or not (kwargs is None or isinstance(kwargs, dict)):
            raise TypeError("expected payload to be (tuple, dict or None)")
        return args, kwargs or {}

    def _encode(self, task_name: str, value: Any) -> bytes:
        data = cloudpickle.dumps(value) if self._queue is None else self._queue._serialize_result(task_name, value)
        if not isinstance(data, bytes):
            raise TypeError(f"result encoder returned {type(data).__name__}, expected bytes")
        return data

    def _failure(self, job: _Job, exc: BaseException, wall_time_ns: int) -> tuple:
        """Classify an attempt that raised, the same way the worker classifies its ordinary tasks."""
        if isinstance(exc, StepSleepSignal) and isinstance(getattr(exc, "wake_at", None), int):
            return ("slept", job.job_id, job.task_name, exc.wake_at, wall_time_ns)
        if isinstance(exc, TaskCancelledError):
            return ("cancelled", job.job_id, job.task_name, wall_time_ns)
        text = failure_text(exc)
        filters = getattr(self._queue, "_task_retry_filters", None)
        retry = should_retry(exc, filters, job.task_name)
        return ("failure", job.job_id, job.task_name, text, job.retry_count, job.max_retries, wall_time_ns, retry)

    async def _report(self, outcome: tuple, attempt: Any) -> None:
        """Offer the outcome, with its dispatch's token, to the result sender until it is taken; a full channel is
        waited out."""
        kind, *args = outcome
        send = getattr(self._sender, f"try_report_{kind}")
        delay, ceiling = _REPORT_BACKOFF
        while not send(*args, attempt=attempt):
            await asyncio.sleep(delay)
            delay = min(delay * 2, ceiling)


def _elapsed(start_ns: int) -> int:
    return max(0, time.monotonic_ns() - start_ns)


async def _cancel_all_then_stop(loop: asyncio.AbstractEventLoop) -> None:
    me = asyncio.current_task()
    pending = [t for t in asyncio.all_tasks() if t is not me]
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    loop.stop()
