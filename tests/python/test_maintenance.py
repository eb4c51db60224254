"""A running worker's maintenance on a real SQLite file: as holder of the retention lock it purges expired finished
jobs and dead letters through the store and publishes its windows, and it retries dead letters automatically."""

import ctypes
import json
import sqlite3
import threading
import time

import native_testing
from worker_jobs import rows, wait_until

from tarvon import Queue

WORKER_ID = "w-maintenance"


def now_ms():
    return time.time_ns() // 1_000_000


def seed(db):
    """Finished jobs and dead letters (of a queue the worker does not serve) two minutes and one second old."""
    now = now_ms()
    with sqlite3.connect(db) as c:
        for name, age in (("old", 120_000), ("new", 1_000)):
            c.execute("INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at,"
                      " completed_at) VALUES (?, 't', x'00', 2, ?, ?, ?)", (f"done-{name}", now - age, now - age,
                                                                             now - age))
            c.execute("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count,"
                      " failed_at) VALUES (?, ?, 'elsewhere', 't', x'00', 'boom', 3, ?)",
                      (f"dead-{name}", f"job-{name}", now - age))


def ids(db, table):
    return sorted(r["id"] for r in rows(db, f"SELECT id FROM {table}"))


def test_the_elected_worker_purges_expired_rows_and_retries_dead_letters(tmp_path):
    db = str(tmp_path / "maintenance.db")
    q = Queue(db_path=db, workers=1, result_ttl=60, scheduler_cleanup_interval=1, scheduler_poll_interval_ms=5,
              dlq_auto_retry_delay=0)
    runs = []

    @q.task(name="flaky")
    def flaky():
        runs.append(time.monotonic())
        if len(runs) == 1:
            raise RuntimeError("first attempt fails")

    seed(db)
    q.enqueue("flaky", max_retries=0)
    # The auto-retry group runs on every 60th tick, a tick every 200 ms at the most: here on every 5th.
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_dead_letter_retry_interval.argtypes = [ctypes.c_uint32]
    lib.tarvon_testing_set_dead_letter_retry_interval(5)
    worker = threading.Thread(target=q.run_worker, kwargs={"worker_id": WORKER_ID, "drain_timeout_secs": 5})
    worker.start()
    try:
        assert wait_until(lambda: "done-old" not in ids(db, "archived_jobs") and len(runs) == 2, timeout=60)
        assert q.get_lock_info("tarvon:retention")["owner_id"] == WORKER_ID
    finally:
        q.engine.request_shutdown()
        worker.join(60)
        lib.tarvon_testing_set_dead_letter_retry_interval(60)
    assert not worker.is_alive()

    assert "done-new" in ids(db, "archived_jobs")
    assert ids(db, "dead_letter") == ["dead-new"]
    # Stopped, it gave the lock up for the next worker's pass.
    assert q.get_lock_info("tarvon:retention") is None
    published = json.loads(q.effective_retention())
    assert (published["enabled"], published["defaulted"], published["namespace"]) == (True, False, "default")
    assert set(published["windows"].values()) == {60_000}
    # The dead letter of the first attempt was re-enqueued as a new job, which then completed.
    [retried] = rows(db, "SELECT metadata FROM archived_jobs WHERE task_name = 'flaky' AND status = 2"
                         " UNION ALL SELECT metadata FROM jobs WHERE task_name = 'flaky' AND status = 2")
    assert "__dlq_retry_count" in retried["metadata"]
