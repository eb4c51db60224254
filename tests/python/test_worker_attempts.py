"""Only the current attempt of a job settles it. A job dispatched again while an earlier call of it still runs (its
time-out failed and retried it, or an operator requeued it) ends with the later attempt's result, and the earlier
call's return is dropped with the superseded warning, whichever of the two returns first: on every store, with
ordinary tasks on the worker's threads and coroutine tasks on its asyncio executor, and for a requeue also in prefork
children (whose own watchdog ends a call at its time-out, so no call of theirs outlives it).

Each call of the task waits for the test to release it, so the order of the two returns is the test's; the later
attempt starts on the worker's own schedule (the maintenance tick's time-out, or a requeue's claim)."""

import asyncio
import json
import logging
import os
import textwrap
import threading
import time

import cloudpickle
import pytest

import native_testing
import tarvon._tarvon as native
from tarvon import context, steps
from tarvon._tarvon import PyTaskConfig
from tarvon.steps.errors import StepSupersededError
from worker_jobs import WorkerThread, wait_until

WAIT = 60.0
# The task's time-out, in seconds: longer than all the test's waits, so the retry never reaches it however loaded the
# machine. The first call's comes when the test moves the engine's clock past it (`time_out_the_first_call`).
TIMEOUT = 600
ORDERS = ["earlier returns first", "later returns first"]


@pytest.fixture(autouse=True)
def _native_logs(monkeypatch):
    native._init_native_logging()
    yield
    monkeypatch.setattr(context, "_queue_ref", None)


@pytest.fixture
def clock():
    """The setter of this process's engine clock offset (ms), set back to none after the test."""
    with native_testing.knob("wall_clock_offset_ms", 0) as set_offset:
        yield set_offset


def time_out_the_first_call(clock):
    """Moves the engine's clock past the running first call's time-out: the worker's next reap fails it, and the
    retry it starts runs a whole TIMEOUT from there."""
    clock((TIMEOUT + 1) * 1000)


class Calls:
    """The task's calls in this process, in the order they started: call n marks itself started and returns
    f"call {n}" once the test releases it."""

    def __init__(self):
        self._lock = threading.Lock()
        self.count = 0
        self._started = [threading.Event() for _ in range(3)]
        self._release = [threading.Event() for _ in range(3)]

    def begin(self):
        with self._lock:
            n = self.count
            self.count += 1
        self._started[n].set()
        return n

    def released(self, n):
        return self._release[n].is_set()

    def wait_started(self, n):
        return self._started[n].wait(WAIT)

    def release(self, n):
        self._release[n].set()


def register(q, calls, executor):
    if executor == "threads":
        @q.task(name="twice")
        def twice():
            n = calls.begin()
            assert calls._release[n].wait(WAIT), f"call {n} was never released"
            return f"call {n}"
    else:
        @q.task(name="twice")
        async def twice():
            n = calls.begin()
            end = time.monotonic() + WAIT
            while not calls.released(n):
                assert time.monotonic() < end, f"call {n} was never released"
                await asyncio.sleep(0.005)
            return f"call {n}"


def dropped(caplog, job_id):
    return any(f"dropping superseded result for job {job_id} from attempt 0 " in r.getMessage()
               for r in caplog.records)


def returns_in_order(q, job, calls, order, caplog):
    """Both calls running, the two return in `order`; each return is waited out before the next is released."""
    assert calls.wait_started(1), "the later attempt never started"
    if order == "earlier returns first":
        calls.release(0)
        assert wait_until(lambda: dropped(caplog, job.id), WAIT)
        assert q.get_job(job.id).status == "running"
        calls.release(1)
        assert wait_until(lambda: q.get_job(job.id).status == "complete", WAIT)
    else:
        calls.release(1)
        assert wait_until(lambda: q.get_job(job.id).status == "complete", WAIT)
        calls.release(0)
        assert wait_until(lambda: dropped(caplog, job.id), WAIT)


def assert_the_later_attempt_settled(store, q, job, calls, retries):
    settled = q.get_job(job.id)
    assert (settled.status, settled.retry_count) == ("complete", retries)
    assert cloudpickle.loads(settled.result_bytes) == "call 1"
    assert calls.count == 2
    assert store.count("jobs") == 0
    assert store.count("execution_claims") == 0


@pytest.mark.long_running
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("executor", ["threads", "asyncio"])
def test_a_call_that_outlives_its_timeout_cannot_settle_the_retry(store, executor, order, caplog, clock):
    caplog.set_level(logging.ERROR, logger="tarvon_core.scheduler.result_handler")
    q = store.queue(workers=2, scheduler_reap_interval=1, scheduler_poll_interval_ms=20)
    calls = Calls()
    register(q, calls, executor)
    job = q.enqueue("twice", max_retries=1, timeout=TIMEOUT)
    run = WorkerThread(q.run_worker, task_configs=[PyTaskConfig("twice", retry_delays=[0.01])],
                       drain_timeout_secs=5)
    try:
        assert calls.wait_started(0)
        # The time-out fails the first attempt while its call runs on; the retry starts beside it.
        time_out_the_first_call(clock)
        returns_in_order(q, job, calls, order, caplog)
    finally:
        for n in range(3):
            calls.release(n)
        run.stop(q.engine)
    assert_the_later_attempt_settled(store, q, job, calls, retries=1)
    [timed_out] = q.get_job_errors(job.id)
    assert timed_out["error"] == f"job timed out after {TIMEOUT * 1000}ms"


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("executor", ["threads", "asyncio"])
def test_a_requeued_running_job_ends_with_the_later_attempts_result(store, executor, order, caplog):
    caplog.set_level(logging.ERROR, logger="tarvon_core.scheduler.result_handler")
    q = store.queue(workers=2, scheduler_poll_interval_ms=20)
    calls = Calls()
    register(q, calls, executor)
    job = q.enqueue("twice")
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert calls.wait_started(0)
        # The same retry count under a new claim: only the claim tells the two attempts apart.
        assert q.requeue_job(job.id) is True
        returns_in_order(q, job, calls, order, caplog)
    finally:
        for n in range(3):
            calls.release(n)
        run.stop(q.engine)
    assert_the_later_attempt_settled(store, q, job, calls, retries=0)


# The part of a prefork test app both apps share: the store from the environment, and the marker files by which the
# test sees and releases each call (`ChildCalls`).
PREFORK_APP_BASE = textwrap.dedent(
    """
    import json, os, time
    from tarvon import Queue

    D = os.environ["ATTEMPT_TEST_DIR"]
    q = Queue(**json.loads(os.environ["ATTEMPT_TEST_STORE"]))

    def start_a_call():
        for n in range(3):
            try:
                os.close(os.open(os.path.join(D, f"started-{n}"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                break
            except FileExistsError:
                continue
        return n

    def wait_for_release(n):
        end = time.monotonic() + 60
        while not os.path.exists(os.path.join(D, f"release-{n}")):
            if time.monotonic() > end:
                raise TimeoutError(f"call {n} was never released")
            time.sleep(0.005)
    """
)

PREFORK_APP = PREFORK_APP_BASE + textwrap.dedent(
    """
    @q.task(name="twice")
    def twice():
        n = start_a_call()
        wait_for_release(n)
        return f"call {n}"
    """
)


def write_prefork_app(tmp_path, monkeypatch, store, name, text):
    """The app file and the calls' marker folder of a prefork test, with the environment its children read."""
    folder = tmp_path / "calls"
    folder.mkdir()
    app = tmp_path / name
    app.write_text(text)
    monkeypatch.setenv("ATTEMPT_TEST_DIR", str(folder))
    monkeypatch.setenv("ATTEMPT_TEST_STORE", json.dumps(store.options))
    monkeypatch.delenv("TARVON_PYTHON", raising=False)
    return folder, app


class ChildCalls:
    """Calls as `Calls` counts them, made in prefork children: marker files stand for the events."""

    def __init__(self, folder):
        self.folder = folder

    @property
    def count(self):
        return len([p for p in self.folder.iterdir() if p.name.startswith("started-")])

    def wait_started(self, n):
        return wait_until(lambda: (self.folder / f"started-{n}").exists(), WAIT)

    def release(self, n):
        (self.folder / f"release-{n}").touch()


@pytest.mark.parametrize("order", ORDERS)
def test_a_requeued_job_running_in_a_prefork_child_ends_with_the_later_attempts_result(store, order, caplog,
                                                                                        tmp_path, monkeypatch):
    caplog.set_level(logging.ERROR, logger="tarvon_core.scheduler.result_handler")
    folder, app = write_prefork_app(tmp_path, monkeypatch, store, "attempts_app.py", PREFORK_APP)
    q = store.queue(workers=2, scheduler_poll_interval_ms=20)
    calls = ChildCalls(folder)
    job = q.enqueue("twice")
    run = WorkerThread(q.run_worker, pool="prefork", app_path=str(app), drain_timeout_secs=10)
    try:
        assert calls.wait_started(0)
        assert q.requeue_job(job.id) is True
        returns_in_order(q, job, calls, order, caplog)
    finally:
        for n in range(3):
            calls.release(n)
        run.stop(q.engine)
    assert_the_later_attempt_settled(store, q, job, calls, retries=0)


# ---- Durable steps of a replaced call ----
#
# The call that was replaced (requeued, or failed by its time-out) goes on running beside the one that replaced it.
# Its first step was recorded while it still held the job; whatever it commits after the job was dispatched again, a
# step or a durable sleep, is refused with StepSupersededError and changes nothing, and the job ends with the later
# call's own steps and result. A requeue keeps the attempt number, so there only the claim's epoch tells the two
# calls apart.

REPLACED_BY = ["requeue", pytest.param("timeout", marks=pytest.mark.long_running)]


def register_stepper(q, calls, executor, action, refusals):
    """Call n records step "s1", waits for its release, then records "s2" (or, for the first call with action
    "sleep", sleeps durably) and returns both step results; a refused commit is kept in `refusals` as (n, error)."""

    def go_on(n):
        try:
            if action == "sleep" and n == 0:
                steps.sleep(3600)
                return None
            return steps.run("s2", lambda: f"s2 by call {n}")
        except StepSupersededError as exc:
            refusals.append((n, exc))
            raise

    if executor == "threads":
        @q.task(name="stepper")
        def stepper():
            n = calls.begin()
            first = steps.run("s1", lambda: f"s1 by call {n}")
            assert calls._release[n].wait(WAIT), f"call {n} was never released"
            return [first, go_on(n)]
    else:
        @q.task(name="stepper")
        async def stepper():
            n = calls.begin()
            first = steps.run("s1", lambda: f"s1 by call {n}")
            end = time.monotonic() + WAIT
            while not calls.released(n):
                assert time.monotonic() < end, f"call {n} was never released"
                await asyncio.sleep(0.005)
            return [first, go_on(n)]


def start_stepper_job(store, replaced_by, register_task, **worker_kwargs):
    """The queue, the job and its worker, the job's first call started; with a time-out, when the time-out replaces
    the first call, that the test brings about (`time_out_the_first_call`)."""
    if replaced_by == "timeout":
        q = store.queue(workers=2, scheduler_reap_interval=1, scheduler_poll_interval_ms=20)
        register_task(q)
        job = q.enqueue("stepper", max_retries=1, timeout=TIMEOUT)
        worker_kwargs["task_configs"] = [PyTaskConfig("stepper", retry_delays=[0.01])]
    else:
        q = store.queue(workers=2, scheduler_poll_interval_ms=20)
        register_task(q)
        job = q.enqueue("stepper")
    return q, job, WorkerThread(q.run_worker, drain_timeout_secs=10, **worker_kwargs)


def replace_the_first_call(q, job, calls, replaced_by, clock=None):
    """Once the first call recorded its first step, the job is dispatched again beside it."""
    assert calls.wait_started(0)
    assert wait_until(lambda: native_testing.job_step_keys(q.engine, job.id) == ["s1#0"], WAIT)
    if replaced_by == "requeue":
        assert q.requeue_job(job.id) is True
    else:
        time_out_the_first_call(clock)
    assert calls.wait_started(1), "the later call never started"


def assert_the_first_call_was_refused(q, job, caplog, refused):
    """The replaced call's commit was refused and changed nothing; its failure was dropped by the result fence."""
    n, exc = refused()
    assert n == 0
    assert type(exc) is StepSupersededError and exc.should_retry is False
    assert str(exc) == f"execution claim lost for job {job.id}"
    assert wait_until(lambda: dropped(caplog, job.id), WAIT)
    assert native_testing.job_step_keys(q.engine, job.id) == ["s1#0"]
    # Still the later call's: a refused sleep did not park the job.
    assert q.get_job(job.id).status == "running"


def run_the_replaced_and_the_later_call(q, job, run, calls, replaced_by, caplog, refused_yet, refusal, clock=None):
    """Replaces the first call, releases it and sees its commit refused (`refused_yet()` holds once it was, `refusal()`
    tells the call and its error); then releases the later call and waits for the job to complete. Every call is
    released and the worker stopped whatever happens."""
    try:
        replace_the_first_call(q, job, calls, replaced_by, clock)
        calls.release(0)
        assert wait_until(refused_yet, WAIT), "the replaced call's commit was not refused"
        assert_the_first_call_was_refused(q, job, caplog, refusal)
        calls.release(1)
        assert wait_until(lambda: q.get_job(job.id).status == "complete", WAIT)
    finally:
        for n in range(3):
            calls.release(n)
        run.stop(q.engine)


def assert_the_later_call_ended_the_job(store, q, job, started, retries):
    settled = q.get_job(job.id)
    assert (settled.status, settled.retry_count) == ("complete", retries)
    assert cloudpickle.loads(settled.result_bytes) == ["s1 by call 0", "s2 by call 1"]
    assert started() == 2
    assert store.count("jobs") == 0
    assert store.count("execution_claims") == 0


@pytest.mark.parametrize("action", ["run", "sleep"])
@pytest.mark.parametrize("replaced_by", REPLACED_BY)
@pytest.mark.parametrize("executor", ["threads", "asyncio"])
def test_a_replaced_call_commits_no_step_and_no_sleep(store, executor, replaced_by, action, caplog, clock):
    caplog.set_level(logging.ERROR, logger="tarvon_core.scheduler.result_handler")
    calls = Calls()
    refusals = []
    q, job, run = start_stepper_job(store, replaced_by,
                                    lambda q: register_stepper(q, calls, executor, action, refusals))
    run_the_replaced_and_the_later_call(q, job, run, calls, replaced_by, caplog, lambda: refusals, lambda: refusals[0],
                                        clock)
    assert len(refusals) == 1
    assert_the_later_call_ended_the_job(store, q, job, lambda: calls.count, 1 if replaced_by == "timeout" else 0)


PREFORK_STEP_APP = PREFORK_APP_BASE + textwrap.dedent(
    """
    from tarvon import steps
    from tarvon.steps.errors import StepSupersededError

    @q.task(name="stepper")
    def stepper():
        n = start_a_call()
        first = steps.run("s1", lambda: f"s1 by call {n}")
        wait_for_release(n)
        try:
            if os.environ["ATTEMPT_TEST_ACTION"] == "sleep" and n == 0:
                steps.sleep(3600)
                return None
            return [first, steps.run("s2", lambda: f"s2 by call {n}")]
        except Exception as exc:
            # Written whole before it appears under its name: the test reads it as soon as it exists.
            with open(os.path.join(D, f"refused-{n}.part"), "w") as f:
                json.dump([type(exc).__name__, str(exc), exc.should_retry], f)
            os.replace(os.path.join(D, f"refused-{n}.part"), os.path.join(D, f"refused-{n}"))
            raise
    """
)


@pytest.mark.parametrize("action", ["run", "sleep"])
def test_a_requeued_prefork_childs_call_commits_no_step_and_no_sleep(store, action, caplog, tmp_path, monkeypatch):
    caplog.set_level(logging.ERROR, logger="tarvon_core.scheduler.result_handler")
    folder, app = write_prefork_app(tmp_path, monkeypatch, store, "step_attempts_app.py", PREFORK_STEP_APP)
    monkeypatch.setenv("ATTEMPT_TEST_ACTION", action)
    calls = ChildCalls(folder)
    q, job, run = start_stepper_job(store, "requeue", lambda q: None, pool="prefork", app_path=str(app))
    refused = folder / "refused-0"

    def refusal():
        name, text, should_retry = json.loads(refused.read_text())
        assert name == "StepSupersededError"
        return 0, StepSupersededError(text, should_retry=should_retry)

    run_the_replaced_and_the_later_call(q, job, run, calls, "requeue", caplog, refused.exists, refusal)
    assert not (folder / "refused-1").exists()
    assert_the_later_call_ended_the_job(store, q, job, lambda: calls.count, 0)
