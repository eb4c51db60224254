"""Queue.run_worker around the native worker loop: run bookkeeping, the reaper thread and offline events."""

import logging
import re
import threading
import uuid

import pytest

from tarvon import Queue, context, queue as queue_module
from tarvon.events import EventType


class FakeEngine:
    """Stands in for `VeZadad`'s worker methods; its run_worker waits for a few reaps."""

    def __init__(self, reaps_before_return=3, reap_answers=(), fail_run=None):
        self.calls = []
        self.answers = list(reap_answers)
        self.reaps = 0
        self.enough = threading.Event()
        self.wanted = reaps_before_return
        self.fail_run = fail_run
        # (thread name, marked) for each _run_thread call, in order.
        self.marks = []

    def list_periodic(self):
        return []

    def begin_run(self):
        self.calls.append("begin_run")

    def end_run(self):
        self.calls.append("end_run")

    def run_worker(self, task_registry, task_configs, queues=None, **options):
        self.calls.append(("run_worker", task_registry, task_configs, queues, options))
        self.queue_ref_during_run = context._queue_ref
        if self.fail_run:
            raise self.fail_run
        assert self.enough.wait(60.0), "no reaps arrived"

    def _run_thread(self, own):
        self.marks.append((threading.current_thread().name, own))

    def _reap_dead_workers(self, worker_id):
        self.reaps += 1
        self.calls.append(("reap", worker_id, threading.current_thread().name))
        answer = self.answers.pop(0) if self.answers else []
        if self.reaps >= self.wanted:
            self.enough.set()
        if isinstance(answer, Exception):
            raise answer
        return answer


@pytest.fixture(autouse=True)
def fast_reaps(monkeypatch):
    monkeypatch.setattr(queue_module, "REAP_INTERVAL", 0.01)
    monkeypatch.setattr(context, "_queue_ref", None)


def test_run_is_bracketed_and_gets_the_registry_dict_and_reaps():
    engine = FakeEngine()
    q = Queue(engine=engine)
    q.task(name="t")(lambda: None)
    other = Queue(engine=FakeEngine())  # built later, so it holds the reference until the run starts
    assert context._queue_ref is other

    q.run_worker(["a", "b"], worker_id="w-1", threads=2, pool="prefork")

    assert engine.calls[0] == "begin_run"
    assert engine.calls[-1] == "end_run"
    # The reaper thread starts before the native run, so a reap may come first.
    _, registry, configs, queues, options = next(c for c in engine.calls if c[0] == "run_worker")
    assert type(registry) is dict and registry is q._tasks
    assert configs == [] and queues == ["a", "b"]
    assert options == {"worker_id": "w-1", "threads": 2, "pool": "prefork"}
    assert engine.queue_ref_during_run is q
    reaps = [c for c in engine.calls if isinstance(c, tuple) and c[0] == "reap"]
    assert len(reaps) >= 3 and all(r == ("reap", "w-1", "tarvon-reaper") for r in reaps)
    # No reap after the run has ended.
    assert engine.calls.index("end_run") > engine.calls.index(reaps[-1])
    # The running thread and the reaper are the run's own for as long as they serve it, and no other thread is.
    me = threading.current_thread().name
    assert [m for m in engine.marks if m[0] == me] == [(me, True), (me, False)]
    assert [m for m in engine.marks if m[0] == "tarvon-reaper"] == [("tarvon-reaper", True), ("tarvon-reaper", False)]
    assert {m[0] for m in engine.marks} == {me, "tarvon-reaper"}


def test_reaped_workers_become_offline_events_and_failed_reaps_are_logged(caplog):
    answers = [RuntimeError("storage error: gone"), ["dead-1", "dead-2"]]
    engine = FakeEngine(reaps_before_return=3, reap_answers=answers)
    q = Queue(engine=engine)
    got = []
    q.on_event(EventType.WORKER_OFFLINE, lambda et, data: got.append(data))
    with caplog.at_level(logging.WARNING, logger="tarvon"):
        q.run_worker()
    assert got == [{"worker_id": "dead-1"}, {"worker_id": "dead-2"}]
    assert "worker reap failed: RuntimeError: storage error: gone" in caplog.text


def test_end_run_follows_a_failing_run():
    engine = FakeEngine(fail_run=ValueError("invalid on_excess"))
    q = Queue(engine=engine)
    with pytest.raises(ValueError, match="invalid on_excess"):
        q.run_worker()
    assert engine.calls[0] == "begin_run" and engine.calls[-1] == "end_run"


def test_default_worker_id_is_a_fresh_uuid7():
    ids = []
    for _ in range(2):
        engine = FakeEngine()
        Queue(engine=engine).run_worker()
        # The reaper thread starts before the native run, so a reap may come first.
        run = next(c for c in engine.calls if isinstance(c, tuple) and c[0] == "run_worker")
        ids.append(run[4]["worker_id"])
    assert ids[0] != ids[1]
    for text in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", text)
        assert uuid.UUID(text).version == 7
    assert ids[0][:8] <= ids[1][:8]  # time-ordered prefix
