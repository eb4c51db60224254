"""The administration methods of `tarvon.Queue` let other Python threads run while they wait for the store: with
SQLite's write lock held by another connection, each writing method waits in the busy timeout while the calling
process's main thread keeps running, and completes once the lock is given back."""

import json
import sqlite3
import threading
import time

import pytest

from tarvon import Queue
from test_admin_jobs import make_stuck
from test_enqueue import quota_key, set_setting
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures


@pytest.fixture
def ready(db):
    """A store holding a pending, a stuck running and a finished job, and a dead letter (shed by the quota)."""
    q = Queue(db_path=db)
    pending = q.enqueue("t", queue="idle")
    running = q.enqueue("t", queue="idle")
    make_stuck(db, running.id)
    done = q.enqueue("t", queue="idle")
    assert q.cancel_job(done.id)
    set_setting(db, quota_key("shed"), json.dumps({"max_pending": 0, "on_excess": "drop"}))
    shed = Queue(db_path=db, namespace="shed")
    assert shed.enqueue("t", queue="idle").status == "dead"
    [entry] = shed.dead_letters()
    return {"q": q, "shed": shed, "pending": pending.id, "running": running.id, "done": done.id,
            "dead": entry["id"]}


# (call, check of its answer), one per writing method.
CALLS = {
    "cancel_job": (lambda r: r["q"].cancel_job(r["pending"]), lambda v: v is True),
    "request_cancel": (lambda r: r["q"].request_cancel(r["running"]), lambda v: v is True),
    "update_progress": (lambda r: r["q"].update_progress(r["running"], 40), lambda v: v is None),
    "requeue_job": (lambda r: r["q"].requeue_job(r["running"]), lambda v: v is True),
    "archive_old_jobs": (lambda r: r["q"].archive_old_jobs(0), lambda v: v == 0),
    "purge_completed": (lambda r: r["q"].purge_completed(-3600), lambda v: v == 0),
    "pause_queue": (lambda r: r["q"].pause_queue("idle"), lambda v: v is None),
    "resume_queue": (lambda r: r["q"].resume_queue("idle"), lambda v: v is None),
    "purge_queue": (lambda r: r["q"].purge_queue("idle"), lambda v: v == 1),
    "revoke_task": (lambda r: r["q"].revoke_task("t"), lambda v: v == 1),
    "retry_dead": (lambda r: r["shed"].retry_dead(r["dead"]), lambda v: isinstance(v, str)),
    "delete_dead": (lambda r: r["shed"].delete_dead(r["dead"]), lambda v: v is True),
    "purge_dead": (lambda r: r["shed"].purge_dead(-3600), lambda v: v == 1),
    "purge_dead_by_task": (lambda r: r["shed"].purge_dead_by_task("t"), lambda v: v == 1),
    "replay_job": (lambda r: r["q"].replay_job(r["done"]), lambda v: isinstance(v, str)),
    "write_task_log": (lambda r: r["q"].write_task_log("j", "t", "info", "m"), lambda v: v is None),
    "request_worker_drain": (lambda r: r["q"].request_worker_drain("nobody"), lambda v: v is False),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_method_waiting_for_the_write_lock_lets_other_threads_run(db, ready, name):
    call, check = CALLS[name]
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    done = {}

    def run():
        try:
            done["value"] = call(ready)
        except BaseException as exc:  # noqa: BLE001 - the test reports it
            done["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    # The main thread runs ten short ticks while the call waits; a call that held the interpreter lock in its wait
    # would let none run before it gave up or got the lock. Counted, not timed, so a loaded machine only slows it.
    ticks = 0
    deadline = time.monotonic() + 20
    while ticks < 10 and time.monotonic() < deadline:
        ticks += 1
        time.sleep(0.01)
    assert done == {}, "the call did not wait for the write lock"
    holder.execute("COMMIT")
    worker.join(timeout=30)
    holder.close()
    assert not worker.is_alive()
    assert "error" not in done, done.get("error")
    assert check(done["value"]), done["value"]
    assert ticks == 10, f"only {ticks} ticks while {name} waited"
