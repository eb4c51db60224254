"""What the store keeps beside jobs, through `tarvon.Queue` on a SQLite file: the error history, metrics and task
logs of a job that failed twice and then succeeded; replays and their history; namespace scoping."""

import json
import subprocess
import sys
import textwrap

import pytest

from tarvon import Queue, current_job
from tarvon._tarvon import PyTaskConfig
from test_enqueue import quota_key, set_setting
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures
from worker_jobs import WorkerThread, wait_until
from worker_jobs import rows

ERROR_KEYS = ["id", "job_id", "attempt", "error", "failed_at"]
METRIC_KEYS = ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded", "recorded_at"]
LOG_KEYS = ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
REPLAY_KEYS = ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]


def test_a_job_that_failed_twice_then_succeeded(db):
    q = Queue(db_path=db, namespace="r")
    attempts = []

    @q.task(name="shaky")
    def shaky(n):
        job = current_job()
        q.write_task_log(job.job_id, job.task_name, "info", f"attempt {job.retry_count}", extra=f'{{"n":{n}}}')
        attempts.append(job.retry_count)
        if len(attempts) < 3:
            raise RuntimeError(f"failure number {len(attempts)}")
        return n * 2

    job = q.enqueue("shaky", (5,), max_retries=3)
    run = WorkerThread(q.run_worker, task_configs=[PyTaskConfig("shaky", retry_delays=[0.01, 0.01, 0.01])])
    try:
        assert wait_until(lambda: q.get_job(job.id).status == "complete")
    finally:
        run.stop(q.engine)

    errors = q.get_job_errors(job.id)
    assert [list(e) for e in errors] == [ERROR_KEYS] * 2
    assert [e["attempt"] for e in errors] == sorted(e["attempt"] for e in errors)
    assert ["failure number 1" in errors[0]["error"], "failure number 2" in errors[1]["error"]] == [True, True]
    assert all(e["job_id"] == job.id and isinstance(e["failed_at"], int) for e in errors)

    metrics = q.get_metrics("shaky")
    assert [list(m) for m in metrics] == [METRIC_KEYS] * 3
    assert [m["succeeded"] for m in metrics] == [True, False, False]  # most recent first
    assert all(m["job_id"] == job.id and m["wall_time_ns"] >= 0 for m in metrics)
    assert q.get_metrics() == metrics and q.get_metrics("other") == []
    assert q.get_metrics("shaky", since_seconds=-60) == []

    logs = q.get_task_logs(job.id)
    assert [list(entry) for entry in logs] == [LOG_KEYS] * 3
    assert [entry["message"] for entry in logs] == ["attempt 0", "attempt 1", "attempt 2"]  # oldest first
    assert {entry["extra"] for entry in logs} == {'{"n":5}'} and {entry["level"] for entry in logs} == {"info"}
    queried = q.query_task_logs(task_name="shaky")
    assert [entry["id"] for entry in queried] == [entry["id"] for entry in reversed(logs)]  # most recent first
    assert len(q.query_task_logs(level="info", limit=2)) == 2

    other = Queue(db_path=db, namespace="elsewhere")
    assert other.get_job_errors(job.id) == [] and other.get_task_logs(job.id) == []
    assert other.get_metrics("shaky") == [] and other.query_task_logs() == []


def test_task_log_values_and_limits(db):
    q = Queue(db_path=db)
    q.write_task_log("j1", "t", "rare-level", "hello", None)
    q.write_task_log("j1", "t", "info", "empty extra", "")
    entries = q.get_task_logs("j1")
    assert [(e["level"], e["message"], e["extra"]) for e in entries] == [
        ("rare-level", "hello", None), ("info", "empty extra", "")]
    assert [e["message"] for e in q.query_task_logs(level="rare-level")] == ["hello"]
    assert q.query_task_logs(limit=0) == [] and q.query_task_logs(since_seconds=-1) == []
    assert len(q.query_task_logs(since_seconds=2**62)) == 2  # the cutoff saturates: every line matches
    assert q.get_task_logs("no-such-job") == []
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.query_task_logs(limit=-1)
    with pytest.raises(TypeError, match="argument 'extra'"):
        q.write_task_log("j1", "t", "info", "m", {"not": "text"})
    assert len(q.get_task_logs("j1")) == 2


def test_replay_makes_a_new_job_and_records_the_link(db):
    q = Queue(db_path=db, namespace="r")
    original = q.enqueue("t", (1,), queue="idle", priority=4, max_retries=7, timeout=9, metadata='{"mine":1}',
                         notes='{"k":"v"}', result_ttl=60)
    assert q.cancel_job(original.id)
    first = q.replay_job(original.id)
    replay = q.get_job(first)
    assert replay.status == "pending" and replay.id != original.id
    same = ["queue", "task_name", "payload_bytes", "priority", "max_retries", "timeout_ms", "notes", "namespace"]
    assert [getattr(replay, a) for a in same] == [getattr(original, a) for a in same]
    assert replay.metadata == f'{{"replayed_from":"{original.id}"}}'
    ttl = "SELECT result_ttl_ms FROM {} WHERE id = ?"
    assert rows(db, ttl.format("jobs"), first) == rows(db, ttl.format("archived_jobs"), original.id) == [
        {"result_ttl_ms": 60_000}]
    second = q.replay_job(first)  # a replay of a replay links to the job it was given
    [row] = q.get_replay_history(original.id)
    assert list(row) == REPLAY_KEYS and row["replay_job_id"] == first and row["original_job_id"] == original.id
    assert [r["replay_job_id"] for r in q.get_replay_history(first)] == [second]
    third = q.replay_job(original.id)
    history = q.get_replay_history(original.id)
    assert sorted(r["replay_job_id"] for r in history) == sorted([first, third])
    assert [r["replayed_at"] for r in history] == sorted((r["replayed_at"] for r in history), reverse=True)
    other = Queue(db_path=db, namespace="elsewhere")
    assert len(other.get_replay_history(original.id)) == 2  # history is read in every namespace
    for missing, queue in (("no-such-job", q), (original.id, other)):
        with pytest.raises(ValueError, match=f"^Job not found: {missing}$"):
            queue.replay_job(missing)


FAILED_HISTORY = textwrap.dedent(
    """
    import logging, sqlite3, sys
    logging.basicConfig(level=logging.WARNING, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
    import tarvon._tarvon as native
    native._init_native_logging()
    from tarvon import Queue

    db = sys.argv[1]
    q = Queue(db_path=db)
    job = q.enqueue("t", queue="idle")
    with sqlite3.connect(db) as c:
        c.execute("DROP TABLE replay_history")
    new_id = q.replay_job(job.id)
    print("NEW", new_id, q.get_job(new_id).status)
    """
)


def test_a_failed_history_write_is_logged_and_the_replay_stands(db):
    out = subprocess.run([sys.executable, "-c", FAILED_HISTORY, db], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    [new_id, status] = next(line for line in lines if line.startswith("NEW ")).split()[1:]
    assert status == "pending"
    warning = next(line for line in lines if "|WARNING|" in line)
    assert warning.startswith("_tarvon.py_queue.admin|WARNING|") and new_id in warning and "history" in warning


def test_the_namespace_quota_judges_a_replay_like_any_enqueue(db):
    q = Queue(db_path=db, namespace="capped")
    original = q.enqueue("t", queue="idle")
    assert q.cancel_job(original.id)
    set_setting(db, quota_key("capped"), json.dumps({"max_pending": 0}))
    refused = Queue(db_path=db, namespace="capped")  # a fresh store front reads the quota just written
    with pytest.raises(RuntimeError, match=r"^queue 'idle' is full: 0 pending >= max_pending 0$"):
        refused.replay_job(original.id)
    assert refused.get_replay_history(original.id) == [] and refused.stats()["pending"] == 0

    set_setting(db, quota_key("capped"), json.dumps({"max_pending": 0, "on_excess": "drop"}))
    shedding = Queue(db_path=db, namespace="capped")
    shed = shedding.replay_job(original.id)  # shed straight into the dead letters, and still linked
    assert [e["original_job_id"] for e in shedding.dead_letters()] == [shed]
    assert [r["replay_job_id"] for r in shedding.get_replay_history(original.id)] == [shed]
