"""Names and counts refused at once, on every store: queue arguments, enqueue, locks, periodic schedules,
settings, task logs and queue control. A refused call raises ValueError or TypeError naming the argument (a long
value shown cut, with its length), writes nothing, and leaves the store usable; the values the queue gives a
meaning keep working."""

import math

import pytest

from input_stores import BIG, KINDS, MESSAGE_LIMIT, assert_refused, assert_shows_no_long_value, open_store
from pg_fixtures import pg_url  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

CRON = "0 * * * * *"


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param)


# ---- the queue's own arguments: refused before any file or connection ---------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, arg",
    [
        ({"namespace": "a\x00b"}, ValueError, "namespace"),
        ({"namespace": "n" * BIG}, ValueError, "namespace"),
        ({"namespace": "\ud800"}, ValueError, "namespace"),
        ({"pool_size": 0}, ValueError, "pool_size"),
        ({"scheduler_poll_interval_ms": 0}, ValueError, "scheduler_poll_interval_ms"),
        ({"backend": "postgres", "db_url": ""}, ValueError, "db_url"),
        ({"backend": "postgres", "db_url": "postgresql://u:secret@h/db\x00x"}, ValueError, "db_url"),
        ({"backend": "redis", "db_url": "redis://h\x00"}, ValueError, "db_url"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "schema": "s" * 64}, ValueError, "schema"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "schema": "s" * BIG}, ValueError, "schema"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "schema": ""}, ValueError, "Schema name"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "schema": "a\x00b"}, ValueError, "schema name 'a\\x00b'"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "schema": "a-b"}, ValueError, "schema name 'a-b'"),
        ({"backend": "postgres", "db_url": "postgresql://h/db", "pool_size": 2**31}, ValueError, "pool_size"),
        ({"db_path": "q\ud800.db"}, ValueError, "db_path"),
    ],
)
def test_a_bad_queue_argument_is_refused_before_anything_opens(tmp_path, monkeypatch, kwargs, exc, arg):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as info:
        VeZadad(**kwargs)
    message = str(info.value)
    assert type(info.value) is exc and arg in message, message
    assert len(message) < MESSAGE_LIMIT
    assert_shows_no_long_value(message)
    assert "secret" not in message
    assert list(tmp_path.iterdir()) == []


def test_the_queue_values_with_a_meaning_are_kept(tmp_path):
    q = VeZadad(str(tmp_path / "q.db"), namespace="", default_retry=-1, default_timeout=-1, scheduler_batch_size=0,
                scheduler_poll_interval_ms=1)
    job = q.enqueue("t", b"p")
    assert (job.max_retries, job.timeout_ms, job.namespace) == (-1, -1000, "")


# ---- enqueue ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, arg",
    [
        (lambda q: q.enqueue("a\x00b", b"p"), ValueError, "task_name"),
        (lambda q: q.enqueue("\udc80", b"p"), ValueError, "task_name"),
        (lambda q: q.enqueue("t", b"p", queue="q\x00"), ValueError, "queue"),
        (lambda q: q.enqueue("t", b"p", unique_key="u" * BIG), ValueError, "unique_key"),
        (lambda q: q.enqueue("t", b"p", unique_key="u\x00"), ValueError, "unique_key"),
        (lambda q: q.enqueue("t", b"p", depends_on=["x" * 2000]), ValueError, "depends_on[0]"),
        (lambda q: q.enqueue("t", b"p", debounce_key="k" * BIG, debounce_window_ms=10, debounce_max_wait_ms=20),
         ValueError, "debounce_key"),
        (lambda q: q.enqueue_batch(["a", "b\x00"], [b"1", b"2"]), ValueError, "task_names[1]"),
        (lambda q: q.enqueue_batch(["a", "b"], [b"1", b"2"], unique_keys=[None, "u" * BIG]), ValueError,
         "unique_keys[1]"),
    ],
)
def test_a_bad_enqueue_name_is_refused(store, call, exc, arg):
    assert_refused(store, call, exc, arg)


def test_the_enqueue_values_with_a_meaning_are_kept(store):
    q = store.q
    job = q.enqueue("t", b"p", timeout=-1, result_ttl=-1, unique_key="u" * 1024)
    assert (job.timeout_ms, job.unique_key) == (-1000, "u" * 1024)
    # The batch is lenient on purpose: a NaN delay is due at once, a short list falls back to the default.
    jobs = q.enqueue_batch(["a", "b"], [b"1", b"2"], priorities=[7], delay_seconds_list=[math.nan])
    assert [j.priority for j in jobs] == [7, 0]
    assert jobs[0].scheduled_at <= jobs[1].scheduled_at + 1000


# ---- locks, periodic schedules, settings, task logs, queue control -------------------------------------------


@pytest.mark.parametrize(
    "call, exc, arg",
    [
        (lambda q: q.acquire_lock("", "me"), ValueError, "lock_name"),
        (lambda q: q.acquire_lock("l", ""), ValueError, "owner_id"),
        (lambda q: q.acquire_lock("l\x00x", "me"), ValueError, "lock_name"),
        (lambda q: q.acquire_lock("l" * BIG, "me"), ValueError, "lock_name"),
        (lambda q: q.extend_lock("l", "o" * BIG), ValueError, "owner_id"),
        (lambda q: q.release_lock("", "me"), ValueError, "lock_name"),
        (lambda q: q.get_lock_info("l\x00"), ValueError, "lock_name"),
        (lambda q: q.register_periodic("", "t", CRON), ValueError, "name"),
        (lambda q: q.register_periodic("p", "", CRON), ValueError, "task_name"),
        (lambda q: q.register_periodic("p", "t", CRON, queue=""), ValueError, "queue"),
        (lambda q: q.register_periodic("p\x00", "t", CRON), ValueError, "name"),
        (lambda q: q.pause_periodic(""), ValueError, "name"),
        (lambda q: q.set_setting("", "v"), ValueError, "key"),
        (lambda q: q.set_setting("k\x00", "v"), ValueError, "key"),
        (lambda q: q.set_setting("k" * BIG, "v"), ValueError, "key"),
        (lambda q: q.set_setting_if("", None, "v"), ValueError, "key"),
        (lambda q: q.delete_setting("\ud800"), ValueError, "key"),
        (lambda q: q.write_task_log("j", "t", "", "m"), ValueError, "level"),
        (lambda q: q.write_task_log("j", "t", "info\x00", "m"), ValueError, "level"),
        (lambda q: q.write_task_log("j", "", "info", "m"), ValueError, "task_name"),
        (lambda q: q.pause_queue(""), ValueError, "queue_name"),
        (lambda q: q.pause_queue("q" * BIG), ValueError, "queue_name"),
        (lambda q: q.resume_queue("q\x00"), ValueError, "queue_name"),
        (lambda q: q.request_worker_drain(""), ValueError, "worker_id"),
        (lambda q: q.worker_heartbeat("w\x00"), ValueError, "worker_id"),
    ],
)
def test_a_bad_name_is_refused(store, call, exc, arg):
    assert_refused(store, call, exc, arg)


def test_the_administration_values_with_a_meaning_are_kept(store):
    q = store.q
    q.set_setting("k", "")
    assert q.get_setting("k") == ""
    assert q.acquire_lock("l" * 1024, "me")
    # A level is a free word; the ages below 0 put the cutoff in the future, as the administration methods say.
    job = q.enqueue("t", b"p")
    q.write_task_log(job.id, "t", "whatever-level", "m")
    assert [e["level"] for e in q.query_task_logs(level="whatever-level", since_seconds=-1)] == []
    assert [e["level"] for e in q.query_task_logs(level="whatever-level")] == ["whatever-level"]
    assert q.cancel_job(job.id)
    assert q.purge_dead(-1) == 0
    assert q.archive_old_jobs(-1) >= 0
    assert q.purge_completed(-1) >= 0
    assert q.get_metrics(since_seconds=-5) == []
    assert q.stats_by_queue("")["pending"] == 0
    assert q.count_pending_by_queue("") == 0
    q.register_periodic("p" * 1024, "t", CRON)
    assert [p["name"] for p in q.list_periodic()] == ["p" * 1024]


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.list_jobs_after(after="1:" + "x" * BIG),
        lambda q: q.list_archived_after(after="1:x\x00"),
        lambda q: q.dead_letters_after(after="1:" + "x" * BIG),
    ],
)
def test_a_page_cursor_is_bounded_like_a_name(store, call):
    assert_refused(store, call, ValueError, "after")
