"""Retention after a worker stop, on every store: a stopping worker gives the retention lock up, so that the next
worker's purge starts within its own period instead of after the lock's five minutes."""

import cloudpickle
import pytest
from worker_jobs import WorkerThread, wait_until

pytestmark = [pytest.mark.usefixtures("no_queue_ref")]

# Every retention window one second long (the knob takes whole seconds).
WINDOWS = dict.fromkeys(("archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"), 1)
LOCK = "tarvon:retention"
# A retention pass every 5 ticks: about a second on an idle worker.
PERIOD_TICKS = 5


def noop_queue(store):
    q = store.queue(workers=4, retention=WINDOWS, scheduler_cleanup_interval=PERIOD_TICKS)
    ran = []

    @q.task(name="noop")
    def noop():
        ran.append(1)

    return q, ran


def owner(q):
    info = q.get_lock_info(LOCK)
    return info["owner_id"] if info else None


@pytest.mark.long_running
def test_a_purge_after_a_worker_stop_starts_within_its_period(store):
    first, _ = noop_queue(store)
    worker = WorkerThread(first.run_worker, worker_id="first", drain_timeout_secs=5)
    try:
        # Its first pass elects it.
        assert wait_until(lambda: owner(first) == "first", timeout=60), owner(first)
    finally:
        worker.stop(first.engine)
    # Stopped, it holds the lock no longer.
    assert owner(first) is None

    # The next worker, under another id, is elected by its own first pass and purges what it ran, well within the
    # five minutes the lock would have lasted.
    second, ran = noop_queue(store)
    payload = cloudpickle.dumps(((), {}))
    second.engine.enqueue_batch(["noop"] * 300, [payload] * 300)
    worker = WorkerThread(second.run_worker, worker_id="second", drain_timeout_secs=5)
    try:
        assert wait_until(lambda: len(ran) == 300, timeout=60), f"{len(ran)} of 300 jobs ran"
        assert wait_until(lambda: store.count("archived_jobs") == 0, timeout=60), store.count("archived_jobs")
        assert owner(second) == "second"
    finally:
        worker.stop(second.engine)
