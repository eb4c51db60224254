"""The dashboard audit trail from Python: start, record, close, what reaches the store's audit log, and the prune of
records older than the retention."""

import sqlite3
import time

import pytest

from tarvon._tarvon import VeZadad


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "audit.db")


def rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT namespace, principal, operation, target_kind, target, outcome FROM audit_log"
                          " ORDER BY at_ms, id").fetchall()


def test_start_record_close_stores_state_changing_requests(path):
    q = VeZadad(path, namespace="eu")
    assert q.start_dashboard_audit(30) is None
    assert q.start_dashboard_audit(retention_days=1) is None  # already recording: no-op
    q.record_dashboard_action("POST", "/api/jobs/j1/cancel", 200, username="ann")
    q.record_dashboard_action("GET", "/api/jobs", 200, "ann")  # no state change: nothing recorded
    q.record_dashboard_action(method="POST", path="/api/jobs/j2/cancel", status=404)
    assert q.close_dashboard_audit() is None
    stored = rows(path)
    assert [(r[0], r[1], r[4]) for r in stored] == [("eu", "ann", "j1"), ("eu", "anonymous", "j2")]
    assert stored[0][5] != stored[1][5]  # the outcome follows the status
    assert all("cancel" in r[2] for r in stored)


def test_nothing_is_recorded_while_idle_and_a_restart_runs_a_new_writer(path):
    q = VeZadad(path)
    assert q.close_dashboard_audit() is None
    q.record_dashboard_action("POST", "/api/jobs/before/cancel", 200)
    q.start_dashboard_audit(1)
    q.close_dashboard_audit()
    q.record_dashboard_action("POST", "/api/jobs/after-close/cancel", 200)
    q.start_dashboard_audit(7)
    q.record_dashboard_action("POST", "/api/jobs/again/cancel", 200, None)
    q.close_dashboard_audit()
    assert [(r[0], r[1], r[4]) for r in rows(path)] == [("default", "anonymous", "again")]


def test_many_records_are_flushed_by_close(path):
    q = VeZadad(path)
    q.start_dashboard_audit(1)
    for i in range(1000):
        q.record_dashboard_action("POST", f"/api/jobs/j{i}/cancel", 200, "bob")
    q.close_dashboard_audit()
    assert sorted(r[4] for r in rows(path)) == sorted(f"j{i}" for i in range(1000))


def test_argument_faults(path):
    q = VeZadad(path)
    with pytest.raises(ValueError, match=r"^audit retention must be at least 1 day$"):
        q.start_dashboard_audit(0)
    with pytest.raises(OverflowError):
        q.start_dashboard_audit(-1)
    q.start_dashboard_audit(2**64 - 1)  # the retention in seconds saturates
    for status in (65536, -1):
        with pytest.raises(OverflowError, match=r"^argument 'status': number too (large|small) to fit in target type$"):
            q.record_dashboard_action("POST", "/api/jobs/x/cancel", status)
    with pytest.raises(TypeError, match="username"):
        q.record_dashboard_action("POST", "/api/jobs/x/cancel", 200, 5)
    q.close_dashboard_audit()
    assert rows(path) == []


def test_starting_prunes_the_namespaces_records_older_than_the_retention(path):
    q = VeZadad(path, namespace="eu")
    now = time.time_ns() // 1_000_000
    day = 86_400_000
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO audit_log (id, namespace, at_ms, principal_kind, token_id, principal, operation,"
                       " outcome, access) VALUES (?, ?, ?, 'user', '', 'ann', 'cancel_job', 'OK', ?)",
                       [("old-write", "eu", now - 2 * day, "write"), ("old-read", "eu", now - 2 * day, "read"),
                        ("young", "eu", now - 3_600_000, "read"), ("other-ns", "us", now - 2 * day, "write")])
    q.start_dashboard_audit(1)
    q.close_dashboard_audit()  # returns once the writer, which prunes first, is done
    with sqlite3.connect(path) as db:
        assert sorted(r[0] for r in db.execute("SELECT id FROM audit_log")) == ["other-ns", "young"]
