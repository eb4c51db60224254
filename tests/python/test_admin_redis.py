"""`tarvon.Queue`'s reads and job management on a Redis queue: get_job, the offset and keyset listings with their
filters, the archive pages, statistics (a queue name holding ":"), cancellation with its dependents, the cancel flag
and progress, purged queues and revoked tasks, dead letters made by a worker, and the retention purges with their
dry run."""

import json
import time

import pytest

from conftest import _redis_store
from test_admin_dead_letters import dead_letter
from test_worker_run import no_queue_ref  # noqa: F401 - fixtures


@pytest.fixture
def redis_store(request, tmp_path):
    yield from _redis_store(request, tmp_path)


def newest_first(jobs):
    return [j.id for j in sorted(jobs, key=lambda j: (j.created_at, j.id), reverse=True)]


def test_reads_listings_and_statistics(redis_store):
    q = redis_store.queue()
    jobs = [q.enqueue(f"t{i % 2}", queue=["a", "b", "c:d"][i % 3], metadata=json.dumps({"n": i})) for i in range(12)]
    cancelled = jobs[::4]
    for j in cancelled:
        assert q.cancel_job(j.id) is True
    live = [j for j in jobs if j not in cancelled]

    assert q.get_job(jobs[1].id).status == "pending"
    assert q.get_job(cancelled[0].id).status == "cancelled"
    assert q.get_job("0190a6e0-0000-7000-8000-00000000dead") is None

    listed = q.list_jobs(limit=100)
    assert sorted(j.id for j in listed) == sorted(j.id for j in jobs)
    assert [j.created_at for j in listed] == sorted((j.created_at for j in listed), reverse=True)
    assert [j.id for j in q.list_jobs(limit=4, offset=2)] == [j.id for j in listed[2:6]]
    assert sorted(j.id for j in q.list_jobs(status="cancelled")) == sorted(j.id for j in cancelled)
    assert sorted(j.id for j in q.list_jobs(status="pending", limit=100)) == sorted(j.id for j in live)
    assert sorted(j.id for j in q.list_jobs(queue="c:d")) == sorted(j.id for j in jobs if j.queue == "c:d")
    assert [j.id for j in q.list_jobs_filtered(metadata_like='"n": 5', limit=100)] == [jobs[5].id]

    seen, after = [], None
    while True:
        page, after = q.list_jobs_after(limit=5, after=after)
        seen += [j.id for j in page]
        if after is None:
            break
    assert seen == newest_first(jobs)

    stats = q.stats()
    assert (stats["pending"], stats["cancelled"]) == (9, 3)
    assert set(q.stats_all_queues()) == {"a", "b", "c:d"}
    assert q.stats_by_queue("c:d")["pending"] == sum(1 for j in live if j.queue == "c:d")
    assert q.count_pending_by_queue("a") == sum(1 for j in live if j.queue == "a")

    archive = q.list_archived(limit=100)
    assert sorted(j.id for j in archive) == sorted(j.id for j in cancelled)
    walked, after = [], None
    while True:
        page, after = q.list_archived_after(limit=2, after=after)
        walked += [j.id for j in page]
        if after is None:
            break
    assert walked == [j.id for j in archive]


def test_cancellation_progress_and_bulk_cancellation(redis_store):
    q = redis_store.queue()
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
    assert redis_store.count("archived_jobs", "status = 5") == 8


def test_dead_letters_and_retention(redis_store):
    q = redis_store.queue()
    ids = dead_letter(q, [("x", None), ("x", None), ("y", None)])
    entries = q.dead_letters(limit=10)
    assert sorted(e["original_job_id"] for e in entries) == sorted(ids)
    assert len(q.dead_letters_by_task("x")) == 2
    page, after = q.dead_letters_after(limit=2)
    rest, last = q.dead_letters_after(limit=2, after=after)
    assert [e["id"] for e in page + rest] == [e["id"] for e in entries] and last is None

    new_id = q.retry_dead(q.dead_letters_by_task("y")[0]["id"])
    assert q.get_job(new_id).status == "pending"
    # Windows of 0 seconds: everything failed before the call is due once the clock has moved on.
    last = max(e["failed_at"] for e in q.dead_letters())
    while time.time() * 1000 <= last + 1:
        time.sleep(0.001)
    counts = json.loads(q.dry_run_retention({"dead_letter": 0, "archived_jobs": 0}))["counts"]
    assert (counts["dead_letter"], counts["archived_jobs"]) == (2, 3)
    assert len(q.dead_letters()) == 2  # the dry run deleted nothing
    assert q.purge_dead_by_task("x") == 2
    assert q.dead_letters() == []
    assert q.purge_completed(0) == 0  # nothing archived complete
    assert redis_store.count("archived_jobs", "status = 4") == 3
