"""Dead letters through `tarvon.Queue` on a SQLite file: the entry dicts, offset, per-task and keyset pages (over
entries that failed in the same millisecond), retry as a new job that a worker runs, deletion one by one, per task
and by age, and namespace scoping; dead letters made by a worker and the retention purges on every store."""

import json
import re
import sqlite3
import time

import pytest

from tarvon import Queue
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures
from worker_jobs import WorkerThread, wait_until

KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
        "dlq_retry_count"]


def dead_letter(q, jobs):
    """Runs a worker of `q` until every job of `jobs` (task name, metadata) is dead; returns their ids."""

    def fails(*_):
        raise RuntimeError("gave up")

    for name in {task for task, _ in jobs}:
        if name not in q.tasks:
            q.task(name=name)(fails)
    ids = [q.enqueue(task, max_retries=0, metadata=meta).id for task, meta in jobs]
    run = WorkerThread(q.run_worker)
    try:
        assert wait_until(lambda: all(q.get_job(i).status == "dead" for i in ids))
    finally:
        run.stop(q.engine)
    return ids


@pytest.fixture
def seeded(tmp_path):
    db = str(tmp_path / "dlq.db")
    a, b = Queue(db_path=db, namespace="a"), Queue(db_path=db, namespace="b")
    ids_a = dead_letter(a, [("x", '{"n":1}'), ("x", None), ("x", None), ("x", None), ("y", None), ("y", None)])
    ids_b = dead_letter(b, [("x", None)])
    # Every entry of namespace a failed in the same millisecond: pages must still neither skip nor repeat.
    with sqlite3.connect(db) as c:
        c.execute("UPDATE dead_letter SET failed_at = 1700000000000 WHERE namespace = 'a'")
    return db, a, b, ids_a, ids_b


def test_entries_carry_the_nine_keys(seeded):
    _, a, _, ids_a, _ = seeded
    entries = a.dead_letters(limit=100)
    assert len(entries) == 6 and all(list(e) == KEYS for e in entries)
    first = next(e for e in entries if e["original_job_id"] == ids_a[0])
    assert first["queue"] == "default" and first["task_name"] == "x" and "gave up" in first["error"]
    assert first["retry_count"] == 0 and first["failed_at"] == 1700000000000 and first["metadata"] == '{"n":1}'
    assert first["dlq_retry_count"] == 0 and first["id"] != ids_a[0]


def test_offset_and_per_task_pages(seeded):
    _, a, b, _, ids_b = seeded
    everything = a.dead_letters(limit=100)
    paged = a.dead_letters(limit=4) + a.dead_letters(limit=4, offset=4)
    assert sorted(e["id"] for e in paged) == sorted(e["id"] for e in everything)
    assert a.dead_letters() == a.dead_letters(limit=10) and a.dead_letters(limit=0) == []
    assert {e["task_name"] for e in a.dead_letters_by_task("y")} == {"y"} and len(a.dead_letters_by_task("y")) == 2
    assert len(a.dead_letters_by_task("x", limit=3)) == 3 and a.dead_letters_by_task("x", limit=0) == []
    assert [e["original_job_id"] for e in b.dead_letters()] == ids_b


@pytest.mark.parametrize("limit", [1, 2, 4, 6])
def test_keyset_pages_over_equal_failure_times(seeded, limit):
    _, a, _, _, _ = seeded
    seen, after = [], None
    while True:
        page, after = a.dead_letters_after(limit=limit, after=after)
        seen += [e["id"] for e in page]
        if after is None:
            break
        assert after == f"{page[-1]['failed_at']}:{page[-1]['id']}"
    assert seen == sorted((e["id"] for e in a.dead_letters(limit=100)), reverse=True)
    assert a.dead_letters_after(limit=0) == ([], None)


def test_argument_errors(seeded):
    _, a, _, _, _ = seeded
    for call in (lambda: a.dead_letters(offset=-1), lambda: a.dead_letters(limit=-1),
                 lambda: a.dead_letters_by_task("x", offset=-1)):
        with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
            call()
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        a.dead_letters_after(limit=-1, after="bad")
    for bad in ("bad", ":x", "5:", "-1:x", "1.5:x"):
        with pytest.raises(ValueError, match="^" + re.escape("invalid cursor: " + bad) + "$"):
            a.dead_letters_after(after=bad)
    assert a.dead_letters_after(after="+0:x") == ([], None)
    assert a.dead_letters_after(after="-0:x") == ([], None)


def test_delete_and_purge_by_task_stay_in_the_namespace(seeded):
    _, a, b, _, _ = seeded
    entry = a.dead_letters_by_task("x", limit=1)[0]
    assert b.delete_dead(entry["id"]) is False
    assert a.delete_dead(entry["id"]) is True
    assert a.delete_dead(entry["id"]) is False
    assert a.delete_dead("no-such-entry") is False
    assert b.purge_dead_by_task("y") == 0
    assert a.purge_dead_by_task("y") == 2
    assert a.dead_letters_by_task("y") == []
    remaining_x = len(a.dead_letters_by_task("x"))
    assert a.purge_dead_by_task("x") == remaining_x
    assert a.dead_letters() == [] and len(b.dead_letters()) == 1


def test_a_retried_dead_letter_is_a_new_job_that_a_worker_runs_to_completion(db):
    q = Queue(db_path=db, namespace="a")
    other = Queue(db_path=db, namespace="b")
    broken = [True]

    @q.task(name="flip")
    def flip(n):
        if broken[0]:
            raise RuntimeError("still broken")
        return n + 1

    original = q.enqueue("flip", (41,), max_retries=0, metadata='{"tenant":"acme"}')
    run = WorkerThread(q.run_worker)
    try:
        assert wait_until(lambda: q.get_job(original.id).status == "dead")
        [entry] = q.dead_letters()
        with pytest.raises(RuntimeError, match=f"^job not found: {entry['id']}$"):
            other.retry_dead(entry["id"])  # an entry of another namespace is not there to retry
        assert q.dead_letters() == [entry]

        # Retried while the task still fails: the new job dies again and its entry counts the earlier retry.
        again = q.retry_dead(entry["id"])
        assert again != original.id and isinstance(again, str)
        with pytest.raises(RuntimeError, match=f"^job not found: {entry['id']}$"):
            q.retry_dead(entry["id"])  # the entry went with the retry
        assert wait_until(lambda: q.get_job(again).status == "dead")
        [second] = q.dead_letters()
        assert second["original_job_id"] == again and second["dlq_retry_count"] == 1

        broken[0] = False
        fixed = q.retry_dead(second["id"])
        assert wait_until(lambda: q.get_job(fixed).status == "complete")
    finally:
        run.stop(q.engine)
    done = q.get_job(fixed)
    assert (done.task_name, done.queue, done.namespace, done.payload_bytes) == (
        "flip", original.queue, "a", original.payload_bytes)
    metadata = json.loads(done.metadata)
    assert metadata["tenant"] == "acme" and metadata["__dlq_retry_count"] == 2
    assert q.dead_letters() == []
    with pytest.raises(RuntimeError, match="^job not found: no-such-entry$"):
        q.retry_dead("no-such-entry")


def set_failed_at(db, entry_id, at):
    with sqlite3.connect(db) as c:
        c.execute("UPDATE dead_letter SET failed_at = ? WHERE id = ?", (at, entry_id))


def test_purge_dead_removes_only_entries_older_than_the_window_of_its_namespace(seeded):
    db, a, b, _, _ = seeded
    now = int(time.time() * 1000)
    e = [entry["id"] for entry in a.dead_letters(limit=100)]
    # Seconds ago each entry failed; e[5] keeps its failure time of 2023.
    for entry_id, seconds_ago in zip(e, (2 * 3600, 90 * 60, 30 * 60, 60, -3600)):
        set_failed_at(db, entry_id, now - seconds_ago * 1000)
    set_failed_at(db, b.dead_letters()[0]["id"], now - 48 * 3_600_000)

    def left():
        return {entry["id"] for entry in a.dead_letters(limit=100)}

    assert a.purge_dead(3600) == 3
    assert left() == {e[2], e[3], e[4]}
    assert len(b.dead_letters()) == 1  # another namespace's old entry is not touched
    assert a.purge_dead(3600) == 0
    assert a.purge_dead(0) == 2  # everything that failed before now
    assert left() == {e[4]}
    assert a.purge_dead(-7200) == 1  # a negative age puts the cutoff in the future
    assert left() == set() and len(b.dead_letters()) == 1
    assert b.purge_dead(-(2**63)) == 1  # the cutoff saturates instead of wrapping round to the past


@pytest.mark.parametrize("method, value, error, text", [
    ("purge_dead", None, TypeError, "argument 'older_than_seconds'"),
    ("purge_dead", "60", TypeError, "argument 'older_than_seconds'"),
    ("purge_dead", 2**63, OverflowError, None),
    ("retry_dead", None, TypeError, "argument 'dead_id'"),
    ("retry_dead", 5, TypeError, "argument 'dead_id'"),
])
def test_purge_and_retry_argument_errors_write_nothing(seeded, method, value, error, text):
    _, a, _, _, _ = seeded
    before = a.dead_letters(limit=100)
    with pytest.raises(error, match=text):
        getattr(a, method)(value)
    assert a.dead_letters(limit=100) == before


def test_dead_letters_and_retention_on_every_store(store):
    q = store.queue()
    ids = dead_letter(q, [("x", None), ("x", None), ("y", None)])
    entries = q.dead_letters(limit=10)
    assert sorted(e["original_job_id"] for e in entries) == sorted(ids)
    assert len(q.dead_letters_by_task("x")) == 2
    page, after = q.dead_letters_after(limit=2)
    rest, last = q.dead_letters_after(limit=2, after=after)
    # The keyset pages order equal failure instants by id; the offset listing leaves them in the database's order.
    newest = sorted(entries, key=lambda e: (e["failed_at"], e["id"]), reverse=True)
    assert [e["id"] for e in page + rest] == [e["id"] for e in newest] and last is None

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
    assert store.count("archived_jobs", "status = 4") == 3
