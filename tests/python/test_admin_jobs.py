"""One job and the archive through `tarvon.Queue` on a SQLite file: get_job through a job's life (pending, running,
complete, dead, cancelled), the cancel and progress controls (a cancel request reaching the prefork child that runs
the job), requeue of a stuck job, dependencies, namespace scoping, the archive listings with their cursors, and the
moves and purges of finished jobs by age; cancellation, progress and bulk cancellation on every store."""

import re
import sqlite3
import threading
import time

import cloudpickle
import pytest

from tarvon import Queue
from test_prefork import Worker, env, job as stored_row  # noqa: F401 - fixtures
from test_prefork import wait_until as wait_long
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures
from worker_jobs import WorkerThread, rows, wait_until

ATTRS = ["id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at", "scheduled_at",
         "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
         "namespace", "enqueued_by", "status", "payload_bytes", "result_bytes"]


def sql(db, statement, *args):
    with sqlite3.connect(db) as c:
        c.execute(statement, args)


def make_stuck(db, job_id):
    """A job left running by a worker that is gone: running, with no live dispatcher."""
    sql(db, "UPDATE jobs SET status = 1, started_at = ? WHERE id = ?", int(time.time() * 1000), job_id)


def view(job):
    return {a: getattr(job, a) for a in ATTRS}


STATUS_WORDS = ["pending", "running", "complete", "failed", "dead", "cancelled"]
RENAMED = {"payload_bytes": "payload", "result_bytes": "result"}


def stored_view(db, job_id):
    """The job's stored row (live or archived) under the PyJob attribute names."""
    row = stored_row(db, job_id)
    out = {a: row[RENAMED.get(a, a)] for a in ATTRS if a != "status"}
    out["status"] = STATUS_WORDS[row["status"]]
    return out


def test_get_job_follows_a_job_from_pending_to_complete_and_dead(db):
    q = Queue(db_path=db, workers=2)
    entered, release = threading.Event(), threading.Event()

    @q.task(name="slow")
    def slow(x):
        entered.set()
        release.wait(10)
        return {"doubled": x * 2, "seen": [x, "x"]}

    @q.task(name="boom")
    def boom():
        raise ValueError("always broken")

    job = q.enqueue("slow", (21,), priority=3, unique_key="u-1", metadata='{"k":1}', notes='{"n":2}')
    pending = q.get_job(job.id)
    assert view(pending) == view(job) == stored_view(db, job.id)
    assert pending.status == "pending" and pending.unique_key == "u-1" and pending.metadata == '{"k":1}'
    assert pending.notes == '{"n":2}' and pending.priority == 3 and pending.namespace is None
    assert [pending.started_at, pending.completed_at, pending.error, pending.result_bytes, pending.progress] == [
        None] * 5
    assert cloudpickle.loads(pending.payload_bytes) == ((21,), {})
    dead = q.enqueue("boom", max_retries=0)

    run = WorkerThread(q.run_worker)
    try:
        assert entered.wait(60)
        running = q.get_job(job.id)
        assert running.status == "running" and running.started_at is not None and running.completed_at is None
        assert view(running) == stored_view(db, job.id)
        assert wait_until(lambda: q.get_job(dead.id).status == "dead")
        for progress in (0, 100, 55):
            assert q.update_progress(job.id, progress) is None
        assert q.get_job(job.id).progress == 55
        assert view(q.get_job(job.id)) == stored_view(db, job.id)
        assert q.cancel_job(job.id) is False  # only a pending job can be cancelled
    finally:
        release.set()
        assert wait_until(lambda: q.get_job(job.id).status == "complete")
        run.stop(q.engine)

    done = q.get_job(job.id)
    assert done.completed_at is not None and done.error is None
    assert view(done) == stored_view(db, job.id) and done.progress == 55
    assert view(q.get_job(dead.id)) == stored_view(db, dead.id)
    assert cloudpickle.loads(done.result_bytes) == {"doubled": 42, "seen": [21, "x"]}
    assert repr(done) == f"PyJob(id={job.id}, task=slow, status=complete, priority=3)"
    died = q.get_job(dead.id)
    assert "always broken" in died.error and died.completed_at is not None and died.result_bytes is None
    with pytest.raises(RuntimeError, match=f"^job not found: {job.id}$"):
        q.update_progress(job.id, 10)  # finished jobs live in the archive, where progress no longer moves


def test_cancel_request_cancel_and_requeue(db):
    q = Queue(db_path=db)
    waiting = q.enqueue("t", queue="idle")
    assert q.request_cancel(waiting.id) is False
    assert q.is_cancel_requested(waiting.id) is False
    assert q.cancel_job(waiting.id) is True
    cancelled = q.get_job(waiting.id)
    assert cancelled.status == "cancelled" and cancelled.completed_at is not None
    assert view(cancelled) == stored_view(db, waiting.id)
    assert q.cancel_job(waiting.id) is False

    stuck = q.enqueue("t", queue="idle")
    make_stuck(db, stuck.id)
    assert q.get_job(stuck.id).status == "running"
    assert q.request_cancel(stuck.id) is True
    assert q.is_cancel_requested(stuck.id) is True
    assert q.requeue_job(stuck.id) is True
    again = q.get_job(stuck.id)
    assert again.status == "pending"
    assert q.requeue_job(stuck.id) is False
    for missing in ("nope",):
        assert q.get_job(missing) is None
        assert q.cancel_job(missing) is False
        assert q.request_cancel(missing) is False
        assert q.requeue_job(missing) is False


@pytest.mark.parametrize("value, error, text", [
    (-1, ValueError, "^progress must be between 0 and 100$"),
    (101, ValueError, "^progress must be between 0 and 100$"),
    (2**31, OverflowError, None),
    (None, TypeError, "argument 'progress'"),
])
def test_update_progress_refuses_values_out_of_range_before_the_store(db, value, error, text):
    q = Queue(db_path=db)
    job = q.enqueue("t", queue="idle")
    make_stuck(db, job.id)
    with pytest.raises(error, match=text):
        q.update_progress(job.id, value)
    assert q.get_job(job.id).progress is None


def test_dependencies_and_the_cancel_cascade(db):
    q = Queue(db_path=db)
    parent = q.enqueue("t", queue="idle")
    child = q.enqueue("t", queue="idle", depends_on=[parent.id])
    assert q.get_dependencies(child.id) == [parent.id]
    assert q.get_dependents(parent.id) == [child.id]
    assert q.get_dependencies(parent.id) == []
    assert q.cancel_job(parent.id) is True
    assert q.get_job(child.id).status == "cancelled"
    assert q.get_job(child.id).error.startswith("dependency cancelled")


def test_namespace_scopes_every_job_method_but_requeue(db):
    a = Queue(db_path=db, namespace="a")
    b = Queue(db_path=db, namespace="b")
    everyone = Queue(db_path=db)
    job = a.enqueue("t", queue="idle")
    child = a.enqueue("t", queue="idle", depends_on=[job.id])
    assert b.get_job(job.id) is None
    assert b.cancel_job(job.id) is False
    assert b.get_dependents(job.id) == [] and b.get_dependencies(child.id) == []
    assert a.get_dependents(job.id) == [child.id]
    assert everyone.get_job(job.id).namespace == "a"
    make_stuck(db, job.id)
    assert b.request_cancel(job.id) is False
    assert b.is_cancel_requested(job.id) is False
    with pytest.raises(RuntimeError, match=f"^job not found: {job.id}$"):
        b.update_progress(job.id, 5)
    assert b.requeue_job(job.id) is True  # requeue reaches every namespace
    assert a.get_job(job.id).status == "pending"


def finish(db, q, n, namespace=None):
    """n jobs cancelled into the archive, oldest first."""
    jobs = [q.enqueue("t", queue="idle") for _ in range(n)]
    for j in jobs:
        assert q.cancel_job(j.id)
    return jobs


def test_archive_listings_by_offset_and_cursor(db):
    q = Queue(db_path=db, namespace="a")
    other = Queue(db_path=db, namespace="b")
    finish(db, other, 2)
    jobs = finish(db, q, 3)
    listed = q.list_archived()
    assert {j.id for j in listed} == {j.id for j in jobs}
    assert [j.completed_at for j in listed] == sorted((j.completed_at for j in listed), reverse=True)
    assert q.list_archived(limit=0) == []
    assert [j.id for j in q.list_archived(limit=2, offset=1)] == [j.id for j in listed[1:3]]

    page, cursor = q.list_archived_after(limit=3)
    assert [j.id for j in page] == [j.id for j in listed]
    assert cursor == f"{page[-1].completed_at}:{page[-1].id}"
    assert q.list_archived_after(limit=3, after=cursor) == ([], None)
    first, cursor = q.list_archived_after(limit=2)
    rest, end = q.list_archived_after(limit=2, after=cursor)
    assert [j.id for j in first + rest] == [j.id for j in listed] and end is None
    assert q.list_archived_after(limit=0) == ([], None)


def test_a_full_archive_page_whose_last_job_never_completed_pages_by_its_creation_time(db):
    q = Queue(db_path=db)
    finish(db, q, 2)
    with sqlite3.connect(db) as c:
        c.execute("UPDATE archived_jobs SET completed_at = NULL")
    page, cursor = q.list_archived_after(limit=2)
    assert len(page) == 2 and page[-1].completed_at is None
    assert cursor == f"{page[-1].created_at}:{page[-1].id}"


def test_archive_listing_argument_errors_come_before_the_store(db):
    q = Queue(db_path=db)
    for kwargs in ({"limit": -1}, {"offset": -1}):
        with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
            q.list_archived(**kwargs)
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.list_archived_after(limit=-1, after="abc")
    for bad in ("abc", ":id", "12:", "-5:id", "+:id"):
        with pytest.raises(ValueError, match="^" + re.escape("invalid cursor: " + bad) + "$"):
            q.list_archived_after(after=bad)
    assert q.list_archived_after(after="+12:id") == ([], None)
    assert q.list_archived_after(after="12:a:b") == ([], None)
    with pytest.raises(TypeError, match="argument 'limit'"):
        q.list_archived(limit=None)


def test_archive_old_jobs_moves_finished_live_rows_before_the_cutoff(db):
    q = Queue(db_path=db)
    job = q.enqueue("t", queue="idle")
    now = int(time.time() * 1000)
    # A finished job still in the live table, as a store written by an older build leaves it.
    sql(db, "UPDATE jobs SET status = 2, completed_at = ? WHERE id = ?", now - 10_000, job.id)
    assert q.archive_old_jobs(3600) == 0
    assert q.archive_old_jobs(0) == 1
    assert q.get_job(job.id).status == "complete"
    assert [j.id for j in q.list_archived()] == [job.id]
    assert q.archive_old_jobs(-3600) == 0
    later = q.enqueue("t", queue="idle")
    # Finished ten minutes ahead of this clock (another host's clock runs fast): only a negative age reaches it.
    sql(db, "UPDATE jobs SET status = 5, completed_at = ? WHERE id = ?", now + 600_000, later.id)
    assert q.archive_old_jobs(0) == 0
    assert q.archive_old_jobs(-3600) == 1
    assert q.get_job(later.id).status == "cancelled"


def archive_with(db, q, status, completed_at):
    """A job in the archive with the given status and completion instant."""
    j = q.enqueue("t", queue="idle")
    assert q.cancel_job(j.id)
    sql(db, "UPDATE archived_jobs SET status = ?, completed_at = ? WHERE id = ?", status, completed_at, j.id)
    return j.id


def test_purge_completed_deletes_archived_completed_jobs_older_than_the_window_in_every_namespace(db):
    a, b = Queue(db_path=db, namespace="a"), Queue(db_path=db, namespace="b")
    now = int(time.time() * 1000)
    hours = 3_600_000
    old_a, old_b = archive_with(db, a, 2, now - 2 * hours), archive_with(db, b, 2, now - 2 * hours)
    recent = archive_with(db, a, 2, now - hours // 2)
    ahead = archive_with(db, a, 2, now + hours)
    kept = [archive_with(db, a, 5, now - 2 * hours), archive_with(db, a, 4, now - 2 * hours),
            archive_with(db, a, 3, now - 2 * hours)]
    live = a.enqueue("t", queue="idle").id

    def archived():
        return {r["id"] for r in rows(db, "SELECT id FROM archived_jobs")}

    assert a.purge_completed(3600) == 2  # both namespaces' jobs completed two hours ago
    assert archived() == {recent, ahead, *kept}
    assert a.get_job(old_a) is None and b.get_job(old_b) is None
    assert a.purge_completed(3600) == 0
    assert b.purge_completed(0) == 1
    assert archived() == {ahead, *kept}
    assert a.purge_completed(-7200) == 1  # a negative age puts the cutoff in the future
    assert archived() == set(kept) and a.get_job(live).status == "pending"
    assert a.purge_completed(-(2**63)) == 0  # saturates: cancelled, dead and failed jobs are never purged here


@pytest.mark.parametrize("method", ["purge_completed", "archive_old_jobs"])
@pytest.mark.parametrize("value, error, text", [
    (None, TypeError, "argument 'older_than_seconds'"),
    ("60", TypeError, "argument 'older_than_seconds'"),
    (2**63, OverflowError, None),
])
def test_purges_by_age_refuse_a_bad_age_before_the_store(db, method, value, error, text):
    q = Queue(db_path=db)
    done = archive_with(db, q, 2, 1)
    with pytest.raises(error, match=text):
        getattr(q, method)(value)
    assert q.get_job(done).status == "complete"


def test_a_cancel_request_reaches_the_prefork_child_running_the_job(env):
    w = Worker(env, workers=1)
    try:
        j = w.enqueue("wait_cancel")  # loops for a minute without reading its cancel flag
        assert wait_long(lambda: (env.dir / "waiting").exists())
        assert w.q.request_cancel(j.id) is True
        # Only the forward to the child stops the job: nothing in the pool polls the flag in the store.
        assert wait_long(lambda: stored_row(env.db, j.id)["status"] == 5)
        assert w.q.get_job(j.id).status == "cancelled"
    finally:
        w.stop()


def test_cancellation_progress_and_bulk_cancellation_on_every_store(store):
    q = store.queue()
    parent = q.enqueue("t", queue="idle")
    child = q.enqueue("t", queue="idle", depends_on=[parent.id])
    grandchild = q.enqueue("t", queue="idle", depends_on=[child.id])
    assert q.get_dependents(parent.id) == [child.id]
    assert q.get_dependencies(grandchild.id) == [child.id]

    assert q.request_cancel(parent.id) is False  # only a running job takes the flag
    assert q.is_cancel_requested(parent.id) is False
    q.update_progress(parent.id, 100)
    assert q.get_job(parent.id).progress == 100
    with pytest.raises(ValueError):
        q.update_progress(parent.id, 101)

    assert q.cancel_job(parent.id) is True
    assert q.cancel_job(parent.id) is False
    for j in (child, grandchild):
        ended = q.get_job(j.id)
        assert (ended.status, ended.error) == ("cancelled", f"dependency cancelled: {parent.id}")
    assert q.get_job(parent.id).error is None
    with pytest.raises(Exception, match="job not found"):
        q.update_progress(parent.id, 5)

    purged = [q.enqueue("t", queue="gone").id for _ in range(3)]
    revoked = [q.enqueue("old", queue="kept").id for _ in range(2)]
    kept = q.enqueue("new", queue="kept")
    assert q.purge_queue("gone") == 3
    assert q.revoke_task("old") == 2
    assert {q.get_job(i).error for i in purged} == {"purged"}
    assert {q.get_job(i).error for i in revoked} == {"revoked"}
    assert q.get_job(kept.id).status == "pending"
    assert store.count("archived_jobs", "status = 5") == 8
