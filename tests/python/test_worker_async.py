"""The asyncio executor's start and stop around a run, and the one worker thread a run starts whatever its
`threads` setting."""

import collections
import logging
import os
import threading
import time

import pytest

from durability_helpers import wait_for
import tarvon._tarvon as native
from tarvon import context
from tarvon._tarvon import VeZadad
from tarvon.async_support import executor as executor_module


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "a.db")


class FakeExecutor:
    made = []

    def __init__(self, *args):
        self.args = args
        self.calls = []
        FakeExecutor.made.append(self)

    def start(self):
        self.calls.append("start")

    def submit_job(self, *args):
        self.calls.append("submit_job")

    def stop(self):
        self.calls.append("stop")


class FailingStop(FakeExecutor):
    def stop(self):
        self.calls.append("stop")
        raise OSError("loop already closed")


class FailingStart(FakeExecutor):
    def start(self):
        raise RuntimeError("no event loop for you")


def run_briefly(engine, seconds=0.3, **kwargs):
    engine.begin_run()
    t = threading.Thread(target=engine.run_worker, args=({}, []), kwargs=kwargs)
    t.start()
    time.sleep(seconds)
    engine.request_shutdown()
    t.join(60)
    engine.end_run()
    assert not t.is_alive()


def test_the_executor_gets_its_five_arguments_and_is_started_then_stopped(db, monkeypatch):
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", FakeExecutor)
    FakeExecutor.made.clear()
    engine = VeZadad(db, workers=1)
    run_briefly(engine, async_concurrency=0)
    (made,) = FakeExecutor.made
    sender, registry, queue_ref, permits, steps = made.args
    assert type(sender).__name__ == "PyResultSender"
    assert registry == {} and queue_ref is None and permits == 1
    assert made.calls == ["start", "stop"]


def test_a_failing_stop_is_logged_and_the_teardown_goes_on(db, monkeypatch, caplog):
    native._init_native_logging()
    caplog.set_level(logging.WARNING, logger="_tarvon.py_queue.worker")
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", FailingStop)
    engine = VeZadad(db, workers=1)
    run_briefly(engine, worker_id="w")
    messages = [r.getMessage() for r in caplog.records if r.name == "_tarvon.py_queue.worker"]
    assert "[tarvon] async executor stop failed: OSError: loop already closed" in messages
    assert engine.list_workers() == []


def test_a_failing_start_ends_the_call_with_its_exception(db, monkeypatch):
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", FailingStart)
    engine = VeZadad(db, workers=1)
    with pytest.raises(RuntimeError, match="no event loop for you"):
        engine.run_worker({}, [], worker_id="w")
    # The entry stays until the reaper removes it.
    assert [w["worker_id"] for w in engine.list_workers()] == ["w"]


def os_threads():
    """The process's threads by name. The SQLite store's WAL checkpoint thread starts at the first commit that asks
    for a checkpoint, whenever that is; it is no worker thread, so it is left out."""
    names = collections.Counter()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # the thread ended meanwhile
        if name != "tarvon-ckpoint":
            names[name] += 1
    return names


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_threads_is_recorded_only(db, monkeypatch):
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", FakeExecutor)
    counts = {}
    # The first run is counted again by the second: it may start threads that live on for the process (the log
    # bridge's, say), which would count for threads=1 alone.
    for threads in (1, 1, 8):
        engine = VeZadad(db, workers=2)
        before = os_threads()
        engine.begin_run()
        t = threading.Thread(target=engine.run_worker, args=({}, []), kwargs={"threads": threads})
        t.start()
        assert wait_for(lambda: [w["threads"] for w in engine.list_workers()] == [threads], 30)
        time.sleep(0.3)  # the run's own threads start
        counts[threads] = os_threads() - before
        engine.request_shutdown()
        t.join(60)
        engine.end_run()
    # Eight worker threads would be seven more than one. On a busy machine a helper thread of a run (a wake
    # listener's, say) may start a moment later in one run than in the other: one thread more is not a worker's.
    extra = sum(counts[8].values()) - sum(counts[1].values())
    assert extra <= 1, (counts[1], counts[8])
