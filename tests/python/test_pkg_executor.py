"""AsyncTaskExecutor with small stand-ins for the worker's result sender and job permits."""

import asyncio
import threading
import time

import cloudpickle
import pytest

from tarvon import context
from tarvon.async_support.executor import AsyncTaskExecutor
from tarvon.exceptions import TaskCancelledError
from tarvon.steps.errors import StepSleepSignal, StepUnavailableError

WAIT = 5.0


class FakeSender:
    """Records reports; answers False (channel full) for the first `refuse` offers."""

    def __init__(self, log, refuse=0):
        self.log = log
        self.refuse = refuse
        self.offers = 0
        self.reports = []
        self.attempts = []  # the dispatch token of each report, in order
        self.cond = threading.Condition()

    def _offer(self, kind, *args, attempt):
        with self.cond:
            self.offers += 1
            if self.refuse > 0:
                self.refuse -= 1
                return False
            self.reports.append((kind, *args))
            self.attempts.append(attempt)
            self.log.append(("report", args[0]))
            self.cond.notify_all()
            return True

    def try_report_success(self, job_id, task_name, result, wall_time_ns, attempt):
        return self._offer("success", job_id, task_name, result, wall_time_ns, attempt=attempt)

    def try_report_failure(self, job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry,
                           attempt):
        return self._offer("failure", job_id, task_name, error, retry_count, max_retries, wall_time_ns, should_retry,
                           attempt=attempt)

    def try_report_cancelled(self, job_id, task_name, wall_time_ns, attempt):
        return self._offer("cancelled", job_id, task_name, wall_time_ns, attempt=attempt)

    def try_report_slept(self, job_id, task_name, wake_at, wall_time_ns, attempt):
        return self._offer("slept", job_id, task_name, wake_at, wall_time_ns, attempt=attempt)

    def wait_for(self, n):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.reports) >= n, WAIT), self.reports
            return list(self.reports)


class FakePermit:
    """Counts release calls; like the native permit, only the first one gives the slot back."""

    def __init__(self, name, log):
        self.name = name
        self.log = log
        self.calls = 0
        self.released = threading.Event()

    def release(self):
        self.calls += 1
        if not self.released.is_set():
            self.log.append(("release", self.name))
            self.released.set()


class FakeQueue:
    def __init__(self, filters=None, namespace="ns"):
        self._task_retry_filters = filters or {}
        self.namespace = namespace
        self.decoded = []
        self.encoded = []

    def _deserialize_payload(self, task_name, payload):
        self.decoded.append(task_name)
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name, value):
        self.encoded.append(task_name)
        return b"R:" + repr(value).encode()


def payload(*args, **kwargs):
    return cloudpickle.dumps((args, kwargs or None))


@pytest.fixture
def log():
    return []


def make(registry, log, queue=None, refuse=0, steps=None):
    sender = FakeSender(log, refuse)
    ex = AsyncTaskExecutor(sender, registry, queue, 4, steps)
    ex.start()
    return ex, sender


def submit(ex, log, job_id, task_name, data, retry_count=0, max_retries=3, metadata=None, attempt=None):
    permit = FakePermit(job_id, log)
    ex.submit_job(job_id, task_name, data, retry_count, max_retries, "default", permit, metadata, attempt)
    return permit


def test_success_with_args_kwargs_reports_encoded_result_and_releases_after(log):
    async def add(a, b, *, scale=1):
        await asyncio.sleep(0)
        return (a + b) * scale

    ex, sender = make({"t.add": add}, log)
    try:
        permit = submit(ex, log, "j1", "t.add", payload(1, 2, scale=10))
        (report,) = sender.wait_for(1)
        assert permit.released.wait(WAIT)
        kind, job_id, task_name, result, wall = report
        assert (kind, job_id, task_name) == ("success", "j1", "t.add")
        assert cloudpickle.loads(result) == 30
        assert isinstance(wall, int) and wall >= 0
        assert log == [("report", "j1"), ("release", "j1")]
        assert permit.calls == 1
    finally:
        ex.stop()


def test_none_result_reports_no_bytes_and_calls_no_encoder(log):
    async def nothing():
        return None

    q = FakeQueue()
    ex, sender = make({"t": nothing}, log, queue=q)
    try:
        submit(ex, log, "j", "t", payload())
        assert sender.wait_for(1)[0][:4] == ("success", "j", "t", None)
        assert q.encoded == [] and q.decoded == ["t"]
    finally:
        ex.stop()


def test_queue_codec_is_used_with_the_task_name(log):
    async def echo(x):
        return x

    q = FakeQueue()
    ex, sender = make({"t.echo": echo}, log, queue=q)
    try:
        submit(ex, log, "j", "t.echo", payload(7))
        assert sender.wait_for(1)[0][3] == b"R:7"
        assert q.decoded == ["t.echo"] and q.encoded == ["t.echo"]
    finally:
        ex.stop()


def test_context_is_the_jobs_own_while_jobs_interleave(log):
    steps = object()
    seen = {}

    async def who():
        await asyncio.sleep(0.01)  # let the other job set its context meanwhile
        job = context.current_job()
        seen[job.job_id] = job
        return None

    ex, sender = make({"t.who": who}, log, queue=FakeQueue(namespace="tenant"), steps=steps)
    try:
        submit(ex, log, "a", "t.who", payload(), retry_count=1, metadata='{"m":1}')
        submit(ex, log, "b", "t.who", payload(), retry_count=2)
        sender.wait_for(2)
    finally:
        ex.stop()
    a, b = seen["a"], seen["b"]
    assert (a.task_name, a.retry_count, a.queue) == ("t.who", 1, "default")
    assert (a.namespace, a.metadata) == ("tenant", '{"m":1}')
    assert (b.retry_count, b.metadata) == (2, None)
    assert a.steps is steps and b.steps is steps


def test_context_is_set_before_and_cleared_after_every_attempt_that_set_it(log, monkeypatch):
    calls = []
    real_set, real_clear = context._set_context, context._clear_context
    monkeypatch.setattr(context, "_set_context", lambda *a: (calls.append(("set", a[0])), real_set(*a)))
    monkeypatch.setattr(context, "_clear_context", lambda: (calls.append(("clear",)), real_clear()))

    async def boom():
        calls.append(("run", context.current_job().job_id))
        raise ValueError("x")

    ex, sender = make({"t.boom": boom}, log)
    try:
        submit(ex, log, "j", "t.boom", payload())
        sender.wait_for(1)
        # A job whose task is unknown never gets a context, so nothing is cleared for it.
        submit(ex, log, "k", "t.unknown", payload())
        sender.wait_for(2)
        # A payload that cannot be decoded fails after the context was set: it is still cleared.
        submit(ex, log, "m", "t.boom", b"not a pickle")
        sender.wait_for(3)
    finally:
        ex.stop()
    assert calls == [("set", "j"), ("run", "j"), ("clear",), ("set", "m"), ("clear",)]


def test_a_raising_clear_context_does_not_change_the_outcome(log, monkeypatch):
    def broken():
        raise RuntimeError("clear failed")

    monkeypatch.setattr(context, "_clear_context", broken)

    async def ok():
        return 5

    ex, sender = make({"t": ok}, log)
    try:
        submit(ex, log, "j", "t", payload())
        assert cloudpickle.loads(sender.wait_for(1)[0][3]) == 5
    finally:
        ex.stop()


def test_jobs_run_concurrently_each_holding_its_permit_until_reported(log):
    gate = threading.Event()
    started = []

    async def wait_gate(n):
        started.append(n)
        while not gate.is_set():
            await asyncio.sleep(0.005)
        return n

    ex, sender = make({"t": wait_gate}, log)
    try:
        permits = [submit(ex, log, f"j{n}", "t", payload(n)) for n in range(3)]
        deadline = time.monotonic() + WAIT
        while len(started) < 3 and time.monotonic() < deadline:
            time.sleep(0.005)
        assert sorted(started) == [0, 1, 2]  # all three run at once
        assert not any(p.released.is_set() for p in permits)
        gate.set()
        sender.wait_for(3)
        for p in permits:
            assert p.released.wait(WAIT)
            assert p.calls == 1
            # Each permit went back only after its own report.
            assert log.index(("report", p.name)) < log.index(("release", p.name))
    finally:
        ex.stop()


def test_a_full_channel_is_retried_until_the_report_is_taken(log):
    async def one():
        return 1

    ex, sender = make({"t": one}, log, refuse=3)
    try:
        permit = submit(ex, log, "j", "t", payload())
        sender.wait_for(1)
        assert sender.offers == 4
        assert permit.released.wait(WAIT) and permit.calls == 1
    finally:
        ex.stop()


@pytest.mark.parametrize(
    "raised, filters, expected_retry",
    [
        (ValueError("bad"), {}, True),
        (ValueError("bad"), {"t": {"dont_retry_on": [ValueError]}}, False),
        (KeyError("k"), {"t": {"retry_on": [ValueError]}}, False),
        (StepUnavailableError("store gone", should_retry=True), {"t": {"retry_on": [KeyError]}}, True),
    ],
)
def test_failure_is_classified_with_the_queues_retry_filters(log, raised, filters, expected_retry):
    async def fail():
        raise raised

    ex, sender = make({"t": fail}, log, queue=FakeQueue(filters))
    try:
        permit = submit(ex, log, "j", "t", payload(), retry_count=2, max_retries=5)
        (report,) = sender.wait_for(1)
        assert permit.released.wait(WAIT) and permit.calls == 1
    finally:
        ex.stop()
    kind, job_id, task_name, error, retry_count, max_retries, wall, retry = report
    assert (kind, job_id, task_name, retry_count, max_retries) == ("failure", "j", "t", 2, 5)
    assert error.split("\n")[0].endswith(f"{type(raised).__name__}: {raised}")
    assert "Traceback" in error
    assert retry is expected_retry


def test_sleep_signal_reports_slept(log):
    async def nap():
        raise StepSleepSignal(1_800_000_000_000)

    ex, sender = make({"t": nap}, log)
    try:
        submit(ex, log, "j", "t", payload())
        kind, job_id, task_name, wake_at, wall = sender.wait_for(1)[0]
    finally:
        ex.stop()
    assert (kind, job_id, task_name, wake_at) == ("slept", "j", "t", 1_800_000_000_000)


def test_sleep_signal_without_an_int_wake_at_is_a_failure(log):
    async def nap():
        raise StepSleepSignal(1.5)

    ex, sender = make({"t": nap}, log)
    try:
        submit(ex, log, "j", "t", payload())
        assert sender.wait_for(1)[0][0] == "failure"
    finally:
        ex.stop()


def test_task_cancelled_error_reports_cancelled(log):
    async def give_up():
        raise TaskCancelledError("operator")

    ex, sender = make({"t": give_up}, log)
    try:
        submit(ex, log, "j", "t", payload())
        assert sender.wait_for(1)[0][:3] == ("cancelled", "j", "t")
    finally:
        ex.stop()


@pytest.mark.parametrize("kind", ["success", "failure", "cancelled", "slept"])
def test_two_runs_of_one_job_each_report_with_their_own_dispatch_token(log, kind):
    """A job dispatched again while its first run goes on: each report carries the token it was submitted with,
    whatever the order the runs end in and whatever they end with."""
    release_first = threading.Event()

    async def body(which):
        if which == "first":
            while not release_first.is_set():
                await asyncio.sleep(0.005)
        if kind == "failure":
            raise ValueError(which)
        if kind == "cancelled":
            raise TaskCancelledError(which)
        if kind == "slept":
            raise StepSleepSignal(1_800_000_000_000)
        return which

    first, second = ("w-1", 11, 0), ("w-1", 12, 0)
    ex, sender = make({"t": body}, log)
    try:
        submit(ex, log, "j", "t", payload("first"), attempt=first)
        submit(ex, log, "j", "t", payload("second"), attempt=second)
        assert sender.wait_for(1)[0][:2] == (kind, "j")
        release_first.set()
        reports = sender.wait_for(2)
    finally:
        ex.stop()
    assert [r[:2] for r in reports] == [(kind, "j"), (kind, "j")]
    assert sender.attempts == [second, first]


def test_unregistered_task_fails_and_is_retried(log):
    ex, sender = make({}, log)
    try:
        permit = submit(ex, log, "j", "missing", payload())
        report = sender.wait_for(1)[0]
        assert permit.released.wait(WAIT)
    finally:
        ex.stop()
    assert report[0] == "failure"
    assert report[3].startswith("KeyError: \"task 'missing' not registered\"")
    assert report[-1] is True


def test_payload_of_three_items_fails_with_the_shape_error(log):
    async def f(*a):
        return None

    ex, sender = make({"t": f}, log)
    try:
        submit(ex, log, "j", "t", cloudpickle.dumps((1, 2, 3)))
        report = sender.wait_for(1)[0]
    finally:
        ex.stop()
    assert report[3].startswith("ValueError: expected payload to be a 2-tuple (args, kwargs), got 3-tuple")


def test_submit_after_stop_raises_and_gives_the_permit_back(log):
    ex, sender = make({}, log)
    ex.stop()
    permit = FakePermit("late", log)
    with pytest.raises(RuntimeError, match="not running"):
        ex.submit_job("late", "t", b"", 0, 0, "default", permit, None)
    assert permit.calls == 1


def test_submit_before_start_raises():
    ex = AsyncTaskExecutor(FakeSender([]), {}, None, 1, None)
    permit = FakePermit("p", [])
    with pytest.raises(RuntimeError):
        ex.submit_job("j", "t", b"", 0, 0, "default", permit, None)
    assert permit.calls == 1


def test_stop_cancels_running_jobs_without_reporting_and_frees_their_permits(log):
    async def forever():
        await asyncio.sleep(3600)

    ex, sender = make({"t": forever}, log)
    permit = submit(ex, log, "j", "t", payload())
    time.sleep(0.05)
    started = time.monotonic()
    ex.stop()
    assert time.monotonic() - started < WAIT
    assert permit.released.wait(WAIT) and permit.calls == 1
    assert sender.reports == []
    assert not ex._thread.is_alive()
    ex.stop()  # a second stop is harmless


def test_start_twice_is_refused(log):
    ex, _ = make({}, log)
    try:
        with pytest.raises(RuntimeError, match="already started"):
            ex.start()
    finally:
        ex.stop()


def test_a_plain_function_in_the_registry_is_called_too(log):
    def plain(x):
        return x * 2

    ex, sender = make({"t": plain}, log)
    try:
        submit(ex, log, "j", "t", payload(21))
        assert cloudpickle.loads(sender.wait_for(1)[0][3]) == 42
    finally:
        ex.stop()
