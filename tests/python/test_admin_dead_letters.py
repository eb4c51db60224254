"""Dead letters through `tarvon.Queue` on a SQLite file: the entry dicts, offset, per-task and keyset pages (over
entries that failed in the same millisecond), deletion one by one and per task, and namespace scoping."""

import re
import sqlite3

import pytest

from tarvon import Queue
from test_worker_run import Run, no_queue_ref, wait_until  # noqa: F401 - fixtures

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
    run = Run(q.run_worker)
    try:
        assert wait_until(lambda: all(q.get_job(i).status == "dead" for i in ids))
    finally:
        run.stop(q.engine)
    return ids


@pytest.fixture
def store(tmp_path):
    db = str(tmp_path / "dlq.db")
    a, b = Queue(db_path=db, namespace="a"), Queue(db_path=db, namespace="b")
    ids_a = dead_letter(a, [("x", '{"n":1}'), ("x", None), ("x", None), ("x", None), ("y", None), ("y", None)])
    ids_b = dead_letter(b, [("x", None)])
    # Every entry of namespace a failed in the same millisecond: pages must still neither skip nor repeat.
    with sqlite3.connect(db) as c:
        c.execute("UPDATE dead_letter SET failed_at = 1700000000000 WHERE namespace = 'a'")
    return db, a, b, ids_a, ids_b


def test_entries_carry_the_nine_keys(store):
    _, a, _, ids_a, _ = store
    entries = a.dead_letters(limit=100)
    assert len(entries) == 6 and all(list(e) == KEYS for e in entries)
    first = next(e for e in entries if e["original_job_id"] == ids_a[0])
    assert first["queue"] == "default" and first["task_name"] == "x" and "gave up" in first["error"]
    assert first["retry_count"] == 0 and first["failed_at"] == 1700000000000 and first["metadata"] == '{"n":1}'
    assert first["dlq_retry_count"] == 0 and first["id"] != ids_a[0]


def test_offset_and_per_task_pages(store):
    _, a, b, _, ids_b = store
    everything = a.dead_letters(limit=100)
    paged = a.dead_letters(limit=4) + a.dead_letters(limit=4, offset=4)
    assert sorted(e["id"] for e in paged) == sorted(e["id"] for e in everything)
    assert a.dead_letters() == a.dead_letters(limit=10) and a.dead_letters(limit=0) == []
    assert {e["task_name"] for e in a.dead_letters_by_task("y")} == {"y"} and len(a.dead_letters_by_task("y")) == 2
    assert len(a.dead_letters_by_task("x", limit=3)) == 3 and a.dead_letters_by_task("x", limit=0) == []
    assert [e["original_job_id"] for e in b.dead_letters()] == ids_b


@pytest.mark.parametrize("limit", [1, 2, 4, 6])
def test_keyset_pages_over_equal_failure_times(store, limit):
    _, a, _, _, _ = store
    seen, after = [], None
    while True:
        page, after = a.dead_letters_after(limit=limit, after=after)
        seen += [e["id"] for e in page]
        if after is None:
            break
        assert after == f"{page[-1]['failed_at']}:{page[-1]['id']}"
    assert seen == sorted((e["id"] for e in a.dead_letters(limit=100)), reverse=True)
    assert a.dead_letters_after(limit=0) == ([], None)


def test_argument_errors(store):
    _, a, _, _, _ = store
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


def test_delete_and_purge_by_task_stay_in_the_namespace(store):
    _, a, b, _, _ = store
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
