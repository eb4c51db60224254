"""Retention runs beside dispatch, on every store: a worker whose retention pass is under way (held inside a purge by
the test) still claims and runs jobs, its stop is not held up by the pass, and a pass that stops at its cap goes on
by itself soon after, pass after pass, until the backlog is gone, without waiting for the next retention tick; the
last of them, which deleted rows under its caps, is followed by one more."""

import ctypes
import logging

import cloudpickle
import pytest
from worker_jobs import WorkerThread, wait_until

import native_testing

pytestmark = [pytest.mark.usefixtures("no_queue_ref")]

# Every retention window one second long (the knob takes whole seconds).
WINDOWS = dict.fromkeys(("archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"), 1)
# Rows one purge batch deletes; with the cap at one batch, a pass deletes at most this many per kind.
BATCH_ROWS = 500
DEFAULT_CAP = 200
DEFAULT_PAUSE_MS = 1000
DEFAULT_FOLLOW_UP_MS = 10_000
# Both runs of a test under one id: whichever holds the retention lock, the other is the same holder.
WORKER_ID = "upkeep-test"


@pytest.fixture
def knobs():
    """The test module with the purge and upkeep knobs typed; every knob back at its default afterwards."""
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_purge_batch_cap.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_retention_catch_up_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_retention_follow_up_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_purge_hold.argtypes = [ctypes.c_int32]
    lib.tarvon_testing_purge_hold_waiters.restype = ctypes.c_int64
    lib.tarvon_testing_requested_retention_passes.restype = ctypes.c_uint64
    lib.tarvon_testing_catch_up_retention_passes.restype = ctypes.c_uint64
    lib.tarvon_testing_follow_up_retention_passes.restype = ctypes.c_uint64
    yield lib
    lib.tarvon_testing_set_purge_hold(0)
    lib.tarvon_testing_set_purge_batch_cap(DEFAULT_CAP)
    lib.tarvon_testing_set_retention_catch_up_pause_ms(DEFAULT_PAUSE_MS)
    lib.tarvon_testing_set_retention_follow_up_pause_ms(DEFAULT_FOLLOW_UP_MS)


def passes(lib):
    """(requested, catch-up, follow-up) passes of this process so far."""
    return (lib.tarvon_testing_requested_retention_passes(), lib.tarvon_testing_catch_up_retention_passes(),
            lib.tarvon_testing_follow_up_retention_passes())


def run_jobs(store, q, ran, count):
    """Enqueues `count` jobs of task "noop" and runs them with a worker of `q`, which then stops."""
    payload = cloudpickle.dumps(((), {}))
    q.engine.enqueue_batch(["noop"] * count, [payload] * count)
    worker = WorkerThread(q.run_worker, worker_id=WORKER_ID, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: len(ran) >= count, timeout=120), f"{len(ran)} of {count} jobs ran"
    finally:
        worker.stop(q.engine)


def noop_queue(store, **options):
    q = store.queue(workers=4, **options)
    ran = []

    @q.task(name="noop")
    def noop():
        ran.append(1)

    return q, ran


def test_a_capped_pass_goes_on_by_itself_until_the_backlog_is_gone(store, knobs, caplog):
    # 1,600 finished jobs (and their records), kept by the default windows of the first worker.
    first, ran = noop_queue(store)
    run_jobs(store, first, ran, 1600)
    assert store.count("archived_jobs") == 1600
    knobs.tarvon_testing_set_purge_batch_cap(1)
    knobs.tarvon_testing_set_retention_catch_up_pause_ms(20)
    knobs.tarvon_testing_set_retention_follow_up_pause_ms(20)
    before = passes(knobs)

    def since():
        return [after - b for after, b in zip(passes(knobs), before)]

    # Windows of one second, a pass every 30 ticks: the first comes after a few seconds, and each pass may delete
    # at most 500 rows of a kind, so the backlog takes four passes at least.
    q, _ = noop_queue(store, retention=WINDOWS, scheduler_cleanup_interval=30)
    caplog.set_level(logging.WARNING, logger="tarvon_core.storage.sql_common.purge")
    worker = WorkerThread(q.run_worker, worker_id=WORKER_ID, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: store.count("archived_jobs") == 0, timeout=120), store.count("archived_jobs")
        # The pass that deleted the last 100 rows, under its caps, is followed by one more.
        assert wait_until(lambda: since()[2] >= 1, timeout=60), since()
    finally:
        worker.stop(q.engine)
    requested, catch_up, _ = since()
    # Each of the three passes that stopped at the cap went on with a pass of its own.
    assert catch_up >= 3, (requested, catch_up)
    assert requested >= 1
    caps = [r.getMessage() for r in caplog.records if r.getMessage().startswith("purge sweep stopped")]
    assert caps, "no cap warning"
    assert all(m.startswith(f"purge sweep stopped at the 1-batch cap after {BATCH_ROWS} rows; the backlog resumes "
                            "in the next retention pass, after a rest as long as this one's batches took (at least 20ms)")
               for m in caps), caps


def test_jobs_run_while_a_retention_pass_is_under_way(store, knobs):
    knobs.tarvon_testing_set_purge_hold(1)
    q, ran = noop_queue(store, retention=WINDOWS, scheduler_cleanup_interval=1)
    worker = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        # The worker's first retention pass waits inside its first purge.
        assert wait_until(lambda: knobs.tarvon_testing_purge_hold_waiters() >= 1, timeout=60)
        payload = cloudpickle.dumps(((), {}))
        q.engine.enqueue_batch(["noop"] * 50, [payload] * 50)
        assert wait_until(lambda: len(ran) == 50, timeout=60), f"{len(ran)} of 50 jobs ran during the pass"
        assert knobs.tarvon_testing_purge_hold_waiters() >= 1
        # Let go, the pass and the next ones purge the jobs once their window has passed.
        knobs.tarvon_testing_set_purge_hold(0)
        assert wait_until(lambda: store.count("archived_jobs") == 0, timeout=60), store.count("archived_jobs")
    finally:
        knobs.tarvon_testing_set_purge_hold(0)
        worker.stop(q.engine)


def test_a_stop_ends_a_retention_pass_under_way(store, knobs):
    knobs.tarvon_testing_set_purge_hold(1)
    q, _ = noop_queue(store, retention=WINDOWS, scheduler_cleanup_interval=1)
    worker = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: knobs.tarvon_testing_purge_hold_waiters() >= 1, timeout=60)
    finally:
        # The hold stays: the stop itself must end the pass.
        worker.stop(q.engine, timeout=30)
    assert knobs.tarvon_testing_purge_hold_waiters() == 0
