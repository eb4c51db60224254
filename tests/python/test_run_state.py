"""The run state a queue object's worker runs share (begin_run, end_run, request_shutdown, drain requests), and the
registry calls of a running worker (worker_heartbeat, set_worker_status)."""

import ctypes
import logging
import sqlite3
import threading
import time

import pytest

import native_testing
import tarvon.queue
import tarvon._tarvon as native
from tarvon._tarvon import VeZadad
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures


@pytest.fixture
def engine(db):
    return VeZadad(db, workers=1)


def now_ms():
    return time.time_ns() // 1_000_000


def add_worker(db, worker_id, heartbeat=None, status="active"):
    heartbeat = now_ms() if heartbeat is None else heartbeat
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO workers (worker_id, last_heartbeat, queues, status, threads, started_at) "
                  "VALUES (?, ?, 'default', ?, 1, ?)", (worker_id, heartbeat, status, heartbeat))


def worker_row(db, worker_id):
    with sqlite3.connect(db) as c:
        c.row_factory = sqlite3.Row
        r = c.execute("SELECT * FROM workers WHERE worker_id = ?", (worker_id,)).fetchone()
    return dict(r) if r else None


# Far beyond what a run takes to see a request and end on a loaded host.
ENDS = 60.0


class Run:
    def __init__(self, engine, worker_id="w"):
        self.thread = threading.Thread(target=engine.run_worker, args=({}, []), kwargs={"worker_id": worker_id},
                                       daemon=True)
        self.started = time.monotonic()
        self.thread.start()

    def ended_within(self, seconds):
        """Whether the run ended within `seconds`: ENDS where it must end (a guard against a hang only), a short
        time where it must not."""
        self.thread.join(seconds)
        return not self.thread.is_alive()


def test_a_shutdown_requested_before_any_run_stops_the_next_run_at_once(engine):
    engine.request_shutdown()
    engine.begin_run()
    assert Run(engine).ended_within(ENDS)
    engine.end_run()
    # The last end_run cleared the request: the next run keeps running until asked.
    engine.begin_run()
    third = Run(engine)
    assert not third.ended_within(0.4)
    engine.request_shutdown()
    assert third.ended_within(ENDS)
    engine.end_run()


def test_the_request_holds_until_the_last_live_run_has_ended(engine):
    engine.begin_run()
    engine.begin_run()
    first, second = Run(engine, "w1"), Run(engine, "w2")
    time.sleep(0.2)
    engine.request_shutdown()
    assert first.ended_within(ENDS) and second.ended_within(ENDS)
    engine.end_run()
    # One run is still live: a run started now still sees the request.
    late = Run(engine, "w3")
    assert late.ended_within(ENDS)
    engine.end_run()
    again = Run(engine, "w4")
    engine.begin_run()
    assert not again.ended_within(0.4)
    engine.request_shutdown()
    assert again.ended_within(ENDS)
    engine.end_run()


def test_end_run_more_often_than_begin_run_does_not_underflow(engine):
    engine.end_run()
    engine.end_run()
    engine.request_shutdown()
    engine.end_run()  # none live: clears the request
    engine.begin_run()
    run = Run(engine)
    assert not run.ended_within(0.4)
    engine.request_shutdown()
    assert run.ended_within(ENDS)
    engine.end_run()


def test_a_run_of_the_engine_alone_stopped_by_a_request_leaves_later_runs_running_jobs(store):
    # engine.run_worker with no Queue.run_worker around it counts itself among the live runs: the request that
    # stopped it, the last live run, is cleared as it ends, so that the next call, of the engine alone or of the
    # package, runs jobs until it is asked to stop in its turn.
    q = store.queue(workers=1)
    engine = q.engine
    ran = []

    @q.task(name="mark")
    def mark(i):
        ran.append(i)

    def engine_run(worker_id):
        return threading.Thread(target=engine.run_worker, args=(q._tasks, [], None), kwargs={"worker_id": worker_id},
                                daemon=True)

    runs = [engine_run("w1"), engine_run("w2"), threading.Thread(target=q.run_worker, kwargs={"worker_id": "w3"},
                                                                 daemon=True)]
    for n, run in enumerate(runs):
        run.start()
        try:
            # Two jobs, the second enqueued once the first has run: a run that stops at its first pass may still
            # have claimed a job that was waiting as it began, never one that came after that.
            for job in (2 * n, 2 * n + 1):
                q.enqueue("mark", args=(job,))
                assert wait_until(lambda: job in ran, timeout=ENDS), (job, ran)
            assert run.is_alive()
        finally:
            engine.request_shutdown()
            run.join(ENDS)
        assert not run.is_alive()
    assert ran == list(range(2 * len(runs)))


def test_a_heartbeat_that_reads_draining_stops_only_that_worker_and_logs_once(engine, db, caplog):
    native._init_native_logging()
    caplog.set_level(logging.INFO, logger="_tarvon.py_queue.worker")
    add_worker(db, "w-drain", status="draining")
    assert engine.worker_heartbeat("w-drain") == []
    assert engine.worker_heartbeat("w-drain") == []
    engine.begin_run()
    engine.begin_run()
    other = Run(engine, "w-other")
    drained = Run(engine, "w-drain")  # re-registers as active, but its drain request is already held
    assert drained.ended_within(ENDS)
    assert not other.ended_within(0.3)
    engine.end_run()
    assert not other.ended_within(0.2)
    engine.request_shutdown()
    assert other.ended_within(ENDS)
    engine.end_run()
    messages = [r.getMessage() for r in caplog.records if r.name == "_tarvon.py_queue.worker"]
    assert messages.count("[tarvon] drain requested: finishing running tasks, then stopping") == 1


def test_a_heartbeat_refreshes_the_entry_and_stores_the_resource_health(engine, db):
    add_worker(db, "w", heartbeat=now_ms() - 10_000)
    engine.worker_heartbeat("w", '{"gpu": "ok"}')
    row = worker_row(db, "w")
    assert row["resource_health"] == '{"gpu": "ok"}'
    assert row["last_heartbeat"] > now_ms() - 5_000


@pytest.fixture
def short_window():
    """The liveness window shortened to WINDOW seconds for the test (30 s otherwise)."""
    testing = native_testing.load()
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(int(WINDOW * 1000)))
    yield
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(30_000))


WINDOW = 0.5


def test_the_elected_reaper_removes_workers_whose_heartbeat_stood_still_and_reports_them_once(engine, db,
                                                                                              short_window):
    # The stored values are never read against this process's clock: one far ahead dies as one far behind does,
    # once the reaper has seen it unchanged for the window.
    add_worker(db, "dead", heartbeat=now_ms() - 60_000)
    add_worker(db, "dead-ahead", heartbeat=now_ms() + 3_600_000)
    add_worker(db, "alive")
    assert engine.worker_heartbeat("alive") == []
    time.sleep(WINDOW)
    assert sorted(engine.worker_heartbeat("alive")) == ["dead", "dead-ahead"]
    assert worker_row(db, "dead") is None
    add_worker(db, "dead-too", heartbeat=now_ms() - 60_000)
    # Another worker is not elected while "alive" holds the reaper lock.
    add_worker(db, "second")
    assert engine.worker_heartbeat("second") == []
    assert engine.worker_heartbeat("alive") == []
    time.sleep(WINDOW)
    assert engine.worker_heartbeat("second") == []
    assert worker_row(db, "dead-too") is not None
    assert engine.worker_heartbeat("alive") == ["dead-too"]


def test_a_reap_alone_removes_the_dead_and_leaves_the_reapers_own_entry_as_it_was(engine, db, short_window):
    add_worker(db, "dead", heartbeat=now_ms() - 60_000)
    add_worker(db, "reaper", heartbeat=now_ms() - 10_000)
    with sqlite3.connect(db) as c:
        c.execute("UPDATE workers SET resource_health = '{\"gpu\": \"ok\"}' WHERE worker_id = 'reaper'")
    before = worker_row(db, "reaper")
    assert engine._reap_dead_workers("reaper") == []
    time.sleep(WINDOW)
    assert engine._reap_dead_workers("reaper") == ["dead"]
    assert worker_row(db, "dead") is None
    assert worker_row(db, "reaper") == before


def test_set_worker_status_writes_active_or_draining(engine, db):
    add_worker(db, "w")
    engine.set_worker_status("w", "draining")
    assert worker_row(db, "w")["status"] == "draining"
    engine.set_worker_status(worker_id="w", status="active")
    assert worker_row(db, "w")["status"] == "active"


@pytest.mark.parametrize("status", ["Draining", "stopped", ""])
def test_an_unknown_status_is_refused_and_nothing_is_written(engine, db, status):
    add_worker(db, "w", status="draining")
    with pytest.raises(ValueError) as info:
        engine.set_worker_status("w", status)
    assert str(info.value) == f"unknown worker status '{status}' (expected 'active' or 'draining')"
    assert worker_row(db, "w")["status"] == "draining"


def test_docstrings():
    assert VeZadad.begin_run.__doc__ == "Register a `run_worker` call as live."
    assert VeZadad.end_run.__doc__ == "Retire a `run_worker` call, clearing the request once the last one ends."
    assert VeZadad.request_shutdown.__doc__ == "Signal the worker to shut down gracefully."
    assert VeZadad.worker_heartbeat.__doc__.startswith(
        "Update the heartbeat for a running worker. Called from Python every 5s.")
    assert VeZadad.set_worker_status.__doc__.startswith("Update the status of a worker.")


def test_a_run_here_keeps_the_reported_resource_health_on_its_beats_until_the_next_report(store, short_window):
    # The run's own native thread beats for it (every WINDOW / 6 s here); a report through worker_heartbeat is
    # stored at once, those beats carry it, and a report without health clears it. Nothing else reports here: no
    # Python heartbeat loop runs beside a bare engine.
    engine = store.engine(workers=1)

    def entry():
        return next((w for w in engine.list_workers() if w["worker_id"] == "w1"), None)

    def beats_seen(n):
        """Waits until the stored heartbeat has changed `n` times."""
        seen = [entry()["last_heartbeat"]]

        def moved():
            beat = entry()["last_heartbeat"]
            if beat != seen[-1]:
                seen.append(beat)
            return len(seen) > n

        return wait_until(moved, timeout=30)

    engine.begin_run()
    run = Run(engine, "w1")
    try:
        assert wait_until(lambda: entry() is not None, timeout=30)
        assert entry()["resource_health"] is None
        # The run's own first beat comes after it has published its beats here, so a report from then on is
        # stored at once (the entry is written a moment before that).
        assert beats_seen(1)
        assert engine.worker_heartbeat("w1", '{"ok":true}') == []
        assert entry()["resource_health"] == '{"ok":true}'
        assert beats_seen(3)
        assert entry()["resource_health"] == '{"ok":true}'
        engine.worker_heartbeat("w1", '{"ok":false}')
        assert entry()["resource_health"] == '{"ok":false}'
        engine.worker_heartbeat("w1")
        assert entry()["resource_health"] is None
        assert beats_seen(3)
        assert entry()["resource_health"] is None
    finally:
        engine.request_shutdown()
        assert run.ended_within(ENDS)
        engine.end_run()


def test_the_reaper_thread_of_a_run_leaves_the_reported_resource_health_alone(store, short_window, monkeypatch):
    # Queue.run_worker's reaper thread reaps for the run over and over; the health reported through
    # worker_heartbeat stays on the run's entry, carried by its beats, until the next report.
    q = store.queue(workers=1)
    engine = q.engine
    reaps = []

    class CountingReaps:
        def __getattr__(self, name):
            return getattr(engine, name)

        def _reap_dead_workers(self, worker_id):
            reaped = engine._reap_dead_workers(worker_id)
            reaps.append(worker_id)
            return reaped

    monkeypatch.setattr(q, "engine", CountingReaps())
    monkeypatch.setattr(tarvon.queue, "REAP_INTERVAL", WINDOW / 50)

    def entry():
        return next((w for w in engine.list_workers() if w["worker_id"] == "w1"), None)

    run = threading.Thread(target=q.run_worker, kwargs={"worker_id": "w1"}, daemon=True)
    run.start()
    try:
        assert wait_until(lambda: entry() is not None, timeout=30)
        engine.worker_heartbeat("w1", '{"ok":true}')
        beat = entry()["last_heartbeat"]
        reaped = len(reaps)
        # Reaps, and beats after them, carry on.
        assert wait_until(lambda: len(reaps) >= reaped + 5 and entry()["last_heartbeat"] != beat, timeout=30)
        assert set(reaps) == {"w1"}
        assert entry()["resource_health"] == '{"ok":true}'
        engine.worker_heartbeat("w1")
        assert entry()["resource_health"] is None
    finally:
        engine.request_shutdown()
        run.join(60.0)
        assert not run.is_alive()


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
