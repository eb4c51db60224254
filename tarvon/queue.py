"""The queue object: a store (`VeZadad`), the tasks registered on it, and the callbacks its workers make.

A worker reaches this object through `tarvon.context._queue_ref` and calls its underscore methods:
`_task_retry_filters`, `_deserialize_payload`, `_serialize_result`, `_emit_event` and `_get_middleware_chain`.

Payloads are pickled with cloudpickle, so whoever can write jobs into a queue's store can run code in the workers
that serve it: treat the store as a trust boundary.
"""

from __future__ import annotations

import inspect
import logging
import os
import pickle
import signal
import threading
import time
import types
import uuid
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Iterable,
    Mapping,
    Optional,
    ParamSpec,
    Protocol,
    Sequence,
    TypeVar,
    overload,
)

import cloudpickle

from tarvon import context
from tarvon._admin import QueueAdmin
from tarvon._coord import QueueCoordination
from tarvon._periodic import (
    PeriodicArgs,
    PeriodicSchedule,
    split_periodic_args,
    warn_unenforced_timeouts,
    warn_unknown_periodic_tasks,
)
from tarvon._topics import QueueTopics
from tarvon._workflow_moves import QueueWorkflowMoves
from tarvon._workflow_tracker import (
    RECONCILE_INTERVAL,
    WorkflowTracker,
    start_thread_signals_held,
    workflows_available,
)
from tarvon._workflows import QueueWorkflows
from tarvon.events import EventType
from tarvon.result import JobResult
from tarvon.task import Task, _shown, check_call_values, check_task_options

if TYPE_CHECKING:
    from tarvon._tarvon import PyJob

_log = logging.getLogger("tarvon")

P = ParamSpec("P")
R = TypeVar("R")


class TaskDecorator(Protocol):
    """What `@queue.task(...)` and `@queue.periodic(...)` return: turns a function (or a task) into a task."""

    def __call__(self, fn: Callable[P, R], /) -> Task[P, R]: ...


EventListener = Callable[[EventType, dict], None]

# The argument types a payload pickles without cloudpickle's pickler (exact types: a subclass may be pickled by value).
_PLAIN = frozenset({bytes, str, int, float, bool, type(None)})
_PICKLE_PROTOCOL = cloudpickle.DEFAULT_PROTOCOL

# Seconds between two reaps of a running worker's reaper thread ("tarvon-reaper"); its heartbeats come from the
# engine's own thread ("tarvon-beat") on the same period.
REAP_INTERVAL = 5.0


class Queue(QueueAdmin, QueueTopics, QueueCoordination, QueueWorkflows, QueueWorkflowMoves):
    """A durable job queue.

    `Queue(**options)` opens the store with `tarvon._tarvon.VeZadad(**options)`: the options are the engine's,
    with its defaults (`db_path` of the SQLite file, or `backend="postgres"` with `db_url`, `schema`,
    `pool_size` and `call_timeout`; `workers`, the job defaults, the scheduler, dead-letter, retention and event settings);
    `Queue(engine=..., namespace=...)` wraps a `VeZadad` built elsewhere with that namespace. `middleware` runs
    for every task of this queue, before the task's own. Building a queue makes it the one the worker runtime
    calls back into (`tarvon.context._queue_ref`). The job, queue, dead-letter and worker administration methods
    (`get_job`, `list_jobs`, `stats`, `dead_letters`, ...) are the engine's own.
    """

    def __init__(
        self,
        *,
        engine: Any = None,
        middleware: Iterable[Any] = (),
        db_path: str = ".tarvon/tarvon.db",
        workers: int = 0,
        default_retry: int = 3,
        default_timeout: int = 300,
        default_priority: int = 0,
        result_ttl: Optional[int] = None,
        backend: str = "sqlite",
        db_url: Optional[str] = None,
        schema: str = "tarvon",
        pool_size: Optional[int] = None,
        scheduler_poll_interval_ms: int = 50,
        scheduler_reap_interval: int = 100,
        scheduler_cleanup_interval: int = 1200,
        scheduler_batch_size: Optional[int] = None,
        namespace: Optional[str] = None,
        push_dispatch: Optional[bool] = None,
        dlq_auto_retry_delay: Optional[int] = None,
        dlq_auto_retry_max: int = 1,
        retention: Optional[Mapping[str, int]] = None,
        auto_migrate: bool = True,
        event_sinks: Optional[str] = None,
        event_sinks_drain: float = 5.0,
        call_timeout: Optional[float] = None,
    ) -> None:
        options = {
            "db_path": db_path, "workers": workers, "default_retry": default_retry,
            "default_timeout": default_timeout, "default_priority": default_priority, "result_ttl": result_ttl,
            "backend": backend, "db_url": db_url, "schema": schema, "pool_size": pool_size,
            "scheduler_poll_interval_ms": scheduler_poll_interval_ms,
            "scheduler_reap_interval": scheduler_reap_interval,
            "scheduler_cleanup_interval": scheduler_cleanup_interval, "scheduler_batch_size": scheduler_batch_size,
            "namespace": namespace, "push_dispatch": push_dispatch, "dlq_auto_retry_delay": dlq_auto_retry_delay,
            "dlq_auto_retry_max": dlq_auto_retry_max, "retention": retention, "auto_migrate": auto_migrate,
            "event_sinks": event_sinks, "event_sinks_drain": event_sinks_drain, "call_timeout": call_timeout,
        }
        if engine is None:
            from tarvon._tarvon import VeZadad  # the native class; only needed once a store is opened

            engine = VeZadad(**options)
        else:
            given = _store_options_given(options)
            if given:
                raise TypeError("Queue(engine=...) takes no store options: " + ", ".join(given))
        self.engine = engine
        """The native queue engine (`VeZadad`) that holds the store."""
        self.namespace = namespace
        """The namespace the engine was opened with; workers put it in every job context."""
        self.middleware = list(middleware)
        self._tasks: dict[str, Task] = {}
        self._task_retry_filters: dict[str, dict[str, list]] = {}
        self._listeners: dict[EventType, list[EventListener]] = {}
        # The workflow tracker of a running `run_worker` (the engine hands it final outcomes), else None.
        self._workflow_tracker: Optional[WorkflowTracker] = None
        self._periodic: dict[str, PeriodicSchedule] = {}
        context._set_queue_ref(self)

    def __repr__(self) -> str:
        """The engine's description of its store (the SQLite path as it was given, where a worker's start line
        shows it absolute; the PostgreSQL server, database and schema; the Redis server and database; never a
        password) and its task threads, under this class's name."""
        text = repr(self.engine)
        inner = text[text.find("(") + 1:text.rfind(")")] if "(" in text else text
        if self.namespace is not None:
            inner += f", namespace={self.namespace!r}"
        return f"Queue({inner})"

    # -- tasks --------------------------------------------------------------------------------------------------

    @overload
    def task(self, fn: Callable[P, R], /) -> Task[P, R]: ...

    @overload
    def task(
        self,
        fn: None = None,
        /,
        *,
        name: Optional[str] = None,
        queue: Optional[str] = None,
        priority: Optional[int] = None,
        max_retries: Optional[int] = None,
        timeout: Optional[int] = None,
        retry_on: Optional[Sequence[type]] = None,
        dont_retry_on: Optional[Sequence[type]] = None,
        middleware: Sequence[Any] = (),
    ) -> TaskDecorator: ...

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
            defaults = {"queue": queue, "priority": priority, "max_retries": max_retries, "timeout": timeout}
            options = {k: v for k, v in defaults.items() if v is not None}
            wrapped = self._new_task(func, name, options, middleware)
            task_name = wrapped.name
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

    def _new_task(self, func: Callable[..., Any], name: Optional[str], options: Mapping[str, Any],
                  middleware: Sequence[Any]) -> Task:
        """A task of this queue for `func`, checked (a callable, a name no task of this queue has) but not
        registered yet."""
        check_task_options(func, None, None, None, None, None, None, None)
        task_name = name or f"{func.__module__}.{func.__qualname__}"
        if task_name in self._tasks:
            raise ValueError(f"task {_shown(task_name)} is already registered")
        return Task(self, func, task_name, options, middleware)

    @property
    def tasks(self) -> Mapping[str, Task]:
        """The registered tasks by name (read-only view); the worker's task registry."""
        return types.MappingProxyType(self._tasks)

    def periodic(
        self,
        cron_expr: str,
        *,
        name: Optional[str] = None,
        args: Sequence[Any] = (),
        kwargs: Optional[Mapping[str, Any]] = None,
        queue: Optional[str] = None,
        timezone: Optional[str] = None,
    ) -> TaskDecorator:
        """Run a task on a cron schedule: `@queue.periodic("0 0 3 * * *")` above a function (or above its
        `@queue.task(...)`) registers the task and declares the schedule, which every worker of this queue
        registers in the store when it starts (`register_periodic`); the store's schedule then enqueues one job
        each time it comes due, once across all workers.

        `cron_expr` has 6 or 7 fields, seconds first: second, minute, hour, day of month, month, day of week, and
        an optional year ("0 0 3 * * *" is 03:00:00 every day; "@hourly" and the like work too), read in
        `timezone` (an IANA name such as "Europe/Paris") or in UTC. The schedule's `name` is the task's name
        unless given; its jobs go to `queue` (the task's queue, else "default") and call the task with `args` and
        `kwargs` (none by default).

        The declaration is checked whole before anything is registered, so that no worker fails at start over
        it: a refusal (the TypeError or ValueError of `enqueue` or `register_periodic`, naming the argument)
        registers neither the task nor the schedule. `args` and `kwargs` are checked as `enqueue` checks them (a
        tuple or list and a dict, arguments the function can take, values that can be pickled), and the schedule
        as `register_periodic` checks it (its name, the task's name and `queue`: no NUL, at most 1,024 bytes; a
        cron expression of 6 or 7 fields and at most 1,024 bytes, not the 5-field form without seconds; a time
        zone the system's database knows).
        """
        if not isinstance(cron_expr, str):
            raise TypeError(f"cron_expr must be a str, got {type(cron_expr).__name__}")
        if timezone is not None and not isinstance(timezone, str):
            raise TypeError(f"timezone must be a str or None, got {type(timezone).__name__}")
        check_task_options(None, name, queue, None, None, None, None, None)
        check_call_values(args, kwargs)

        def declare(fn: Any) -> Any:
            own = isinstance(fn, Task) and fn._owner is self
            task = fn if own else self._new_task(fn, None, {}, ())
            schedule = PeriodicSchedule(
                name=name or task.name,
                task_name=task.name,
                cron_expr=cron_expr,
                args=tuple(args),
                kwargs=dict(kwargs or {}),
                queue=queue or task.enqueue_options.get("queue", "default"),
                timezone=timezone,
            )
            if schedule.name in self._periodic:
                raise ValueError(f"periodic schedule {_shown(schedule.name)} is already declared")
            payload = self._job_payload(task, task.name, args, kwargs)
            self.engine._check_periodic_schedule(schedule.name, schedule.task_name, cron_expr, payload,
                                                 schedule.queue, timezone)
            if not own:
                self._tasks[task.name] = task
            self._periodic[schedule.name] = schedule
            return task

        return declare  # type: ignore[return-value]

    @property
    def periodic_schedules(self) -> Mapping[str, PeriodicSchedule]:
        """The schedules declared with `@queue.periodic`, by name (read-only view)."""
        return types.MappingProxyType(self._periodic)

    def register_periodic(self, /, name: str, task_name: str, cron_expr: str, args: PeriodicArgs = None,
                          queue: str = "default", timezone: Optional[str] = None) -> None:
        """Declare a periodic task schedule, as a worker does for every `@queue.periodic` at start.

        A declaration, not an overwrite: an existing schedule keeps an operator's pause and its last run, and its
        next run moves only when the cron expression or timezone changed. A new one is inserted enabled.

        `cron_expr` has 6 or 7 fields, seconds first: second, minute, hour, day of month, month, day of week, and
        an optional year; "0 */5 * * * *" fires every five minutes on the minute, "0 30 9 * * Mon-Fri" at 09:30:00
        on weekdays (in `timezone`, an IANA name, else UTC). The 5-field form without seconds is refused, and so
        is an expression over 1,024 bytes (ValueError "cron_expr is too long: ..., at most 1024 bytes").

        `args` is what each job of the schedule calls the task with: None or an empty sequence for no arguments,
        an `(args, kwargs)` pair such as `((7,), {"to": "ops"})`, or the whole pickled `(args, kwargs)` payload as
        bytes.
        """
        pair = split_periodic_args(args)
        payload = args if pair is None else self._serialize_payload(task_name, pair[0], pair[1])
        self.engine.register_periodic(name, task_name, cron_expr, payload, queue, timezone)

    def _declare_periodic(self) -> None:
        """Register every schedule declared with `@queue.periodic` (a worker does this when it starts)."""
        for s in self._periodic.values():
            self.register_periodic(s.name, s.task_name, s.cron_expr, (s.args, s.kwargs), s.queue, s.timezone)

    # -- enqueue ------------------------------------------------------------------------------------------------

    def enqueue(
        self,
        task: "str | Task[Any, Any]",
        args: Sequence[Any] = (),
        kwargs: Optional[Mapping[str, Any]] = None,
        **options: Any,
    ) -> "PyJob":
        """Put one job for `task` (a Task or a task name) into the store; returns the job (`PyJob`).

        `options` are those of `VeZadad.enqueue` (queue, priority, delay_seconds, max_retries, timeout,
        unique_key, metadata, depends_on, ...). A Task, or the name of a task registered on this queue, brings
        its registered settings (queue, priority, max_retries, timeout), as `task.delay()` does; an option given
        here overrides the task's. A name no task of this queue has gets the queue's defaults.

        `result_ttl` (seconds) is the job's own lifetime once it finishes, which retention follows in place of its
        window; a negative one is taken and has run out at once (the finished job goes at the next purge), while
        the queue's own `result_ttl` must be 0 or more. The pickled arguments may take at most the store's bound:
        64 MiB (67,108,864 bytes, what an executor takes in one frame) on SQLite and PostgreSQL, 4 MiB on Redis; a
        larger payload raises ValueError naming its size and the bound, and nothing is written. The same bound holds
        for a periodic schedule's arguments, a workflow node's payload and a topic message.
        """
        if not options and type(task) is Task and type(args) is tuple and type(kwargs) is dict:
            # `task.delay(...)`: the task's own options as they stand, and arguments the call itself packed (a
            # tuple and a dict, which the value checks would only confirm): the function's check and the pickling
            # are all that is left to do per call.
            task._check_arguments(args, kwargs)
            try:
                payload = self._serialize_payload(task.name, args, kwargs)
            except Exception as exc:
                raise _unpicklable(self, task.name, args, kwargs, exc) from exc
            try:
                return self.engine.enqueue(task.name, payload, **task.enqueue_options)
            except TypeError as exc:
                raise _as_queue_error(exc) from None
        registered = task if isinstance(task, Task) else self._tasks.get(task) if isinstance(task, str) else None
        if registered is not None:
            # `task.delay()` gives no options of its own: the task's are passed as they stand (unpacked into the
            # call's own keywords, never changed), not merged into a new dict every call.
            options = {**registered.enqueue_options, **options} if options else registered.enqueue_options
        task_name = task.name if isinstance(task, Task) else task
        payload = self._job_payload(task, task_name, args, kwargs)
        try:
            return self.engine.enqueue(task_name, payload, **options)
        except TypeError as exc:
            raise _as_queue_error(exc) from None

    def get_result(self, job_id: str) -> Optional[JobResult]:
        """The outcome of job `job_id` as values (`JobResult`: status, decoded result, error, notes), or None when
        the store holds no such job (in this queue's namespace). Works for live and archived jobs alike.
        """
        job = self.engine.get_job(job_id)
        return None if job is None else JobResult(job, self._deserialize_result)

    def _job_payload(self, task: Any, task_name: str, args: Any, kwargs: Any) -> bytes:
        """The payload of a job that calls `task` (a Task, or a task name) with these arguments, refused now, naming
        the argument, when no job could run them: `enqueue` and `@queue.periodic` check the same way."""
        check_call_values(args, kwargs)
        if isinstance(task, Task):
            # The function is at hand: a call it cannot take fails now, not as a job retried until it dies.
            task._check_arguments(args, kwargs)
        try:
            return self._serialize_payload(task_name, args, kwargs)
        except Exception as exc:
            raise _unpicklable(self, task_name, args, kwargs, exc) from exc

    def _serialize_payload(
        self, task_name: str, args: Sequence[Any], kwargs: Optional[Mapping[str, Any]]
    ) -> bytes:
        """The stored payload of a job: the pickled pair (positional arguments, keyword arguments)."""
        pair = (tuple(args), dict(kwargs) if kwargs else {})
        if _PLAIN.issuperset(map(type, pair[0])) and (not kwargs or (_PLAIN.issuperset(map(type, pair[1].values()))
                                                                    and _PLAIN.issuperset(map(type, pair[1])))):
            # Of these types cloudpickle writes what the interpreter's pickler writes, byte for byte; setting up its
            # own pickler would cost more than the pickling.
            return pickle.dumps(pair, _PICKLE_PROTOCOL)
        return cloudpickle.dumps(pair)

    # -- called by the worker runtime ----------------------------------------------------------------------------

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        """Decode a job's payload back into the pair (args, kwargs). Unpickling runs code: see the module doc.

        An empty payload (a periodic schedule stored without arguments) means no arguments.
        """
        if len(payload) == 0:
            return (), {}
        return cloudpickle.loads(payload)

    def _deserialize_result(self, task_name: str, data: bytes) -> Any:
        """Decode a stored result (what `_serialize_result` wrote). Unpickling runs code: see the module doc."""
        return cloudpickle.loads(data)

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

    # Seconds between two workflow reconciliation passes of a running worker.
    workflow_reconcile_interval: float = RECONCILE_INTERVAL

    def run_worker(self, queues: Optional[Sequence[str]] = None, *, worker_id: Optional[str] = None,
                   task_configs: Sequence[Any] = (), **options: Any) -> None:
        """Run a worker for this queue's tasks in the calling thread until it is asked to stop.

        `queues` names the queues to serve (default: "default"); `task_configs` holds a `PyTaskConfig` per task
        that needs more than the defaults (rate limit, concurrency caps, circuit breaker, retry delays and budget);
        `options` are those of `VeZadad.run_worker` (drain_timeout_secs, tags, resources, threads,
        async_concurrency, queue_configs, pool, app_path).
        While it runs, the worker's registry entry gets a heartbeat every 5 seconds from a native thread of the
        engine, "tarvon-beat" (a task holding the interpreter lock does not stop it); a Python thread on the same
        period, "tarvon-reaper", holds the reaper election, and workers it finds dead and removes are announced as
        `EventType.WORKER_OFFLINE` events. On a store that keeps workflows, the
        outcome of each workflow node job the worker settles is reported (`mark_workflow_node_result`), and one
        worker at a time repairs, every `workflow_reconcile_interval` seconds, the nodes whose report never came. `engine.request_shutdown()` stops it, and
        so do SIGTERM (on the main thread: the worker drains) and Ctrl-C (the worker drains the same way, then
        KeyboardInterrupt is raised; a second Ctrl-C cuts the drain short). An attempt still running when the
        drain ends fails ("worker stopped before the job finished") and counts as one of the job's attempts: the
        job is retried if it has retries left, else it goes to the dead letters.
        """
        if worker_id is None:
            worker_id = _uuid7()
        self._declare_periodic()
        warn_unknown_periodic_tasks(self.engine.list_periodic(), self._tasks, list(queues or ["default"]))
        warn_unenforced_timeouts(self._tasks, options.get("pool"))
        self.engine.begin_run()
        # This thread's store calls end by the run's stop deadline; other threads' keep their own bound.
        self.engine._run_thread(True)
        tracker: Optional[WorkflowTracker] = None
        try:
            context._set_queue_ref(self)
            if workflows_available(self.engine):
                tracker = WorkflowTracker(self.engine, worker_id, self.workflow_reconcile_interval,
                                          namespace=self.namespace)
                tracker.start()
                self._workflow_tracker = tracker
            stop = threading.Event()
            reaper = threading.Thread(target=self._reap_loop, args=(worker_id, stop, tracker),
                                      name="tarvon-reaper", daemon=True)
            start_thread_signals_held(reaper)
            previous = self._install_sigterm()
            try:
                try:
                    self.engine.run_worker(self._tasks, list(task_configs), queues, worker_id=worker_id, **options)
                except TypeError as exc:
                    raise _as_queue_error(exc) from None
            finally:
                _forget_sigterm_swap()
                if previous is not None:
                    signal.signal(signal.SIGTERM, previous)
                stop.set()
                reaper.join()
        finally:
            try:
                if tracker is not None:
                    self._workflow_tracker = None
                    tracker.stop()
            finally:
                self.engine._run_thread(False)
                self.engine.end_run()

    def _install_sigterm(self) -> Any:
        """On the main thread, make SIGTERM drain the worker; returns the handler it replaced (or None).

        The engine sees the signal itself, at once, even while its main thread waits on a store that does not
        answer: from then on it starts no job, and it marks this process's registry entry "draining" in one step
        fenced on the entry's host and process id (an entry another process took over keeps its status). This handler
        runs once Python gets to it and only asks the run to stop, for a run whose engine could not watch the
        signal. A process forked from the worker gets the replaced handler back (`_restore_sigterm_in_child`).
        """
        global _sigterm_swap
        if threading.current_thread() is not threading.main_thread():
            return None

        def on_sigterm(signum: int, frame: Any) -> None:
            self.engine.request_shutdown()

        on_sigterm._tarvon_stops_worker = True  # type: ignore[attr-defined]
        previous = signal.signal(signal.SIGTERM, on_sigterm)
        # What a forked child gets; the engine sets it at the process level in the child at once.
        on_sigterm._tarvon_replaced = previous  # type: ignore[attr-defined]
        _sigterm_swap = (on_sigterm, previous)
        return previous

    def _reap_loop(self, worker_id: str, stop: threading.Event, tracker: Optional[WorkflowTracker] = None) -> None:
        """The reaper thread's loop: every REAP_INTERVAL until `stop` is set, reap for the run of `worker_id` and
        announce each dead worker removed as WORKER_OFFLINE, and tell the workflow tracker of it (a dead worker's
        lock of the reconciliation pass is let go at once); a failing reap is logged and tried again later. It
        neither beats (the run's native thread does) nor touches the health the user reports (`worker_heartbeat`)."""
        self.engine._run_thread(True)
        try:
            while not stop.wait(REAP_INTERVAL):
                try:
                    reaped = self.engine._reap_dead_workers(worker_id)
                except Exception as exc:
                    _log.warning("worker reap failed: %s: %s", type(exc).__name__, exc)
                    continue
                for dead in reaped or ():
                    self._emit_event(EventType.WORKER_OFFLINE, {"worker_id": dead})
                    if tracker is not None:
                        tracker.holder_gone(dead)
        finally:
            self.engine._run_thread(False)


# While a worker runs on the main thread: its SIGTERM handler and the handler it replaced (None: the default).
_sigterm_swap: Optional[tuple[Any, Any]] = None


def _forget_sigterm_swap() -> None:
    global _sigterm_swap
    _sigterm_swap = None


def _restore_sigterm_in_child() -> None:
    """In a process forked from a running worker (a task's os.fork(), a multiprocessing child): SIGTERM gets the
    handler the process had before the worker's, the user's own or the default that ends the process, so that
    nothing of the worker's stop runs in the child and the signal ends it as it would have."""
    swap = _sigterm_swap
    _forget_sigterm_swap()
    if swap is None:
        return
    ours, previous = swap
    try:
        if signal.getsignal(signal.SIGTERM) is ours:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)
    except (ValueError, OSError) as exc:  # a child that cannot set handlers keeps the process-level default
        _log.debug("could not restore SIGTERM in a forked child: %s", exc)


os.register_at_fork(after_in_child=_restore_sigterm_in_child)


def _serializes(queue: Queue, task_name: str, args: Sequence[Any]) -> bool:
    """Whether the positional arguments alone make a payload (so that a refused payload is the keywords' fault)."""
    try:
        queue._serialize_payload(task_name, args, None)
    except Exception:
        return False
    return True


def _unpicklable(queue: Queue, task_name: str, args: Sequence[Any], kwargs: Any, exc: Exception) -> TypeError:
    """The refusal of a call whose arguments cannot be pickled, naming the argument at fault."""
    culprit = "kwargs" if kwargs and _serializes(queue, task_name, args) else "args"
    return TypeError(f"{culprit} cannot be pickled: {type(exc).__name__}: {exc}")


def _as_queue_error(exc: TypeError) -> TypeError:
    """The engine's binding error as the queue's: "VeZadad.enqueue() got ..." reads "Queue.enqueue() got ..."."""
    text = str(exc)
    if text.startswith("VeZadad."):
        return TypeError("Queue." + text[len("VeZadad."):])
    return exc


def _store_options_given(options: Mapping[str, Any]) -> list[str]:
    """The store options (other than `namespace`) that differ from their defaults, sorted."""
    params = inspect.signature(Queue.__init__).parameters
    return sorted(k for k, v in options.items() if k != "namespace" and v != params[k].default)


def _adopt_engine_methods() -> None:
    """Make the forwarded methods read as the queue's own: named "Queue.x" in binding errors, and documented
    with the engine's docstring where they have none of their own."""
    try:
        from tarvon._tarvon import VeZadad
    except ImportError:  # the package without its engine: nothing to copy
        VeZadad = None
    for mixin in (QueueAdmin, QueueTopics, QueueCoordination):
        for name, member in vars(mixin).items():
            if not callable(member) or name.startswith("_"):
                continue
            member.__qualname__ = f"Queue.{name}"
            engine_method = getattr(VeZadad, name, None)
            if member.__doc__ is None and engine_method is not None:
                member.__doc__ = engine_method.__doc__


_adopt_engine_methods()


def _uuid7() -> str:
    """A fresh UUID version 7 (time-ordered) in its 36-character text form."""
    ms = time.time_ns() // 1_000_000
    value = (ms & (2**48 - 1)) << 80 | int.from_bytes(os.urandom(10), "big")
    value = (value & ~(0xF << 76)) | (0x7 << 76)  # version 7
    value = (value & ~(0x3 << 62)) | (0x2 << 62)  # RFC 4122 variant
    return str(uuid.UUID(int=value))
