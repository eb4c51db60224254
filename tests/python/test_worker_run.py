"""run_worker end to end on a SQLite file: jobs run and complete, failures retry and dead-letter, a run stops
when asked and drains for a bounded time, and the worker registry holds the run's entry while it lasts; a job that
succeeds, one retried until it succeeds and one dead-lettered on every store."""

import logging
import os
import threading
import time

import cloudpickle
import pytest

import tarvon
from tarvon import Middleware, Queue, context, current_job
from tarvon._tarvon import PyTaskConfig
from tarvon.events import EventType
from worker_jobs import STATUS_CODES, WorkerThread, dead_letter_of, engine_on, rows, wait_until

PENDING, RUNNING, COMPLETED, DEAD = 0, 1, 2, 4


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "w.db")


def job_status(db, job_id):
    """The job's stored status (PENDING, ...), read through the module; None for no such job."""
    job = engine_on(db).get_job(job_id)
    return None if job is None else STATUS_CODES[job.status]


def test_enqueued_jobs_are_run_and_completed(db):
    q = Queue(db_path=db, workers=2)
    seen = []

    @q.task(name="add")
    def add(a, b):
        seen.append((a, b))
        return a + b

    jobs = [add.delay(i, 1) for i in range(25)]
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    assert wait_until(lambda: all(job_status(db, j.id) == COMPLETED for j in jobs))
    run.stop(q.engine)
    assert sorted(seen) == [(i, 1) for i in range(25)]
    assert rows(db, "SELECT COUNT(*) AS n FROM jobs")[0]["n"] == 0


def test_coroutine_tasks_run_on_the_asyncio_executor(db):
    q = Queue(db_path=db, workers=1)

    @q.task(name="slow_double")
    async def slow_double(x):
        import asyncio

        await asyncio.sleep(0.01)
        return 2 * x

    jobs = [slow_double.delay(i) for i in range(10)]
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    assert wait_until(lambda: all(job_status(db, j.id) == COMPLETED for j in jobs))
    run.stop(q.engine)


@pytest.mark.parametrize("raised", [SystemExit, KeyboardInterrupt])
def test_a_coroutine_task_whose_inner_task_raises_system_exit_fails_alone(db, raised):
    # asyncio lets these two out of its event loop even when a task of a job raised them.
    q = Queue(db_path=db, workers=1)

    @q.task(name="exits")
    async def exits():
        import asyncio

        async def inner():
            raise raised()

        await asyncio.gather(inner())

    @q.task(name="double")
    async def double(x):
        return 2 * x

    bad = q.enqueue("exits", (), max_retries=0)
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: dead_letter_of(q.engine, bad.id))
        good = double.delay(21)
        assert wait_until(lambda: job_status(db, good.id) == COMPLETED)
    finally:
        run.stop(q.engine)
    assert dead_letter_of(q.engine, bad.id)["error"].startswith(raised.__name__)


def test_a_failure_whose_text_is_not_utf8_settles_ordinary_and_coroutine_tasks_alike(db):
    # A lone surrogate is what os.fsdecode makes of an undecodable file name; a message quoting one cannot be
    # stored as it is, and the failure must still be recorded and its retry filter obeyed.
    q = Queue(db_path=db, workers=1)
    message = "cannot open b'\\xff': " + os.fsdecode(b"\xff")

    @q.task(name="plain", dont_retry_on=[ValueError])
    def plain():
        raise ValueError(message)

    @q.task(name="coro", dont_retry_on=[ValueError])
    async def coro():
        raise ValueError(message)

    jobs = [q.enqueue(name, (), max_retries=3) for name in ("plain", "coro")]
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: all(dead_letter_of(q.engine, j.id) for j in jobs))
    finally:
        run.stop(q.engine)
    dead = [dead_letter_of(q.engine, j.id) for j in jobs]
    assert [d["retry_count"] for d in dead] == [0, 0]
    assert [d["error"] for d in dead] == ["ValueError: <exception str() failed>"] * 2


def test_a_failing_task_is_retried_with_its_delays_then_dead_lettered(db):
    q = Queue(db_path=db, workers=1)
    attempts = []

    def flaky():
        attempts.append(time.monotonic())
        raise ValueError("still broken")

    registry = {"flaky": flaky}
    config = PyTaskConfig("flaky", retry_delays=[0.3, 0.3])
    job = q.engine.enqueue("flaky", q._serialize_payload("flaky", (), {}), max_retries=2)
    run = WorkerThread(q.engine.run_worker, task_registry=registry, task_configs=[config], drain_timeout_secs=2)
    assert wait_until(lambda: dead_letter_of(q.engine, job.id))
    run.stop(q.engine)
    assert len(attempts) == 3
    gaps = [b - a for a, b in zip(attempts, attempts[1:])]
    assert all(gap >= 0.28 for gap in gaps), gaps
    dead = dead_letter_of(q.engine, job.id)
    assert dead["retry_count"] == 2
    assert "still broken" in dead["error"]
    assert job_status(db, job.id) == DEAD


def test_request_shutdown_stops_a_run_within_a_pass(db):
    q = Queue(db_path=db, workers=1)
    q.engine.begin_run()
    run = WorkerThread(q.engine.run_worker, task_registry={}, task_configs=[])
    time.sleep(0.3)
    started = time.monotonic()
    run.stop(q.engine)
    assert time.monotonic() - started < 2.0  # a pass is 100 ms; room for a loaded machine
    q.engine.end_run()


def test_the_drain_waits_for_a_running_job_within_its_bound(db):
    q = Queue(db_path=db, workers=1)
    started = threading.Event()

    def slow():
        started.set()
        time.sleep(0.6)
        return "done"

    job = q.engine.enqueue("slow", q._serialize_payload("slow", (), {}))
    run = WorkerThread(q.engine.run_worker, task_registry={"slow": slow}, task_configs=[], drain_timeout_secs=5)
    assert started.wait(60)
    run.stop(q.engine)
    assert job_status(db, job.id) == COMPLETED


def test_drain_timeout_secs_bounds_the_drain(db):
    q = Queue(db_path=db, workers=1)
    started = threading.Event()

    def slower():
        started.set()
        time.sleep(2.5)

    job = q.engine.enqueue("slower", q._serialize_payload("slower", (), {}))
    run = WorkerThread(q.engine.run_worker, task_registry={"slower": slower}, task_configs=[], drain_timeout_secs=1)
    assert started.wait(60)
    t0 = time.monotonic()
    run.stop(q.engine)
    # Still running when the drain ended: handed back for a retry (its late outcome is dropped).
    assert time.monotonic() - t0 >= 0.9
    assert job_status(db, job.id) == PENDING


@pytest.mark.parametrize("max_retries, level, status, said", [
    (0, logging.WARNING, DEAD, "moved to the dead-letter queue after 1 attempt: worker stopped before the job finished"),
    (1, logging.INFO, PENDING, "failed, retry 1/1 in "),
])
def test_a_job_the_drain_cuts_off_has_one_line_saying_what_became_of_it(db, caplog, max_retries, level, status, said):
    caplog.set_level(logging.INFO)  # DEBUG adds a trace line per settled job
    q = Queue(db_path=db, workers=1)
    started, release = threading.Event(), threading.Event()

    @q.task(name="held", max_retries=max_retries)
    def held():
        started.set()
        release.wait(60)

    job = held.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=0)
    try:
        assert started.wait(30)
        # The attempt's own "received" line comes through the log bridge first.
        assert wait_until(lambda: any(job.id in r.getMessage() for r in caplog.records), timeout=30)
        mark = len(caplog.records)
        run.stop(q.engine)
        lines = [r for r in caplog.records[mark:] if job.id in r.getMessage()]
    finally:
        release.set()
    assert [(r.levelno, r.getMessage().startswith(f"[tarvon] job {job.id} (held) ")) for r in lines] == [(level, True)]
    assert said in lines[0].getMessage()
    assert lines[0].getMessage().endswith("worker stopped before the job finished")
    assert job_status(db, job.id) == status


def test_a_zero_drain_bound_leaves_at_once(db):
    q = Queue(db_path=db, workers=1)
    run = WorkerThread(q.engine.run_worker, task_registry={}, task_configs=[], drain_timeout_secs=0)
    time.sleep(0.2)
    t0 = time.monotonic()
    run.stop(q.engine)
    assert time.monotonic() - t0 < 1.5


def test_the_registry_entry_holds_the_run_while_it_lasts(db):
    q = Queue(db_path=db, workers=1, namespace="team-a")
    registry = {"b": lambda: None, "a": lambda: None, 7: None}
    run = WorkerThread(q.engine.run_worker, task_registry=registry, task_configs=[], queues=["a", "b"], tags="gpu",
              worker_id="w-fixed", resources='{"gpu": 1}', threads=8)
    assert wait_until(lambda: rows(db, "SELECT * FROM workers"))
    entry = rows(db, "SELECT * FROM workers")[0]
    run.stop(q.engine)
    import os
    import socket

    assert entry["worker_id"] == "w-fixed"
    assert entry["queues"] == "a,b"
    assert entry["status"] == "active"
    assert (entry["tags"], entry["resources"], entry["resource_health"]) == ("gpu", '{"gpu": 1}', None)
    assert entry["threads"] == 8
    assert entry["hostname"] == socket.gethostname()
    assert entry["pid"] == os.getpid()
    assert entry["pool_type"] is None  # in process
    assert (entry["sdk"], entry["sdk_version"]) == ("python", tarvon.__version__)
    assert entry["registry_fingerprint"] == fingerprint(["a", "b"])
    assert entry["namespace"] == "team-a"
    assert rows(db, "SELECT * FROM workers") == []


def fingerprint(names):
    h = 0xCBF29CE484222325
    for name in sorted(set(n.encode() for n in names)):
        for byte in len(name).to_bytes(8, "big") + name:
            h = ((h ^ byte) * 0x100000001B3) % 2**64
    return f"{h:016x}"


@pytest.mark.parametrize(
    "registry, expected",
    [
        ({"a": 1, "b": 2}, fingerprint(["a", "b"])),
        ({"b": 2, "a": 1}, fingerprint(["a", "b"])),
        ({"a": 1, 7: 2}, fingerprint(["a"])),
        ({}, None),
        ({1: "x"}, None),
    ],
)
def test_registry_fingerprints(db, registry, expected):
    q = Queue(db_path=db, workers=1)
    run = WorkerThread(q.engine.run_worker, task_registry=registry, task_configs=[], worker_id="w")
    assert wait_until(lambda: q.engine.list_workers())
    entry = q.engine.list_workers()[0]
    run.stop(q.engine)
    assert entry["registry_fingerprint"] == expected


def test_a_single_name_is_hashed_over_its_length_and_bytes():
    h = 0xCBF29CE484222325
    for byte in bytes([0, 0, 0, 0, 0, 0, 0, 1, 0x61]):
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    assert fingerprint(["a"]) == f"{h:016x}"
    assert fingerprint(["ab", "c"]) != fingerprint(["a", "bc"])


def test_the_default_queue_is_served_and_registered(db):
    q = Queue(db_path=db, workers=1)
    job = q.engine.enqueue("noop", q._serialize_payload("noop", (), {}))
    other = q.engine.enqueue("noop", q._serialize_payload("noop", (), {}), queue="elsewhere")
    run = WorkerThread(q.engine.run_worker, task_registry={"noop": lambda: None}, task_configs=[])
    assert wait_until(lambda: job_status(db, job.id) == COMPLETED)
    assert q.engine.list_workers()[0]["queues"] == "default"
    time.sleep(0.2)
    run.stop(q.engine)
    assert job_status(db, other.id) == PENDING


class Recorder(Middleware):
    def __init__(self, name, calls, fail_on=()):
        self.name, self.calls, self.fail_on = name, calls, set(fail_on)

    def _note(self, hook, *args):
        self.calls.append((self.name, hook, *args))
        if hook in self.fail_on:
            raise ValueError(f"{self.name} refuses {hook}")

    def on_retry(self, ctx, error, retry_count):
        self._note("on_retry", ctx.id, ctx.task_name, ctx.queue_name, ctx.retry_count, str(error), retry_count)

    def on_dead_letter(self, ctx, error):
        self._note("on_dead_letter", ctx.id, ctx.retry_count, type(error).__name__, str(error))


def test_middleware_hooks_run_in_order_and_a_raising_hook_is_logged_and_skipped(db, caplog):
    calls = []
    q = Queue(db_path=db, workers=1, middleware=[Recorder("first", calls, fail_on={"on_retry"})])
    events = []
    q.on_event(EventType.JOB_RETRYING, lambda kind, data: events.append((kind, dict(data))))
    q.on_event(EventType.JOB_DEAD, lambda kind, data: events.append((kind, dict(data))))

    @q.task(name="boom", max_retries=1, middleware=[Recorder("second", calls)])
    def boom():
        raise RuntimeError("kaput")

    job = boom.delay()
    caplog.set_level(logging.WARNING, logger="tarvon")
    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: len(calls) == 4, timeout=15)
    run.stop(q.engine)
    assert [(c[0], c[1]) for c in calls] == [
        ("first", "on_retry"), ("second", "on_retry"), ("first", "on_dead_letter"), ("second", "on_dead_letter")]
    assert calls[1][2:5] == (job.id, "boom", "default") and calls[1][5] == 0 and calls[1][7] == 0
    assert calls[1][6].startswith("RuntimeError: kaput")
    assert calls[3][2:5] == (job.id, 0, "RuntimeError") and calls[3][5].startswith("RuntimeError: kaput")
    warnings = [r.getMessage() for r in caplog.records if r.name == "tarvon"]
    assert "middleware on_retry() error: ValueError: first refuses on_retry" in warnings
    assert [e[0] for e in events] == [EventType.JOB_RETRYING, EventType.JOB_DEAD]
    retrying = events[0][1]
    assert list(retrying) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert (retrying["job_id"], retrying["task_name"], retrying["retry_count"]) == (job.id, "boom", 0)
    assert retrying["error"] == calls[1][6]
    assert retrying["duration_ms"] is None or isinstance(retrying["duration_ms"], int)
    assert list(events[1][1]) == ["job_id", "task_name", "error", "duration_ms"]


def test_without_a_queue_object_no_hook_is_called(db):
    q = Queue(db_path=db, workers=1, middleware=[Recorder("only", calls := [])])
    context._queue_ref = None

    def fail():
        raise RuntimeError("x")

    job = q.engine.enqueue("fail", q._serialize_payload("fail", (), {}), max_retries=0)
    run = WorkerThread(q.engine.run_worker, task_registry={"fail": fail}, task_configs=[])
    assert wait_until(lambda: dead_letter_of(q.engine, job.id))
    run.stop(q.engine)
    assert calls == []


class CancelRecorder(Middleware):
    def __init__(self, calls):
        self.calls = calls

    def on_cancel(self, ctx):
        self.calls.append(("on_cancel", ctx.id, ctx.task_name, ctx.queue_name, ctx.retry_count))

    def on_timeout(self, ctx):
        self.calls.append(("on_timeout", ctx.id))


def test_a_cancelled_job_gets_its_event_and_on_cancel_but_never_on_timeout(db):
    from tarvon import TaskCancelledError

    calls, events = [], []
    q = Queue(db_path=db, workers=1, middleware=[CancelRecorder(calls)])
    q.on_event(EventType.JOB_CANCELLED, lambda kind, data: events.append(dict(data)))

    @q.task(name="gives_up")
    def gives_up():
        raise TaskCancelledError("not today")

    job = gives_up.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: calls)
    run.stop(q.engine)
    assert calls == [("on_cancel", job.id, "gives_up", "default", 0)]
    assert list(events[0]) == ["job_id", "task_name", "duration_ms"]
    assert events[0]["job_id"] == job.id


def test_a_raising_event_listener_skips_nothing_else(db):
    calls = []
    q = Queue(db_path=db, workers=1, middleware=[Recorder("only", calls)])
    q.on_event(EventType.JOB_DEAD, lambda kind, data: 1 / 0)  # logged by the queue object, not raised

    @q.task(name="fails", max_retries=0)
    def fails():
        raise KeyError("k")

    fails.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: calls)
    run.stop(q.engine)
    assert [c[1] for c in calls] == ["on_dead_letter"]


def test_an_emit_failure_skips_that_jobs_hooks_and_is_logged_natively(db, caplog, monkeypatch):
    import tarvon._tarvon as native

    native._init_native_logging()
    caplog.set_level(logging.ERROR, logger="_tarvon.py_queue.worker")
    calls = []
    q = Queue(db_path=db, workers=1, middleware=[Recorder("only", calls)])

    def broken_emit(event_type, data):
        raise OSError("bus down")

    monkeypatch.setattr(q, "_emit_event", broken_emit)

    @q.task(name="fails", max_retries=0)
    def fails():
        raise KeyError("k")

    job = fails.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: dead_letter_of(q.engine, job.id))
    time.sleep(0.2)
    run.stop(q.engine)
    assert calls == []
    messages = [r.getMessage() for r in caplog.records if r.name == "_tarvon.py_queue.worker"]
    assert "[tarvon] middleware dispatch error: OSError: bus down" in messages


def test_without_a_worker_id_the_run_registers_a_fresh_uuid7(db):
    q = Queue(db_path=db, workers=1)
    run = WorkerThread(q.engine.run_worker, task_registry={}, task_configs=[])
    assert wait_until(lambda: q.engine.list_workers())
    worker_id = q.engine.list_workers()[0]["worker_id"]
    run.stop(q.engine)
    import uuid

    assert len(worker_id) == 36 and worker_id == worker_id.lower()
    assert uuid.UUID(worker_id).version == 7


def test_success_retry_and_dead_letter_on_every_store(store):
    q = store.queue(workers=2)
    attempts = {"shaky": [], "broken": []}

    @q.task(name="double")
    def double(n):
        return 2 * n

    @q.task(name="shaky")
    def shaky():
        attempts["shaky"].append(current_job().retry_count)
        if len(attempts["shaky"]) < 3:
            raise RuntimeError(f"shaky failure {len(attempts['shaky'])}")
        return "steady"

    @q.task(name="broken")
    def broken():
        attempts["broken"].append(current_job().retry_count)
        raise ValueError("always broken")

    ok = double.delay(21)
    flaky = q.enqueue("shaky", (), max_retries=3)
    dead = q.enqueue("broken", (), max_retries=1)
    configs = [PyTaskConfig(name, retry_delays=[0.01, 0.01, 0.01]) for name in ("shaky", "broken")]
    run = WorkerThread(q.run_worker, task_configs=configs, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: [q.get_job(j.id).status for j in (ok, flaky, dead)] == ["complete", "complete",
                                                                                          "dead"], timeout=30)
    finally:
        run.stop(q.engine)

    assert cloudpickle.loads(q.get_job(ok.id).result_bytes) == 42
    assert attempts["shaky"] == [0, 1, 2]
    errors = q.get_job_errors(flaky.id)
    assert [e["attempt"] for e in errors] == [0, 1]
    assert ["shaky failure 1" in errors[0]["error"], "shaky failure 2" in errors[1]["error"]] == [True, True]
    assert attempts["broken"] == [0, 1]
    assert store.count("dead_letter", f"original_job_id = '{dead.id}' AND retry_count = 1") == 1
    assert store.count("dead_letter") == 1
    assert ["always broken" in e["error"] for e in q.get_job_errors(dead.id)] == [True, True]
    assert store.count("jobs") == 0
    assert store.count("execution_claims") == 0


def test_a_dead_letter_cancels_its_waiting_dependents_on_every_store(store):
    q = store.queue(workers=2)

    @q.task(name="broken")
    def broken():
        raise ValueError("always broken")

    @q.task(name="after")
    def after():
        return "never"

    parent = q.enqueue("broken", (), max_retries=0)
    child = q.enqueue("after", (), depends_on=[parent.id])
    grandchild = q.enqueue("after", (), depends_on=[child.id])
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: [q.get_job(j.id).status for j in (parent, child, grandchild)] == [
            "dead", "cancelled", "cancelled"], timeout=30)
    finally:
        run.stop(q.engine)
    for j in (child, grandchild):
        assert q.get_job(j.id).error == f"dependency failed: {parent.id}"
    assert store.count("dead_letter", f"original_job_id = '{parent.id}'") == 1
    assert store.count("archived_jobs", "status = 5") == 2
    assert store.count("jobs") == 0


def test_a_superseded_attempts_result_is_dropped_on_every_store(store, caplog):
    """An attempt whose execution claim was handed to another owner (as the orphan recovery does) finishes with a
    result: the fence refuses it, so the job is not completed under the new owner's feet."""
    import native_testing

    q = store.queue(workers=1)
    started = threading.Event()
    taken_over = threading.Event()

    @q.task(name="overtaken")
    def overtaken():
        started.set()
        assert taken_over.wait(10)
        return "late"

    job = q.enqueue("overtaken", ())
    run = WorkerThread(q.run_worker, worker_id="w-first", drain_timeout_secs=5)
    try:
        assert started.wait(15)
        assert native_testing.reclaim_execution(q.engine, job.id, "w-first", "someone-else") is not None
        with caplog.at_level(logging.INFO):
            taken_over.set()
            assert wait_until(lambda: any("dropping superseded result for job " + job.id in r.getMessage()
                                          for r in caplog.records), timeout=15)
    finally:
        run.stop(q.engine)
    kept = q.get_job(job.id)
    assert kept.status == "running"
    assert kept.result_bytes is None
    assert store.count("archived_jobs") == 0
    assert store.count("execution_claims") == 1
