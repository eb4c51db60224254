"""Job listings through `tarvon.Queue` on a SQLite file: filters by status, queue, task, text and creation time,
over live and archived jobs together; offset and keyset pages over 150 jobs that share three creation instants;
the argument errors in their check order; reads, listings and statistics on every store."""

import json
import sqlite3
import time

import pytest

from tarvon import Queue
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures

T1, T2, T3 = 1_700_000_000_000, 1_700_000_100_000, 1_700_000_200_000


def set_created(db, ids, at):
    with sqlite3.connect(db) as c:
        for table in ("jobs", "archived_jobs"):
            c.executemany(f"UPDATE {table} SET created_at = ? WHERE id = ?", [(at, i) for i in ids])


@pytest.fixture
def tied(db):
    """150 jobs, 50 on each of three creation instants; every third one cancelled into the archive."""
    q = Queue(db_path=db)
    jobs = q.engine.enqueue_batch(["t"] * 150, [b"p"] * 150, queues=["idle"] * 150)
    ids = [j.id for j in jobs]
    for i in ids[::3]:
        assert q.cancel_job(i)
    for n, at in enumerate((T1, T2, T3)):
        set_created(db, ids[n * 50:(n + 1) * 50], at)
    created = {i: (T1, T2, T3)[n // 50] for n, i in enumerate(ids)}
    expected = sorted(ids, key=lambda i: (created[i], i), reverse=True)
    return q, expected


def walk_pages(list_after, **kwargs):
    """The ids of every page of a keyset listing, following its cursors until it gives none."""
    seen, after = [], None
    while True:
        page, after = list_after(after=after, **kwargs)
        seen += [j.id for j in page]
        if after is None:
            return seen


@pytest.mark.parametrize("limit", [1, 7, 50, 149, 150])
def test_keyset_pages_visit_every_job_once_newest_first(tied, limit):
    q, expected = tied
    seen, after, pages = [], None, 0
    while True:
        page, after = q.list_jobs_after(limit=limit, after=after)
        seen += [j.id for j in page]
        pages += 1
        assert len(page) <= limit
        if after is None:
            break
        assert after == f"{page[-1].created_at}:{page[-1].id}"
    assert seen == expected
    assert pages == len(expected) // limit + 1  # a full last page still yields a cursor, then an empty page


@pytest.mark.parametrize("limit", [7, 50])
def test_offset_pages_visit_every_job_once(tied, limit):
    q, expected = tied
    seen = []
    for offset in range(0, 150, limit):
        seen += [j.id for j in q.list_jobs(limit=limit, offset=offset)]
    assert sorted(seen) == sorted(expected) and len(seen) == 150
    created = [q.get_job(i).created_at for i in seen]
    assert created == sorted(created, reverse=True)


def test_keyset_walk_with_a_status_filter_stays_in_one_table(tied):
    q, expected = tied
    seen = walk_pages(q.list_jobs_filtered_after, status="cancelled", limit=11)
    assert seen == [i for i in expected if q.get_job(i).status == "cancelled"] and len(seen) == 50


def test_jobs_enqueued_during_a_walk_sort_ahead_of_the_cursor(tied):
    q, expected = tied
    page, after = q.list_jobs_after(limit=10)
    q.enqueue("t", queue="idle")  # created now: newer than every tied job
    rest = []
    while after is not None:
        more, after = q.list_jobs_after(limit=10, after=after)
        rest += [j.id for j in more]
    assert [j.id for j in page] + rest == expected


def test_filters(db):
    q = Queue(db_path=db)
    a = q.enqueue("alpha", queue="q1", metadata='{"tenant":"acme"}')
    b = q.enqueue("beta", queue="q2", metadata='{"tenant":"other"}')
    c = q.enqueue("alpha", queue="q2")
    assert q.cancel_job(c.id)
    set_created(db, [a.id], T1)
    set_created(db, [b.id], T2)
    set_created(db, [c.id], T3)

    def ids(jobs):
        return [j.id for j in jobs]

    assert ids(q.list_jobs()) == [c.id, b.id, a.id]  # live and archived merged, newest first
    assert ids(q.list_jobs(status="pending")) == [b.id, a.id]
    assert ids(q.list_jobs(status="cancelled")) == [c.id]
    assert ids(q.list_jobs(status="complete")) == ids(q.list_jobs(status="completed")) == []
    assert ids(q.list_jobs(queue="q2")) == [c.id, b.id]
    assert ids(q.list_jobs(task_name="alpha")) == [c.id, a.id]
    assert ids(q.list_jobs(task_name="alpha", queue="q1")) == [a.id]
    assert ids(q.list_jobs_filtered(metadata_like="acme")) == [a.id]
    assert ids(q.list_jobs_filtered(created_after=T2)) == [c.id, b.id]
    assert ids(q.list_jobs_filtered(created_before=T2)) == [b.id, a.id]
    assert ids(q.list_jobs_filtered(created_after=T2, created_before=T2)) == [b.id]
    assert q.list_jobs_filtered(created_after=T3, created_before=T1) == []
    page, cursor = q.list_jobs_filtered_after(task_name="alpha", limit=1)
    assert ids(page) == [c.id] and cursor == f"{T3}:{c.id}"
    assert ids(q.list_jobs_filtered_after(task_name="alpha", limit=1, after=cursor)[0]) == [a.id]
    assert q.list_jobs(limit=0) == [] and q.list_jobs_after(limit=0) == ([], None)
    d = q.enqueue("gamma", queue="q9")
    assert q.purge_queue("q9") == 1
    assert ids(q.list_jobs_filtered(error_like="urge")) == [d.id]
    assert ids(q.list_jobs_filtered(error_like="urge", status="pending")) == []


def test_namespace_of_a_listing_is_its_own_argument(db):
    a = Queue(db_path=db, namespace="a")
    b = Queue(db_path=db, namespace="b")
    ja, jb = a.enqueue("t", queue="idle"), b.enqueue("t", queue="idle")
    assert {j.id for j in a.list_jobs()} == {ja.id, jb.id}
    assert [j.id for j in a.list_jobs(namespace="b")] == [jb.id]
    assert [j.id for j in b.list_jobs_after(namespace="a")[0]] == [ja.id]


STATUS_ERROR = "Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled"


@pytest.mark.parametrize("method, kwargs, error, text", [
    ("list_jobs", {"limit": -1, "status": "nope"}, ValueError, "limit and offset must be non-negative"),
    ("list_jobs", {"offset": -1}, ValueError, "limit and offset must be non-negative"),
    ("list_jobs", {"status": "Pending"}, ValueError, STATUS_ERROR.format("Pending")),
    ("list_jobs", {"status": ""}, ValueError, STATUS_ERROR.format("")),
    ("list_jobs_filtered", {"offset": -1, "status": "x"}, ValueError, "limit and offset must be non-negative"),
    ("list_jobs_after", {"limit": -1, "status": "x", "after": "x"}, ValueError, "limit must be non-negative"),
    ("list_jobs_after", {"status": "x", "after": "x"}, ValueError, STATUS_ERROR.format("x")),
    ("list_jobs_filtered_after", {"after": "x"}, ValueError, "invalid cursor: x"),
    ("list_jobs_after", {"after": ":id"}, ValueError, "invalid cursor: :id"),
    ("list_jobs_after", {"after": "12:"}, ValueError, "invalid cursor: 12:"),
    ("list_jobs_after", {"after": "-1:id"}, ValueError, "invalid cursor: -1:id"),
    ("list_jobs_after", {"after": "99999999999999999999:id"}, ValueError, "invalid cursor: 99999999999999999999:id"),
    ("list_jobs", {"limit": None}, TypeError, "argument 'limit'"),
    ("list_jobs_filtered", {"created_after": "1"}, TypeError, "argument 'created_after'"),
])
def test_argument_errors_in_check_order(db, method, kwargs, error, text):
    q = Queue(db_path=db)
    with pytest.raises(error) as raised:
        getattr(q, method)(**kwargs)
    assert text in str(raised.value)
    if error is ValueError:
        assert str(raised.value) == text


def test_accepted_cursor_forms(db):
    q = Queue(db_path=db)
    for after in ("+12:id", "0:id", "12:a:b"):
        assert q.list_jobs_after(after=after) == ([], None)
    assert q.list_jobs(status=None) == []


# ---- on every store ---------------------------------------------------------------------------------------------


def newest_first(jobs):
    return [j.id for j in sorted(jobs, key=lambda j: (j.created_at, j.id), reverse=True)]


def test_reads_listings_and_statistics_on_every_store(store):
    q = store.queue()
    jobs = []
    for i in range(12):
        jobs.append(q.enqueue(f"t{i % 2}", queue=["a", "b", "c:d"][i % 3], metadata=json.dumps({"n": i})))
        # Each job a creation instant of its own: the offset pages order equal instants as the database finds them
        # (PostgreSQL may give two pages of one listing two orders), so that only distinct instants fix the order.
        while int(time.time() * 1000) <= jobs[-1].created_at:
            time.sleep(0.0005)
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

    assert walk_pages(q.list_jobs_after, limit=5) == newest_first(jobs)

    stats = q.stats()
    assert (stats["pending"], stats["cancelled"]) == (9, 3)
    assert set(q.stats_all_queues()) == {"a", "b", "c:d"}
    assert q.stats_by_queue("c:d")["pending"] == sum(1 for j in live if j.queue == "c:d")
    assert q.count_pending_by_queue("a") == sum(1 for j in live if j.queue == "a")

    archive = q.list_archived(limit=100)
    assert sorted(j.id for j in archive) == sorted(j.id for j in cancelled)
    walked = walk_pages(q.list_archived_after, limit=2)
    # The keyset pages order equal completion instants by id; the offset listing leaves them in the database's order.
    assert walked == [j.id for j in sorted(archive, key=lambda j: (j.completed_at, j.id), reverse=True)]
