"""The dispatch loop: ordinary jobs on blocking threads under their permits, coroutine jobs to the asyncio
executor with a PyJobPermit, the stop flag, and the end of the loop."""

import asyncio
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

import tarvon._tarvon as native
from tarvon.queue import Queue
from test_inprocess_hooks import (  # noqa: F401  (no_queue_ref: autouse)
    join_dispatch,
    job,
    no_queue_ref,
    payload,
    recv_outcomes,
    results_channel,
    results_size,
    start_async_executor,
    start_dispatch,
)

# A guard against a hang only, far beyond a loaded host's time.
WAIT = 60.0


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class RecordingExecutor:
    """Stands in for AsyncTaskExecutor: records submit_job calls; keeps or releases the permit."""

    def __init__(self, release=True, error=None):
        self.calls = []
        self.release = release
        self.error = error

    def submit_job(self, *args):
        if self.error is not None:
            self.calls.append(args[0])  # the permit object is left to Python's collection
            raise type(self.error)(*self.error.args)  # a fresh one: a kept traceback would keep the permit
        self.calls.append(args)
        if self.release:
            args[6].release()


def coroutine_marked(fn):
    fn._tarvon_is_async = True
    return fn


def by_job(outcomes):
    return {o[1]: o for o in outcomes}


def test_ordinary_jobs_all_report_before_the_loop_ends():
    ch = results_channel(16)
    registry = {"t.add": lambda a, b: a + b}
    jobs = [job("t.add", payload((i, 1)), job_id=f"j{i}") for i in range(5)]
    join_dispatch(start_dispatch(ch, registry, jobs, blocking_limit=2))
    assert results_size(ch) == 5
    got = by_job(recv_outcomes(ch, 5, 1000))
    assert {k: cloudpickle.loads(v[3]) for k, v in got.items()} == {f"j{i}": i + 1 for i in range(5)}


def test_third_ordinary_job_and_the_coroutine_behind_it_wait_for_a_blocking_permit():
    started = []
    gates = {name: threading.Event() for name in "abc"}

    def blocking(name):
        started.append(name)
        assert gates[name].wait(WAIT)
        return name

    registry = {"t.block": blocking, "t.co": coroutine_marked(lambda: None)}
    executor = RecordingExecutor()
    jobs = [job("t.block", payload((n,)), job_id=n) for n in "abc"] + [job("t.co", job_id="d")]
    ch = results_channel(16)
    run = start_dispatch(ch, registry, jobs, blocking_limit=2, async_executor=executor)
    try:
        assert wait_until(lambda: len(started) == 2)
        time.sleep(0.2)
        assert sorted(started) == ["a", "b"] and executor.calls == []
        assert results_size(ch) == 0
        first = started[0]
        gates[first].set()
        (done,) = recv_outcomes(ch, 1, 2000)
        assert done[:2] == ("success", first)
        assert wait_until(lambda: len(started) == 3 and len(executor.calls) == 1)
        assert started[2] == "c"
    finally:
        for g in gates.values():
            g.set()
        join_dispatch(run)
    assert sorted(o[1] for o in recv_outcomes(ch, 2, 2000)) == sorted(set("abc") - {first})


def test_coroutine_job_is_submitted_with_nine_positional_arguments():
    executor = RecordingExecutor()
    ch = results_channel(4)
    data = payload((1,), {"x": 2})
    jobs = [job("t.co", data, job_id="c1", retry_count=2, max_retries=9, queue="q", metadata='{"m":1}')]
    join_dispatch(start_dispatch(ch, {"t.co": coroutine_marked(lambda: None)}, jobs, async_executor=executor))
    ((job_id, task_name, payload_bytes, retry_count, max_retries, queue, permit, metadata, attempt),) = executor.calls
    assert (job_id, task_name, payload_bytes, retry_count, max_retries, queue, metadata) == (
        "c1", "t.co", data, 2, 9, "q", '{"m":1}'
    )
    # The dispatch's token (owner, epoch, attempt): these jobs came with no claim.
    assert attempt == ("", None, 2)
    assert type(payload_bytes) is bytes
    assert type(permit) is native.PyJobPermit
    assert results_size(ch) == 0  # the loop itself reports nothing for a submitted job


def test_coroutine_job_without_metadata_passes_none():
    executor = RecordingExecutor()
    join_dispatch(start_dispatch(results_channel(4), {"t": coroutine_marked(lambda: None)}, [job("t")],
                                 async_executor=executor))
    assert executor.calls[0][7] is None


@pytest.mark.parametrize("flag", [1, "yes", None])
def test_only_the_bool_true_marks_a_coroutine_job(flag):
    def fn():
        return "ran"

    fn._tarvon_is_async = flag
    executor = RecordingExecutor()
    ch = results_channel(4)
    join_dispatch(start_dispatch(ch, {"t": fn}, [job("t")], async_executor=executor))
    assert executor.calls == []
    (out,) = recv_outcomes(ch, 1, 1000)
    assert out[0] == "success" and cloudpickle.loads(out[3]) == "ran"


class RaisingAttr:
    @property
    def _tarvon_is_async(self):
        raise RuntimeError("no flag")

    def __call__(self):
        return "ran"


def test_an_error_reading_the_flag_makes_an_ordinary_job():
    ch = results_channel(4)
    executor = RecordingExecutor()
    join_dispatch(start_dispatch(ch, {"t": RaisingAttr()}, [job("t")], async_executor=executor))
    assert executor.calls == [] and recv_outcomes(ch, 1, 1000)[0][0] == "success"


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_main_module_name_of_a_coroutine_task_runs_as_an_ordinary_job_and_fails():
    async def f():
        return 1

    ch = results_channel(4)
    executor = RecordingExecutor()
    join_dispatch(start_dispatch(ch, {"tasks.f": coroutine_marked(f)}, [job("__main__.f")], async_executor=executor))
    assert executor.calls == []
    (out,) = recv_outcomes(ch, 1, 1000)
    assert out[0] == "failure" and "coroutine" in out[3]


def test_unregistered_task_runs_as_an_ordinary_job_and_fails():
    ch = results_channel(4)
    join_dispatch(start_dispatch(ch, {}, [job("t.missing")], async_executor=RecordingExecutor()))
    (out,) = recv_outcomes(ch, 1, 1000)
    assert out[0] == "failure" and "not registered" in out[3] and out[7] is True


@pytest.mark.parametrize("concurrency", [1, 0, -5])
def test_coroutine_jobs_wait_for_a_free_async_permit(concurrency):
    executor = RecordingExecutor(release=False)
    ch = results_channel(4)
    jobs = [job("t", job_id=f"c{i}") for i in range(3)]
    run = start_dispatch(ch, {"t": coroutine_marked(lambda: None)}, jobs, async_concurrency=concurrency,
                         async_executor=executor)
    try:
        assert wait_until(lambda: len(executor.calls) == 1)
        time.sleep(0.2)
        assert len(executor.calls) == 1  # one permit, still held
        executor.calls[0][6].release()
        assert wait_until(lambda: len(executor.calls) == 2)
        executor.calls[1][6].release()
        executor.calls[1][6].release()  # a second release frees nothing more
        assert wait_until(lambda: len(executor.calls) == 3)
    finally:
        executor.release = True
        for call in executor.calls:
            call[6].release()
        join_dispatch(run)


def test_submit_failure_becomes_a_retryable_failure_and_frees_the_permit():
    executor = RecordingExecutor(release=False, error=ValueError("boom"))
    ch = results_channel(4)
    jobs = [job("t.co", job_id="c1", retry_count=1, max_retries=4), job("t.co", job_id="c2")]
    # One permit: the second submission only happens when the first permit went back with its object.
    join_dispatch(start_dispatch(ch, {"t.co": coroutine_marked(lambda: None)}, jobs, async_concurrency=1,
                                 async_executor=executor))
    first, second = recv_outcomes(ch, 2, 1000)
    assert executor.calls == ["c1", "c2"]
    assert first == ("failure", "c1", "t.co", "async submit error: ValueError: boom", 1, 4, 0, True, False)
    assert second[1] == "c2" and second[3] == "async submit error: ValueError: boom"


def test_missing_async_executor_is_a_submit_failure():
    ch = results_channel(4)
    join_dispatch(start_dispatch(ch, {"t": coroutine_marked(lambda: None)}, [job("t")], async_executor=None))
    (out,) = recv_outcomes(ch, 1, 1000)
    assert out[0] == "failure" and out[3].startswith("async submit error: AttributeError: ")


def test_job_after_begin_stop_is_neither_run_nor_reported():
    ran = []
    ch = results_channel(4)
    run = start_dispatch(ch, {"t": lambda: ran.append(1)}, [job("t"), job("t", job_id="j2")], stop_first=True)
    join_dispatch(run)
    assert ran == [] and results_size(ch) == 0


def test_loop_ends_on_a_closed_empty_job_channel():
    ch = results_channel(1)
    join_dispatch(start_dispatch(ch, {}, []))
    assert results_size(ch) == 0


def test_submit_failure_is_logged():
    code = textwrap.dedent(
        """
        import logging, sys
        sys.path.insert(0, {path!r})
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
        import tarvon._tarvon as native
        native._init_native_logging()
        from test_inprocess_hooks import job, join_dispatch, recv_outcomes, results_channel, start_dispatch

        class Failing:
            def submit_job(self, *args):
                raise ValueError("boom")

        def fn():
            pass
        fn._tarvon_is_async = True
        ch = results_channel(2)
        join_dispatch(start_dispatch(ch, {{"t.co": fn}}, [job("t.co", job_id="J")], async_executor=Failing()))
        recv_outcomes(ch, 1, 1000)
        """
    ).format(path=str(__import__("pathlib").Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert (
        "_tarvon.native_async.pool|ERROR|[tarvon] Failed to submit async task t.co [J]: ValueError: boom"
        in out.stdout.splitlines()
    )


# -- coroutine tasks through the package's AsyncTaskExecutor ---------------------------------------------------


@pytest.fixture
def queue():
    return Queue(engine=object())


def test_coroutine_tasks_run_through_the_async_executor(queue):
    @queue.task(name="t.add")
    async def add(a, b=0):
        await asyncio.sleep(0)
        return a + b

    @queue.task(name="t.plain")
    def plain(x):
        return x * 2

    ch = results_channel(8)
    ex = start_async_executor(ch, queue._tasks, 4, None)
    try:
        jobs = [job("t.add", payload((1,), {"b": 2}), job_id="a1"), job("t.plain", payload((5,)), job_id="p1")]
        join_dispatch(start_dispatch(ch, queue._tasks, jobs, async_executor=ex))
        got = by_job(recv_outcomes(ch, 2, 2000))
    finally:
        ex.stop()
    assert got["a1"][:3] == ("success", "a1", "t.add") and cloudpickle.loads(got["a1"][3]) == 3
    assert got["p1"][:3] == ("success", "p1", "t.plain") and cloudpickle.loads(got["p1"][3]) == 10


def test_async_executor_gets_its_five_arguments(queue):
    ch = results_channel(2)
    steps = object()
    ex = start_async_executor(ch, queue._tasks, 0, steps)
    try:
        assert type(ex._sender) is native.PyResultSender
        assert ex._registry is queue._tasks and ex._queue is queue and ex._steps is steps
        assert ex.permits == 1
        assert ex._thread is not None  # started
    finally:
        ex.stop()


def test_coroutine_tasks_are_held_to_their_permits(queue):
    gate = threading.Event()
    running = []
    peak = []

    @queue.task(name="t.wait")
    async def wait(n):
        running.append(n)
        peak.append(len(running))
        while not gate.is_set():
            await asyncio.sleep(0.005)
        running.remove(n)
        return n

    ch = results_channel(16)
    ex = start_async_executor(ch, queue._tasks, 2, None)
    run = start_dispatch(ch, queue._tasks, [job("t.wait", payload((i,)), job_id=f"w{i}") for i in range(5)],
                         async_concurrency=2, async_executor=ex)
    try:
        assert wait_until(lambda: len(running) == 2)
        time.sleep(0.2)
        assert len(running) == 2
        gate.set()
        join_dispatch(run)
        got = by_job(recv_outcomes(ch, 5, 3000))
    finally:
        gate.set()
        join_dispatch(run)
        ex.stop()
    assert sorted(got) == [f"w{i}" for i in range(5)]
    assert max(peak) <= 2


def test_coroutine_failure_is_classified_by_the_async_executor(queue):
    @queue.task(name="t.fail", dont_retry_on=[KeyError])
    async def fail():
        raise KeyError("k")

    ch = results_channel(4)
    ex = start_async_executor(ch, queue._tasks, 1, None)
    try:
        join_dispatch(start_dispatch(ch, queue._tasks, [job("t.fail", max_retries=3)], async_executor=ex))
        (out,) = recv_outcomes(ch, 1, 2000)
    finally:
        ex.stop()
    assert out[0] == "failure" and out[3].startswith("KeyError: 'k'") and out[7] is False


def test_missing_async_executor_module_fails_the_start(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvon.async_support.executor", None)
    with pytest.raises(ImportError):
        start_async_executor(results_channel(1), {}, 1, None)
