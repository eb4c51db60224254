"""Queues, workers and breakers through `tarvon.Queue` on a SQLite file: status counts and their key order, pause
and resume per namespace, bulk cancels across namespaces, and the registry of a worker running in a second
process with the breaker its failing task opened."""

import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from tarvon import Queue
from test_admin_jobs import make_stuck
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures
from worker_jobs import WorkerThread, wait_until

KEYS = ["pending", "running", "completed", "failed", "dead", "cancelled"]


def test_stats_count_each_status_in_a_fixed_key_order(db):
    q = Queue(db_path=db, workers=2)
    assert list(q.stats().items()) == [(k, 0) for k in KEYS]
    assert q.stats_all_queues() == {}
    assert q.list_paused_queues() == []

    @q.task(name="ok")
    def ok():
        return 1

    @q.task(name="bad")
    def bad():
        raise RuntimeError("no")

    done, dead = q.enqueue("ok"), q.enqueue("bad", max_retries=0)
    cancelled = q.enqueue("ok", queue="side")
    assert q.cancel_job(cancelled.id)
    q.enqueue("ok", queue="side")
    run = WorkerThread(q.run_worker)
    try:
        assert wait_until(lambda: q.get_job(done.id).status == "complete" and q.get_job(dead.id).status == "dead")
    finally:
        run.stop(q.engine)
    stuck = q.enqueue("ok", queue="side")
    make_stuck(db, stuck.id)
    stats = q.stats()
    assert list(stats) == KEYS
    assert stats == {"pending": 1, "running": 1, "completed": 1, "failed": 0, "dead": 1, "cancelled": 1}
    assert q.get_job(done.id).status == "complete"
    assert q.stats_by_queue("side") == {"pending": 1, "running": 1, "completed": 0, "failed": 0, "dead": 0,
                                        "cancelled": 1}
    per_queue = q.stats_all_queues()
    assert set(per_queue) == {"default", "side"}
    assert per_queue["default"] == q.stats_by_queue("default") and list(per_queue["side"]) == KEYS
    assert q.stats_by_queue("nowhere") == dict.fromkeys(KEYS, 0)
    assert q.count_pending_by_queue("side") == 1


def test_counts_and_pauses_follow_the_namespace(db):
    a, b, everyone = Queue(db_path=db, namespace="a"), Queue(db_path=db, namespace="b"), Queue(db_path=db)
    a.enqueue("t", queue="shared")
    b.enqueue("t", queue="shared", delay_seconds=3600)
    assert a.stats()["pending"] == 1 and everyone.stats()["pending"] == 2
    assert a.count_pending_by_queue("shared") == b.count_pending_by_queue("shared") == 2  # every namespace

    assert a.pause_queue("shared") is None and a.pause_queue("shared") is None
    assert a.list_paused_queues() == ["shared"]
    assert b.list_paused_queues() == [] and everyone.list_paused_queues() == []
    everyone.pause_queue("other")
    assert everyone.list_paused_queues() == ["other"] and a.list_paused_queues() == ["shared"]
    assert b.resume_queue("shared") is None and a.list_paused_queues() == ["shared"]
    assert a.resume_queue("shared") is None and a.list_paused_queues() == []
    assert a.resume_queue("never-paused") is None


def test_purge_queue_and_revoke_task_cancel_pending_jobs_everywhere(db):
    a, b = Queue(db_path=db, namespace="a"), Queue(db_path=db, namespace="b")
    first = a.enqueue("t", queue="bulk")
    b.enqueue("t", queue="bulk")
    running = a.enqueue("t", queue="bulk")
    make_stuck(db, running.id)
    waiter = a.enqueue("t", queue="elsewhere", depends_on=[first.id])
    assert a.purge_queue("bulk") == 2
    assert a.get_job(first.id).status == "cancelled" and a.get_job(first.id).error == "purged"
    assert a.get_job(running.id).status == "running"
    assert a.get_job(waiter.id).status == "pending"  # a bulk cancel leaves dependents as they are
    assert a.purge_queue("bulk") == 0

    a.enqueue("revoked", queue="x")
    b.enqueue("revoked", queue="y")
    assert b.revoke_task("revoked") == 2
    assert b.revoke_task("revoked") == 0
    assert [j.error for j in a.list_jobs(task_name="revoked")] == ["revoked", "revoked"]


WORKER = textwrap.dedent(
    """
    import sys
    from tarvon import Queue
    from tarvon._tarvon import PyTaskConfig

    db, worker_id = sys.argv[1], sys.argv[2]
    q = Queue(db_path=db, namespace="ops")

    @q.task(name="flaky")
    def flaky():
        raise RuntimeError("down")

    config = PyTaskConfig("flaky", max_retries=0, circuit_breaker_threshold=1, circuit_breaker_window=60,
                          circuit_breaker_cooldown=600)
    q.run_worker(worker_id=worker_id, task_configs=[config], tags="blue", drain_timeout_secs=5)
    """
)


@pytest.mark.long_running
def test_workers_and_breakers_of_a_worker_in_another_process(db, tmp_path):
    q = Queue(db_path=db, namespace="ops")
    other, everyone = Queue(db_path=db, namespace="elsewhere"), Queue(db_path=db)
    failing = q.enqueue("flaky", max_retries=0)
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    worker_id = "0190a0b0-0000-7000-8000-00000000abcd"
    proc = subprocess.Popen([sys.executable, str(script), db, worker_id], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: q.list_workers() != [], timeout=30)
        [worker] = q.list_workers()
        assert list(worker) == ["worker_id", "last_heartbeat", "queues", "status", "tags", "resources",
                                "resource_health", "threads", "started_at", "hostname", "pid", "pool_type", "sdk",
                                "sdk_version", "registry_fingerprint"]
        assert worker["worker_id"] == worker_id and worker["status"] == "active" and worker["pid"] == proc.pid
        assert worker["tags"] == "blue" and isinstance(worker["threads"], int) and worker["resources"] is None
        assert "default" in worker["queues"] and isinstance(worker["last_heartbeat"], int)
        # The registry is read in the exact namespace scope: a queue without one sees the default scope only.
        assert other.list_workers() == [] and everyone.list_workers() == []

        assert wait_until(lambda: q.get_job(failing.id).status == "dead", timeout=30)
        assert wait_until(lambda: q.list_circuit_breakers() != [], timeout=30)
        [breaker] = other.list_circuit_breakers()  # breakers are listed for every namespace
        assert list(breaker) == ["task_name", "state", "failure_count", "last_failure_at", "opened_at",
                                 "threshold", "window_ms", "cooldown_ms"]
        assert breaker["task_name"] == "flaky" and breaker["state"] in ("closed", "open")
        assert breaker["threshold"] == 1 and isinstance(breaker["window_ms"], int)
        assert q.event_sink_stats() == []

        assert other.request_worker_drain(worker_id) is False
        assert q.request_worker_drain("no-such-worker") is False
        assert q.request_worker_drain(worker_id) is True
        assert q.list_workers()[0]["status"] == "draining"
        proc.wait(timeout=60)  # the worker reads the drain through its heartbeat and stops
        assert proc.returncode == 0, proc.stderr.read()
        assert q.list_workers() == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_breaker_states_read_as_words_and_hide_the_probe_counts(db):
    q = Queue(db_path=db)
    with sqlite3.connect(db) as c:
        c.executemany(
            "INSERT INTO circuit_breakers (task_name, state, failure_count, last_failure_at, opened_at, half_open_at, "
            "threshold, window_ms, cooldown_ms, half_open_probe_count) VALUES (?, ?, 2, ?, ?, 7, 3, 1000, 5000, 4)",
            [("t0", 0, None, None), ("t1", 1, 10, 20), ("t2", 2, 11, 21), ("t7", 7, None, None)])
    breakers = {b["task_name"]: b for b in q.list_circuit_breakers()}
    assert {name: b["state"] for name, b in breakers.items()} == {
        "t0": "closed", "t1": "open", "t2": "half_open", "t7": "closed"}
    assert breakers["t2"] == {"task_name": "t2", "state": "half_open", "failure_count": 2, "last_failure_at": 11,
                              "opened_at": 21, "threshold": 3, "window_ms": 1000, "cooldown_ms": 5000}
    assert breakers["t0"]["last_failure_at"] is None and breakers["t0"]["opened_at"] is None


def test_a_worker_registered_without_its_optional_fields_shows_none(db):
    q = Queue(db_path=db)
    with sqlite3.connect(db) as c:
        c.execute("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('bare', 5)")
    [worker] = q.list_workers()
    assert worker == {"worker_id": "bare", "last_heartbeat": 5, "queues": "default", "status": "active", "tags": None,
                      "resources": None, "resource_health": None, "threads": 0, "started_at": None,
                      "hostname": None, "pid": None, "pool_type": None, "sdk": None, "sdk_version": None,
                      "registry_fingerprint": None}
    assert q.request_worker_drain("bare") is True and q.list_workers()[0]["status"] == "draining"
    assert Queue(db_path=db, namespace="elsewhere").request_worker_drain("bare") is False
