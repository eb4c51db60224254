"""Durable steps as a task sees them: run steps that replay on a retry, durable sleeps that park the job, the
divergence and superseded errors, and the step classes and functions of the module, on a real SQLite file and a
real worker; the replay and the superseded attempt on every store."""

import asyncio
import sqlite3
import threading
import time

import cloudpickle
import pytest

import native_testing
import tarvon._tarvon as native
from tarvon import Queue, context, current_job, steps
from tarvon._tarvon import PyTaskConfig
from tarvon.steps.errors import StepDivergedError, StepError, StepKeyError, StepSupersededError
from test_worker_run import job_status, rows, wait_until
from worker_jobs import STATUS_CODES, WorkerThread, dead_letter_of

PENDING, RUNNING, COMPLETED, DEAD = 0, 1, 2, 4


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "steps.db")


def quick_retries(name):
    return [PyTaskConfig(name, retry_delays=[0.05, 0.05])]


def test_a_retried_task_runs_only_the_steps_it_had_not_recorded(store):
    q = store.queue(workers=1)
    calls = []

    def step(label):
        calls.append(label)
        return {"label": label, "n": len(calls)}

    @q.task(name="pipeline", max_retries=2)
    def pipeline():
        a = steps.run("fetch", step, "fetch")
        b = steps.run("transform", step, "transform")
        if current_job().retry_count == 0:
            raise RuntimeError("lost the connection after the second step")
        c = steps.run("save", step, "save")
        return [a, b, c]

    job = pipeline.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2, task_configs=quick_retries("pipeline"))
    assert wait_until(lambda: q.get_job(job.id).status == "complete", timeout=30)
    worker.stop(q.engine)
    assert calls == ["fetch", "transform", "save"]
    done = q.get_job(job.id)
    assert done.retry_count == 1

    # The replayed steps answered with the results recorded by the first attempt.
    assert cloudpickle.loads(done.result_bytes) == [
        {"label": "fetch", "n": 1},
        {"label": "transform", "n": 2},
        {"label": "save", "n": 3},
    ]


def test_a_sleeping_task_is_parked_frees_its_slot_and_completes_after_the_wake(db):
    q = Queue(db_path=db, workers=1)
    attempts = []
    seen_by_other = []
    parked = threading.Event()

    @q.task(name="napper")
    def napper():
        attempts.append(time.time())
        if len(attempts) == 1:
            other.delay()
        steps.sleep(0.2)
        return "awake"

    @q.task(name="other")
    def other():
        # Runs on the worker's only slot: the napper's attempt must have ended.
        seen_by_other.append(STATUS_CODES[q.get_job(napping.id).status])
        seen_by_other.append(rows(db, "SELECT COUNT(*) AS n FROM execution_claims WHERE job_id = ?", napping.id)[0]["n"])
        parked.set()

    napping = napper.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: job_status(db, napping.id) == COMPLETED)
    worker.stop(q.engine)
    assert parked.is_set()
    assert seen_by_other == [PENDING, 0]
    assert len(attempts) == 2
    sleep_row = rows(db, "SELECT step_key, kind, wake_at FROM job_steps WHERE job_id = ?", napping.id)
    # The journal goes with the finished job; the wake time is checked on the attempts instead.
    assert sleep_row == []
    assert attempts[1] - attempts[0] >= 0.2
    assert q.get_job(napping.id).retry_count == 0  # a sleep is not a retry


def test_a_coroutine_task_sleeps_and_replays_like_a_plain_one(db):
    q = Queue(db_path=db, workers=1)
    calls = []

    @q.task(name="async_nap")
    async def async_nap():
        first = steps.run("first", lambda: calls.append("first") or len(calls))
        steps.sleep(0.05)
        return first

    job = async_nap.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: job_status(db, job.id) == COMPLETED)
    worker.stop(q.engine)
    assert calls == ["first"]
    assert cloudpickle.loads(q.get_job(job.id).result_bytes) == 1


def test_a_replay_that_renames_a_step_raises_the_divergence_error(db):
    q = Queue(db_path=db, workers=1)
    raised = []
    step_name = {"value": "alpha"}

    @q.task(name="renamed", max_retries=2)
    def renamed():
        try:
            steps.run(step_name["value"], lambda: 1)
        except StepError as exc:
            raised.append(exc)
            raise
        step_name["value"] = "beta"  # as if the code were deployed anew between the attempts
        raise RuntimeError("retry me")

    job = renamed.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2, task_configs=quick_retries("renamed"))
    assert wait_until(lambda: job_status(db, job.id) == DEAD)
    worker.stop(q.engine)
    assert len(raised) == 1
    exc = raised[0]
    assert type(exc) is StepDivergedError
    assert exc.should_retry is False
    assert str(exc).startswith(f"step sequence changed for job {job.id} at position 0\n")
    assert "  step 0 was 'alpha#0', now 'beta#0'\n" in str(exc)
    assert dead_letter_of(q.engine, job.id)["retry_count"] == 1  # the divergence was not retried


def test_an_attempt_that_was_superseded_cannot_commit_a_step(store):
    q = store.queue(workers=1)
    first_done = threading.Event()
    superseded = threading.Event()
    raised = []

    @q.task(name="overtaken")
    def overtaken():
        steps.run("one", lambda: 1)
        first_done.set()
        assert superseded.wait(60)
        try:
            steps.run("two", lambda: 2)
        except StepError as exc:
            raised.append(exc)
            raise

    job = overtaken.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2, worker_id="w-first")
    assert first_done.wait(60)
    # Another worker takes the job over, as the orphan recovery does for a worker it presumes dead.
    assert native_testing.reclaim_execution(q.engine, job.id, "w-first", "someone-else") is not None
    superseded.set()
    assert wait_until(lambda: raised, timeout=15)
    worker.stop(q.engine)
    exc = raised[0]
    assert type(exc) is StepSupersededError
    assert exc.should_retry is False
    assert str(exc) == f"execution claim lost for job {job.id}"
    assert native_testing.job_step_keys(q.engine, job.id) == ["one#0"]


@pytest.mark.parametrize("kind", ["threads", "asyncio"])
def test_an_attempt_replaced_by_a_requeue_runs_no_further_step_body(store, kind):
    # Attempt A records s1, the job is requeued while A runs, attempt B replays s1 and runs s2 to the end; A's s2 then
    # raises before its body runs: each side effect happened once (A1, B2).
    q = store.queue(workers=2)
    bodies, raised, attempts = [], [], []
    first_done, go_on = threading.Event(), threading.Event()

    def body(label):
        bodies.append(label)
        return label

    def first_part():
        who = "AB"[len(attempts)]
        attempts.append(who)
        steps.run("s1", body, who + "1")
        if who == "A":
            first_done.set()
        return who

    def second_part(who):
        try:
            return steps.run("s2", body, who + "2")
        except StepError as exc:
            raised.append(exc)
            raise

    if kind == "asyncio":
        @q.task(name="replaced")
        async def replaced():
            who = first_part()
            while who == "A" and not go_on.is_set():
                await asyncio.sleep(0.01)
            return second_part(who)
    else:
        @q.task(name="replaced")
        def replaced():
            who = first_part()
            if who == "A":
                assert go_on.wait(30)
            return second_part(who)

    job = replaced.delay()
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2, async_concurrency=2)
    try:
        assert first_done.wait(30)
        assert q.requeue_job(job.id) is True
        assert wait_until(lambda: q.get_job(job.id).status == "complete", timeout=30), q.get_job(job.id)
        go_on.set()
        assert wait_until(lambda: raised, timeout=30)
    finally:
        go_on.set()
        worker.stop(q.engine)
    assert bodies == ["A1", "B2"]
    assert attempts == ["A", "B"]
    assert type(raised[0]) is StepSupersededError
    assert str(raised[0]) == f"execution claim lost for job {job.id}"
    assert cloudpickle.loads(q.get_job(job.id).result_bytes) == "B2"


def test_steps_outside_a_worker_are_refused(db):
    q = Queue(db_path=db)
    context._set_context("j", "t", 0, "default", None, None, None)
    try:
        with pytest.raises(StepError) as info:
            steps.run("x", lambda: 1)
        assert info.value.should_retry is False
        assert "not running under a worker that holds its claim" in str(info.value)
    finally:
        context._clear_context()
    with pytest.raises(RuntimeError, match="no tarvon job is running"):
        steps.run("x", lambda: 1)
    assert q.engine.supports_steps() is True


def test_a_worker_step_handle_opens_sessions_only_for_the_jobs_current_attempt(db, monkeypatch):
    q = Queue(db_path=db)
    monkeypatch.delenv("TARVON_CLAIM_OWNER", raising=False)
    assert q.engine.inherited_worker_steps() is None
    monkeypatch.setenv("TARVON_CLAIM_OWNER", "")
    assert q.engine.inherited_worker_steps() is None
    monkeypatch.setenv("TARVON_CLAIM_OWNER", "w-parent")
    handle = q.engine.inherited_worker_steps()
    assert type(handle) is native.WorkerSteps and handle.owner == "w-parent"

    with pytest.raises(StepSupersededError) as missing:
        handle.open_step_session("nope", 0, 7)
    assert str(missing.value) == "execution claim lost for job job nope no longer exists"

    job = q.engine.enqueue("t", b"")
    with sqlite3.connect(db) as c:
        c.execute("UPDATE jobs SET status = 1, retry_count = 1 WHERE id = ?", (job.id,))
    with pytest.raises(StepSupersededError) as stale:
        handle.open_step_session(job.id, 0, 7)
    assert str(stale.value) == f"execution claim lost for job job {job.id} is on attempt 1 and this one is 0"

    session = handle.open_step_session(job.id, 1, 7)
    assert type(session).__module__ == "tarvon._tarvon"
    decision = session.begin_run("fetch")
    assert decision.memoized is None and decision.step_key == "fetch#0"
    assert decision.idempotency_key == f"{job.id}:fetch#0"
    with pytest.raises(TypeError, match="argument 'encoded'"):
        session.commit_run(decision, bytearray(b"x"))
    with pytest.raises(TypeError, match="argument 'decision'"):
        session.commit_run("fetch#0", b"x")
    session.commit_run(decision, b"result")
    assert rows(db, "SELECT worker_id FROM execution_claims WHERE job_id = ?", job.id) == [{"worker_id": "w-parent"}]

    replay = handle.open_step_session(job.id, 1, 7)
    again = replay.begin_run("fetch")
    assert again.memoized == b"result"
    with pytest.raises(RuntimeError, match="commit_run was given a memoized decision, which has nothing to commit"):
        replay.commit_run(again, b"result")
    outcome = replay.sleep_for(60_000, "nap")
    assert (outcome.elapsed, outcome.step_key) == (False, "nap#0")
    assert rows(db, "SELECT status, scheduled_at FROM jobs WHERE id = ?", job.id) == [
        {"status": PENDING, "scheduled_at": outcome.wake_at}
    ]
    assert replay.run_key() == job.id
    replay.finish()


class Index:
    """Converts to an int (`__index__`) without being one."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def test_a_superseded_attempt_names_a_long_job_id_cut_short(store, monkeypatch):
    monkeypatch.setenv("TARVON_CLAIM_OWNER", "w-parent")
    handle = store.engine().inherited_worker_steps()
    with pytest.raises(StepSupersededError) as info:
        handle.open_step_session("j" * 10_000_000, 0, 7)
    assert str(info.value) == ("execution claim lost for job job '" + "j" * 64 + "'... (10000000 bytes) no longer "
                               "exists")


# Each refusal comes before the store is asked anything: a store asked about the missing job "nope" would answer
# StepSupersededError, and PostgreSQL would refuse a NUL with an encoding error of its own.
@pytest.mark.parametrize("args, exc, message", [
    (("nope\x00x", 0, 7), ValueError, "job_id must not contain a NUL character: 'nope\\x00x'"),
    (("nope", -1, 7), OverflowError, "argument 'attempt': "),
    (("nope", 2**32, 7), OverflowError, "argument 'attempt': "),
    (("nope", 0, -1), ValueError, "epoch must be at least 0, got -1"),
    (("nope", 0, -(2**63)), ValueError, f"epoch must be at least 0, got {-(2**63)}"),
    (("nope", 0, 2**63), OverflowError, "argument 'epoch': "),
    (("nope", 0, "7"), TypeError, "argument 'epoch': "),
    (("nope", 0, True), TypeError, "argument 'epoch' must be an int, got bool"),
    (("nope", 0, Index(7)), TypeError, "argument 'epoch' must be an int, got Index"),
    (("nope", 0), TypeError, "WorkerSteps.open_step_session() missing 1 required positional argument: 'epoch'"),
    # Argument by argument: the first fault is the one named.
    (("nope\x00x", -1, -1), ValueError, "job_id must not contain a NUL character: "),
    (("nope", -1, -1), OverflowError, "argument 'attempt': "),
])
def test_open_step_session_refuses_bad_arguments_before_any_store_call(store, monkeypatch, args, exc, message):
    monkeypatch.setenv("TARVON_CLAIM_OWNER", "w-parent")
    handle = store.engine().inherited_worker_steps()
    with pytest.raises(exc) as info:
        handle.open_step_session(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    # The argument is named once, not once by the conversion and again by the method.
    assert str(info.value).count("argument '") <= 1


@pytest.mark.parametrize(
    "args, want",
    [
        (("fetch",), "fetch#0"),
        (("fetch", None, 2), "fetch#2"),
        (("charge", "order-17"), "charge:order-17"),
        (("step", "a#b:c"), "step:a#b:c"),
    ],
)
def test_derive_step_key_gives_the_workers_identities(args, want):
    assert steps.derive_step_key(*args) == want
    assert native.derive_step_key(*args) == want


@pytest.mark.parametrize(
    "args, message",
    [
        (("step", ""), "config error: step 'step' was given an empty key; omit the key to number it by occurrence"),
        (("a#b",), "config error: step name 'a#b' contains '#', which separates a name from its key"),
        (("a:b",), "config error: step name 'a:b' contains ':', which separates a name from its key"),
        (("",), "config error: a step name must not be empty"),
        (("a\x00b",), "config error: step name 'a\\x00...' holds a NUL character at byte 1"),
        (("a", "k\x00"), "config error: key 'k\\x00...' of step 'a' holds a NUL character at byte 1"),
    ],
)
def test_derive_step_key_refuses_what_a_worker_refuses(args, message):
    # A StepError, as a worker raises it, that is an argument fault too.
    with pytest.raises(ValueError) as info:
        native.derive_step_key(*args)
    assert type(info.value) is StepKeyError and isinstance(info.value, StepError)
    assert info.value.should_retry is False
    assert str(info.value) == message


def test_derive_step_key_argument_faults():
    with pytest.raises(TypeError):
        native.derive_step_key(1)
    for occurrence in (-1, 2**32):
        with pytest.raises(OverflowError) as info:
            native.derive_step_key("a", None, occurrence)
        assert str(info.value).startswith("argument 'occurrence': ")
        assert str(info.value).count("argument '") == 1


def test_step_classes_cannot_be_built_from_python():
    for cls in (native.StepSession, native.StepDecision, native.StepSleepOutcome, native.WorkerSteps):
        assert cls.__module__ == "tarvon._tarvon"
        with pytest.raises(TypeError):
            cls()


def test_without_the_packages_step_errors_a_failure_is_a_runtime_error(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "tarvon.steps.errors", None)  # the import now fails
    with pytest.raises(RuntimeError) as info:
        native.derive_step_key("")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "config error: a step name must not be empty"
