"""Publish and subscribe on a Redis queue: fan-out jobs with their origin and backlog sets, a log topic read by
cursor and by lease with stream ids, the snapshots, and names the Redis key layout cannot carry refused before
anything is written.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_REDIS_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails. Each test works in a logical database of its own."""

import json
import re

import pytest

from redis_fixtures import redis_db, redis_url  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

STREAM_ID = re.compile(r"^\d+-\d+$")


@pytest.fixture
def redis_q(redis_db):
    url, r = redis_db
    return VeZadad(backend="redis", db_url=url), r


def test_publish_fans_out_one_job_per_active_subscription_and_counts_its_backlog(redis_q):
    q, r = redis_q
    q.register_subscription("orders", "mail", "send_mail", queue="mails", priority=3)
    q.register_subscription("orders", "audit", "record", queue="audits")
    q.register_subscription("orders", "paused", "never")
    assert q.set_subscription_active("orders", "paused", False) is True
    jobs = q.publish("orders", b"order-17", notes='{"b":1}')
    assert sorted((j.task_name, j.queue) for j in jobs) == [("record", "audits"), ("send_mail", "mails")]
    for job in jobs:
        notes = json.loads(job.notes)
        assert notes["topic"] == "orders" and notes["b"] == 1
        assert r.command("ZSCORE", f"tarvon:sub:orders:{notes['subscription']}:pending", job.id) is not None
    # A topic with fan-out subscriptions only keeps no log.
    assert r.command("EXISTS", "tarvon:topic:orders") == 0
    rows = {row[1]: row for row in q.topic_backlog_stats()}
    assert set(rows) == {"mail", "audit", "paused"}
    assert rows["mail"][2:9] == ("send_mail", "mails", True, True, 1, 0, 0)
    assert rows["mail"][9] is not None and rows["mail"][9] >= 0
    assert rows["paused"][4:9] == (False, True, 0, 0, 0) and rows["paused"][9] is None
    # Removing a subscription leaves its jobs and sets.
    assert q.unsubscribe("orders", "mail") is True
    assert q.unsubscribe("orders", "mail") is False
    assert r.command("ZCARD", "tarvon:sub:orders:mail:pending") == 1


def test_a_log_topic_is_read_by_cursor_with_stream_ids(redis_q):
    q, r = redis_q
    q.declare_topic("events", "log", retention_ms=60_000)
    # Before any log subscription, the declared retention gives the expiry.
    assert q.publish("events", b"\x00", metadata="m0") == []
    q.register_subscription("events", "reader", "read", mode="log")
    for i in range(1, 5):
        assert q.publish("events", bytes([i]), metadata=f"m{i}") == []
    page = q.read_topic_messages("events", "reader", 3)
    assert [m[1] for m in page] == [b"\x00", b"\x01", b"\x02"]
    assert [m[2] for m in page] == ["m0", "m1", "m2"]
    assert all(STREAM_ID.match(m[0]) for m in page)
    first, second = r.command("XRANGE", "tarvon:topic:events", "-", "+", "COUNT", "2")
    fields = dict(zip(first[1][::2], first[1][1::2]))
    assert int(fields[b"expires_at"]) - int(fields[b"created_at"]) == 60_000
    assert second[1][::2] == [b"payload", b"created_at", b"metadata"]
    assert q.ack_topic_cursor("events", "reader", page[2][0]) is True
    assert q.ack_topic_cursor("events", "reader", page[1][0]) is False
    assert [m[1] for m in q.read_topic_messages("events", "reader", 10)] == [b"\x03", b"\x04"]
    [(topic, name, cursor, lag, age)] = q.topic_log_stats()
    assert (topic, name, cursor, lag) == ("events", "reader", page[2][0], 2)
    assert age is not None and age >= 0
    assert q.list_declared_topics()[0][:3] == ("events", "log", 60_000)


def test_leases_acks_and_nacks_on_stream_ids(redis_q):
    q, r = redis_q
    q.register_subscription("t", "s", "read", mode="log")
    for i in range(3):
        q.publish("t", bytes([i]))
    a, b = [m[0] for m in q.lease_topic_messages("t", "s", 2, 60_000)]
    [c] = [m[0] for m in q.lease_topic_messages("t", "s", 10, 60_000)]
    assert q.lease_topic_messages("t", "s", 10, 60_000) == []
    assert q.nack_message("t", "s", b) is True
    assert [m[0] for m in q.lease_topic_messages("t", "s", 10, 60_000)] == [b]
    assert q.ack_message("t", "s", a) is True
    assert q.ack_message("t", "s", a) is False
    assert q.nack_message("t", "s", a) is False
    assert r.command("HGET", "tarvon:pmdeliv:t:s", a) == b"acked"
    assert q.ack_message("t", "s", "1-0") is False
    assert len({a, b, c}) == 3 and all(STREAM_ID.match(i) for i in (a, b, c))


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda q: q.register_subscription("a:b", "c", "h"), "topic"),
        (lambda q: q.register_subscription("a", "b:c", "h"), "subscription_name"),
        (lambda q: q.register_subscription("x", "y:pending", "h"), "subscription_name"),
        (lambda q: q.register_subscription("a|b", "c", "h"), "topic"),
        (lambda q: q.register_subscription("a", "b|c", "h", mode="log"), "subscription_name"),
        (lambda q: q.declare_topic("d:e", "log"), "name"),
        (lambda q: q.publish("d:e", b"p"), "topic"),
        (lambda q: q.list_subscriptions("a|b"), "topic"),
        (lambda q: q.unsubscribe("a", "b:c"), "subscription_name"),
        (lambda q: q.set_subscription_active("a:b", "c", False), "topic"),
        (lambda q: q.read_topic_messages("a:b", "c", 10), "topic"),
        (lambda q: q.lease_topic_messages("a", "b|c", 10, 1000), "subscription_name"),
        (lambda q: q.ack_topic_cursor("a:b", "c", "1-0"), "topic"),
        (lambda q: q.ack_message("a", "b:c", "1-0"), "subscription_name"),
        (lambda q: q.nack_message("a|b", "c", "1-0"), "topic"),
    ],
)
def test_names_the_key_layout_cannot_carry_are_refused_naming_the_argument(redis_q, call, arg):
    q, r = redis_q
    before = r.command("DBSIZE")
    with pytest.raises(ValueError, match=f"^{arg} must not contain ':' or '\\|' on this store, got '"):
        call(q)
    assert r.command("DBSIZE") == before
    assert q.list_subscriptions() == []


@pytest.mark.parametrize("cursor", ["garbage", "0190a6e0-0000-7000-8000-000000000001", "5", "5-", "-3", "5-3x"])
def test_a_cursor_that_is_no_stream_id_is_refused(redis_q, cursor):
    q, _ = redis_q
    q.register_subscription("t", "s", "read", mode="log")
    with pytest.raises(ValueError, match=r"^cursor must be a message id \(<ms>-<seq>, as the read calls return them\)"):
        q.ack_topic_cursor("t", "s", cursor)
    [(_, _, stored, _, _)] = q.topic_log_stats()
    assert stored is None


def test_a_worker_on_redis_runs_the_fanout_jobs_and_the_backlog_empties(redis_db):
    import threading

    import cloudpickle

    from tarvon import Queue
    from worker_jobs import wait_until

    url, r = redis_db
    q = Queue(backend="redis", db_url=url, workers=2)
    seen = []

    @q.task(name="handle")
    def handle(n):
        seen.append(n)

    @q.task(name="boom", max_retries=0)
    def boom(n):
        raise ValueError(f"no {n}")

    q.register_subscription("orders", "mail", "handle")
    q.register_subscription("orders", "fails", "boom", max_retries=0)
    jobs = [job for n in range(10) for job in q.publish("orders", cloudpickle.dumps(((n,), {})))]
    assert len(jobs) == 20
    worker = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 5}, daemon=True)
    worker.start()
    try:
        def settled():
            rows = {row[1]: row for row in q.topic_backlog_stats()}
            return rows["mail"][6:9] == (0, 0, 0) and rows["fails"][6:9] == (0, 0, 10)
        assert wait_until(settled, timeout=30), q.topic_backlog_stats()
    finally:
        q.engine.request_shutdown()
        worker.join(60)
    assert not worker.is_alive()
    assert sorted(seen) == list(range(10))
    assert r.command("SCARD", "tarvon:sub:orders:fails:dead") == 10
    assert r.command("ZCARD", "tarvon:sub:orders:mail:pending") == 0
    assert r.command("SCARD", "tarvon:sub:orders:mail:running") == 0
