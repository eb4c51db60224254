"""The published retention document read back from Python, and the retention dry run."""

import json
import logging
import sqlite3
import time

import pytest

from durability_helpers import wait_for
from tarvon import log_config
from tarvon._tarvon import VeZadad
from worker_jobs import WorkerThread

WINDOWS = ["archived_jobs_ttl_ms", "dead_letter_ttl_ms", "task_logs_ttl_ms", "task_metrics_ttl_ms",
           "job_errors_ttl_ms"]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "retention.db")


def test_nothing_published_reads_as_none(path):
    assert VeZadad(path).effective_retention() is None


def test_a_published_document_comes_back_canonical_and_only_for_its_namespace(path):
    plain = VeZadad(path)
    named = VeZadad(path, namespace="eu")
    named.set_setting("retention:effective:eu", json.dumps({
        "extra": {"nested": [1, 2]}, "windows": {"task_logs_ttl_ms": 5, "unknown": 1},
        "reported_at": 42, "namespace": "eu", "defaulted": False, "enabled": True}, indent=2))
    assert named.effective_retention() == (
        '{"enabled":true,"defaulted":false,"namespace":"eu","reported_at":42,"windows":'
        '{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":5,'
        '"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}}')
    assert plain.effective_retention() is None
    # A queue named "default" shares the document of the queue without a namespace.
    plain.set_setting("retention:effective:default", '[false,true,"default",7,{}]')
    shared = json.loads(VeZadad(path, namespace="default").effective_retention())
    assert shared["defaulted"] is True and shared["reported_at"] == 7
    assert list(shared["windows"]) == WINDOWS and set(shared["windows"].values()) == {None}


def test_an_unreadable_document_is_logged_and_reads_as_none(path, caplog):
    log_config.configure()
    q = VeZadad(path)
    q.set_setting("retention:effective:default",
                  '{"enabled":true,"defaulted":true,"namespace":"default","windows":{}}')
    with caplog.at_level(logging.WARNING):
        assert q.effective_retention() is None
        q.list_settings()  # the next call drains what the last one logged, at the latest
    assert ("published retention document for default is unparseable: missing field `reported_at`"
            in caplog.text)


DAY_MS = 86_400_000
COUNTS = ["archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"]


def now_ms():
    return time.time_ns() // 1_000_000


def add_dead_letters(path, *ages_ms):
    """Dead letters of the jobs without a namespace, failed `age` ms ago each."""
    now = now_ms()
    with sqlite3.connect(path) as db:
        db.executemany("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count,"
                       " failed_at) VALUES (?, ?, 'default', 't', x'00', 'boom', 3, ?)",
                       [(f"d{i}", f"j{i}", now - age) for i, age in enumerate(ages_ms)])


def dead_letter_count(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM dead_letter").fetchone()[0]


@pytest.mark.parametrize("options, retention, enabled, defaulted, windows", [
    ({}, None, True, True, [7 * DAY_MS, 30 * DAY_MS, 3 * DAY_MS, 7 * DAY_MS, 7 * DAY_MS]),
    ({"result_ttl": 60}, None, True, False, [60_000] * 5),
    ({"retention": {"job_errors": 1}}, None, True, False, [None, None, None, None, 1000]),
    ({"result_ttl": 60}, {}, False, False, [None] * 5),
    ({}, {"task_logs": 3600}, True, False, [None, None, 3_600_000, None, None]),
    ({"retention": {"job_errors": 1}}, {"dead_letter": 0}, True, False, [None, 0, None, None, None]),
])
def test_dry_run_report_shape_and_windows(path, options, retention, enabled, defaulted, windows):
    q = VeZadad(path, **options)
    before = now_ms()
    text = q.dry_run_retention() if retention is None else q.dry_run_retention(retention=retention)
    after = now_ms()
    assert " " not in text
    report = json.loads(text)
    assert list(report) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
    assert (report["enabled"], report["defaulted"], report["namespace"]) == (enabled, defaulted, "default")
    assert before <= report["reference_time"] <= after
    assert list(report["windows"]) == WINDOWS and list(report["windows"].values()) == windows
    assert report["counts"] == dict.fromkeys(COUNTS, 0) and list(report["counts"]) == COUNTS
    assert report["total"] == 0


def test_dry_run_counts_what_a_window_covers_across_namespaces_and_deletes_nothing(path):
    q = VeZadad(path, namespace="eu")
    add_dead_letters(path, 2 * 3_600_000, 3 * 3_600_000, 60_000)
    report = json.loads(q.dry_run_retention({"dead_letter": 3600}))
    assert report["namespace"] == "eu"
    assert report["counts"] == dict.fromkeys(COUNTS, 0) | {"dead_letter": 2}
    assert report["total"] == 2
    # The recommended 30-day window covers none of them; nothing was deleted.
    assert json.loads(q.dry_run_retention())["total"] == 0
    assert dead_letter_count(path) == 3
    # A row whose own lifetime ran out counts even with every window off.
    with sqlite3.connect(path) as db:
        db.execute("UPDATE dead_letter SET result_ttl_ms = 1000 WHERE id = 'd2'")
    disabled = json.loads(q.dry_run_retention({}))
    assert (disabled["enabled"], disabled["counts"]["dead_letter"], disabled["total"]) == (False, 1, 1)


def test_dry_run_through_the_package_queue(tmp_path):
    from tarvon.queue import Queue

    queue = Queue(db_path=str(tmp_path / "pkg.db"), result_ttl=5)
    add_dead_letters(str(tmp_path / "pkg.db"), 10_000)
    report = json.loads(queue.dry_run_retention())
    assert report["windows"]["dead_letter_ttl_ms"] == 5000 and report["counts"]["dead_letter"] == 1


@pytest.mark.parametrize("retention, error, message", [
    ({"nope": 1}, ValueError, r"^unknown retention table 'nope'$"),
    ({"task_logs": -1}, ValueError, r"^retention windows must be non-negative$"),
    ({"task_logs": 2**62}, ValueError, r"^retention window too large, would overflow$"),
    ("task_logs", TypeError, "retention"),
    ({1: 2}, TypeError, None),
    ({"task_logs": 1.5}, TypeError, None),
])
def test_dry_run_refuses_bad_windows(path, retention, error, message):
    q = VeZadad(path)
    add_dead_letters(path, 10 * 3_600_000)
    with pytest.raises(error, match=message):
        q.dry_run_retention(retention)
    assert dead_letter_count(path) == 1


def test_a_worker_announces_the_windows_it_applies_when_it_starts(store):
    # No retention pass comes during the test: what is read is the start's announcement.
    q = store.queue(result_ttl=3600, scheduler_cleanup_interval=1_000_000)
    assert q.effective_retention() is None
    worker = WorkerThread(q.run_worker, drain_timeout_secs=2)
    try:
        assert wait_for(lambda: q.effective_retention() is not None, 60)
    finally:
        worker.stop(q.engine)
    announced = json.loads(q.effective_retention())
    assert (announced["enabled"], announced["defaulted"], announced["namespace"]) == (True, False, "default")
    assert announced["windows"] == dict.fromkeys(WINDOWS, 3_600_000)
    # A later worker with windows of its own leaves the report standing: it says what is in force until the
    # elected cleaner's next pass replaces it.
    other = store.queue(retention={}, scheduler_cleanup_interval=1_000_000)
    worker = WorkerThread(other.run_worker, drain_timeout_secs=2)
    try:
        assert wait_for(lambda: other.list_workers(), 60)
    finally:
        worker.stop(other.engine)
    assert json.loads(other.effective_retention()) == announced
