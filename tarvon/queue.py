"""The queue object: a store (`VeZadad`), the tasks registered on it, and the callbacks its workers make.

A worker reaches this object through `tarvon.context._queue_ref` and calls its underscore methods:
`_task_retry_filters`, `_deserialize_payload`, `_serialize_result`, `_emit_event` and `_get_middleware_chain`.

Payloads are pickled with cloudpickle, so whoever can write jobs into a queue's store can run code in the workers
that serve it: treat the store as a trust boundary.
"""

from __future__ import annotations

import logging
import os
import signal
import threading
import time
import types
import uuid
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence

import cloudpickle

from tarvon import context
from tarvon._admin import QueueAdmin
from tarvon._topics import QueueTopics
from tarvon.events import EventType
from tarvon.task import Task, check_task_options

_log = logging.getLogger("tarvon")

EventListener = Callable[[EventType, dict], None]

# Seconds between two heartbeats of a running worker.
HEARTBEAT_INTERVAL = 5.0


class Queue(QueueAdmin, QueueTopics):
    """A durable job queue.

    `Queue(**options)` opens the store with `tarvon._tarvon.VeZadad(**options)` (db_path, backend, db_url,
    namespace, workers, ...); `Queue(engine=..., namespace=...)` wraps a `VeZadad` built elsewhere with that
    namespace. `middleware` runs for every task of this queue, before the task's own. Building a queue makes it
    the one the worker runtime calls back into (`tarvon.context._queue_ref`). The job, queue, dead-letter and
    worker administration methods (`get_job`, `list_jobs`, `stats`, `dead_letters`, ...) are the engine's own.
    """

    def __init__(
        self,
        *,
        engine: Any = None,
        middleware: Iterable[Any] = (),
        namespace: Optional[str] = None,
        **options: Any,
    ) -> None:
        if engine is None:
            from tarvon._tarvon import VeZadad  # the native class; only needed once a store is opened

            engine = VeZadad(namespace=namespace, **options)
        elif options:
            raise TypeError("Queue(engine=...) takes no store options: " + ", ".join(sorted(options)))
        self.engine = engine
        """The native queue engine (`VeZadad`) that holds the store."""
        self.namespace = namespace
        """The namespace the engine was opened with; workers put it in every job context."""
        self.middleware = list(middleware)
        self._tasks: dict[str, Task] = {}
        self._task_retry_filters: dict[str, dict[str, list]] = {}
        self._listeners: dict[EventType, list[EventListener]] = {}
        context._set_queue_ref(self)

    # -- tasks --------------------------------------------------------------------------------------------------

    def task(
        self,
        fn: Optional[Callable[..., Any]] = None,
        *,
        name: Optional[str] = None,
        queue: Optional[str] = None,
        priority: Optional[int] = None,
        max_retries: Optional[int] = None,
        timeout: Optional[int] = None,
        retry_on: Optional[Sequence[type]] = None,
        dont_retry_on: Optional[Sequence[type]] = None,
        middleware: Sequence[Any] = (),
    ) -> Any:
        """Register a function (plain or `async def`) as a task; use as `@queue.task` or `@queue.task(...)`.

        The task's name is `name`, or the function's module and qualified name ("tasks.add"). `queue`,
        `priority`, `max_retries` and `timeout` (seconds) are its enqueue defaults. A failure whose type is a
        subclass of a class in `dont_retry_on` is not retried; with `retry_on`, only failures of its classes are.
        """

        check_task_options(fn, name, queue, priority, max_retries, timeout, retry_on, dont_retry_on)

        def register(func: Callable[..., Any]) -> Task:
            check_task_options(func, None, None, None, None, None, None, None)
            task_name = name or f"{func.__module__}.{func.__qualname__}"
            if task_name in self._tasks:
                raise ValueError(f"task {task_name!r} is already registered")
            defaults = {"queue": queue, "priority": priority, "max_retries": max_retries, "timeout": timeout}
            options = {k: v for k, v in defaults.items() if v is not None}
            wrapped = Task(self, func, task_name, options, middleware)
            filters = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            if filters:
                self._task_retry_filters[task_name] = filters
            self._tasks[task_name] = wrapped
            return wrapped

        return register(fn) if fn is not None else register

    @property
    def tasks(self) -> Mapping[str, Task]:
        """The registered tasks by name (read-only view); the worker's task registry."""
        return types.MappingProxyType(self._tasks)

    # -- enqueue ------------------------------------------------------------------------------------------------

    def enqueue(
        self,
        task: "str | Task",
        args: Sequence[Any] = (),
        kwargs: Optional[Mapping[str, Any]] = None,
        **options: Any,
    ) -> Any:
        """Put one job for `task` (a Task or a task name) into the store; returns the job (`PyJob`).

        `options` are those of `VeZadad.enqueue` (queue, priority, delay_seconds, max_retries, timeout,
        unique_key, metadata, depends_on, ...).
        """
        task_name = task.name if isinstance(task, Task) else task
        # A str is a sequence too: "ab" would run as task("a", "b").
        if not isinstance(args, (tuple, list)):
            raise TypeError(f"args must be a tuple or list, got {type(args).__name__}")
        if kwargs is not None and not isinstance(kwargs, dict):
            raise TypeError(f"kwargs must be a dict or None, got {type(kwargs).__name__}")
        payload = self._serialize_payload(task_name, args, kwargs)
        return self.engine.enqueue(task_name, payload, **options)

    def _serialize_payload(
        self, task_name: str, args: Sequence[Any], kwargs: Optional[Mapping[str, Any]]
    ) -> bytes:
        """The stored payload of a job: the pickled pair (positional arguments, keyword arguments)."""
        return cloudpickle.dumps((tuple(args), dict(kwargs or {})))

    # -- called by the worker runtime ----------------------------------------------------------------------------

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        """Decode a job's payload back into the pair (args, kwargs). Unpickling runs code: see the module doc."""
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, value: Any) -> bytes:
        """Encode a task's return value (never None) for storage."""
        return cloudpickle.dumps(value)

    def _get_middleware_chain(self, task_name: str) -> list:
        """The middleware whose hooks run for `task_name`: the queue's, then the task's own."""
        task = self._tasks.get(task_name)
        own = task.middleware if task is not None else []
        return [*self.middleware, *own]

    def _emit_event(self, event_type: EventType, data: dict) -> None:
        """Hand a job event to the listeners of its type; a listener that raises is logged and skipped."""
        for listener in list(self._listeners.get(event_type, ())):
            try:
                listener(event_type, data)
            except Exception as exc:
                _log.warning("event listener %r error on %s: %s: %s", listener, event_type.value,
                             type(exc).__name__, exc)

    # -- events ---------------------------------------------------------------------------------------------------

    def on_event(self, event_type: EventType, listener: EventListener) -> EventListener:
        """Call `listener(event_type, data)` whenever a worker of this process emits an event of that type."""
        self._listeners.setdefault(EventType(event_type), []).append(listener)
        return listener

    # -- worker ---------------------------------------------------------------------------------------------------

    def run_worker(self, queues: Optional[Sequence[str]] = None, *, worker_id: Optional[str] = None,
                   task_configs: Sequence[Any] = (), **options: Any) -> None:
        """Run a worker for this queue's tasks in the calling thread until it is asked to stop.

        `queues` names the queues to serve (default: "default"); `task_configs` holds a `PyTaskConfig` per task
        that needs more than the defaults (rate limit, concurrency caps, circuit breaker, retry delays and budget);
        `options` are those of `VeZadad.run_worker` (drain_timeout_secs, tags, resources, threads,
        async_concurrency, queue_configs, pool, app_path).
        While it runs, the worker's registry entry gets a heartbeat every 5 seconds; workers that the heartbeat
        finds dead are announced as `EventType.WORKER_OFFLINE` events. `engine.request_shutdown()` stops it, and
        so do SIGTERM (on the main thread: the worker drains) and Ctrl-C (the worker drains the same way, then
        KeyboardInterrupt is raised; a second Ctrl-C cuts the drain short). Attempts still running when the drain
        ends are handed back for a retry.
        """
        if worker_id is None:
            worker_id = _uuid7()
        self.engine.begin_run()
        try:
            context._set_queue_ref(self)
            stop = threading.Event()
            beat = threading.Thread(target=self._heartbeat_loop, args=(worker_id, stop),
                                    name="tarvon-heartbeat", daemon=True)
            beat.start()
            previous = self._install_sigterm(worker_id)
            try:
                self.engine.run_worker(self._tasks, list(task_configs), queues, worker_id=worker_id, **options)
            finally:
                if previous is not None:
                    signal.signal(signal.SIGTERM, previous)
                stop.set()
                beat.join()
        finally:
            self.engine.end_run()

    def _install_sigterm(self, worker_id: str) -> Any:
        """On the main thread, make SIGTERM drain the worker; returns the handler it replaced (or None).

        The worker's registry entry is set to "draining" (so operators see it) and the run is asked to stop: it
        claims nothing more, lets running jobs finish within its drain bound and returns.
        """
        if threading.current_thread() is not threading.main_thread():
            return None

        def on_sigterm(signum: int, frame: Any) -> None:
            try:
                self.engine.set_worker_status(worker_id, "draining")
            except Exception as exc:
                _log.warning("could not mark worker %s draining: %s: %s", worker_id, type(exc).__name__, exc)
            self.engine.request_shutdown()

        return signal.signal(signal.SIGTERM, on_sigterm)

    def _heartbeat_loop(self, worker_id: str, stop: threading.Event) -> None:
        """Refresh the worker's registry entry until `stop` is set; a failing beat is logged and retried later."""
        while not stop.wait(HEARTBEAT_INTERVAL):
            try:
                reaped = self.engine.worker_heartbeat(worker_id)
            except Exception as exc:
                _log.warning("worker heartbeat failed: %s: %s", type(exc).__name__, exc)
                continue
            for dead in reaped or ():
                self._emit_event(EventType.WORKER_OFFLINE, {"worker_id": dead})


# Coordination methods of the engine that `Queue` offers unchanged: locks, dashboard settings and the contract
# floor, schema migration, periodic schedules, the dashboard audit trail and the published retention. Each is
# the engine's own method, called on `self.engine`.
_COORDINATION_METHODS = (
    "acquire_lock", "extend_lock", "release_lock", "get_lock_info",
    "get_setting", "set_setting", "set_setting_if", "delete_setting", "list_settings",
    "min_contract", "set_min_contract", "migrate", "is_migrated",
    "register_periodic", "list_periodic", "delete_periodic", "pause_periodic", "resume_periodic",
    "start_dashboard_audit", "record_dashboard_action", "close_dashboard_audit", "effective_retention",
    "dry_run_retention",
)


def _delegate_to_engine(name: str) -> Callable[..., Any]:
    def method(self: Queue, *args: Any, **kwargs: Any) -> Any:
        return getattr(self.engine, name)(*args, **kwargs)

    method.__name__ = method.__qualname__ = name
    method.__doc__ = f"`VeZadad.{name}` of this queue's engine."
    return method


for _name in _COORDINATION_METHODS:
    setattr(Queue, _name, _delegate_to_engine(_name))
del _name


def _uuid7() -> str:
    """A fresh UUID version 7 (time-ordered) in its 36-character text form."""
    ms = time.time_ns() // 1_000_000
    value = (ms & (2**48 - 1)) << 80 | int.from_bytes(os.urandom(10), "big")
    value = (value & ~(0xF << 76)) | (0x7 << 76)  # version 7
    value = (value & ~(0x3 << 62)) | (0x2 << 62)  # RFC 4122 variant
    return str(uuid.UUID(int=value))
