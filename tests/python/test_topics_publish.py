"""Publishing from Python: where a message goes (the topic's log, one job per active fan-out subscription), the
jobs' notes, settings and unique keys, idempotent re-publishing, and the argument checks."""

import json
import math

import pytest

from topic_helpers import execute, messages, now_ms, open_store, rows


@pytest.fixture
def path(tmp_path):
    return tmp_path / "topics.db"


@pytest.fixture
def q(path):
    return open_store(path)


def undeclared(q):
    pass


def declared_log_with_retention(q):
    q.declare_topic("t", "log", 60_000)


def mixed_subscriptions(q):
    q.register_subscription("t", "fan", "handle", mode="fanout")
    q.register_subscription("t", "reader", "read", mode="log")


def paused_log_subscription_on_declared_topic(q):
    q.declare_topic("t", "log", 60_000)
    q.register_subscription("t", "reader", "read", mode="log")
    q.set_subscription_active("t", "reader", False)


def active_log_subscription_on_declared_topic(q):
    paused_log_subscription_on_declared_topic(q)
    q.set_subscription_active("t", "reader", True)


def paused_fanout_subscription(q):
    q.register_subscription("t", "fan", "handle")
    q.set_subscription_active("t", "fan", False)


# setup, publish options, jobs returned, messages appended, expiry of the message (ms after publish, None: none)
DECISIONS = [
    (undeclared, {}, 0, 0, None),
    (declared_log_with_retention, {}, 0, 1, 60_000),
    (declared_log_with_retention, {"expires": 10}, 0, 1, 10_000),
    (mixed_subscriptions, {}, 1, 1, None),
    (mixed_subscriptions, {"expires": 5}, 1, 1, 5_000),
    (paused_log_subscription_on_declared_topic, {}, 0, 1, 60_000),
    (active_log_subscription_on_declared_topic, {}, 0, 1, None),
    (paused_fanout_subscription, {}, 0, 0, None),
]


@pytest.mark.parametrize("setup,options,jobs,appended,expiry", DECISIONS,
                         ids=[f"{d[0].__name__}-{d[1]}" for d in DECISIONS])
def test_publish_decision_table(q, path, setup, options, jobs, appended, expiry):
    setup(q)
    before = now_ms()
    created = q.publish("t", b"payload", **options)
    after = now_ms()
    assert len(created) == jobs
    for job in created:
        assert job.task_name == "handle" and job.status == "pending"
    log = messages(path, "t")
    assert len(log) == appended
    for _id, payload, _metadata, _notes, expires_at in log:
        assert payload == b"payload"
        if expiry is None:
            assert expires_at is None
        else:
            assert before + expiry <= expires_at <= after + expiry


@pytest.mark.parametrize("notes,expected", [
    ('{"a":1,"topic":"x"}', {"a": 1, "subscription": "s", "topic": "t"}),
    ("[1]", {"subscription": "s", "topic": "t"}),
    ("not json", {"subscription": "s", "topic": "t"}),
    (None, {"subscription": "s", "topic": "t"}),
])
def test_job_notes_carry_the_origin_and_the_log_keeps_the_publishers_text(q, path, notes, expected):
    q.register_subscription("t", "s", "handle")
    q.register_subscription("t", "reader", "read", mode="log")
    # Metadata goes unchanged to the job and to the log, whatever it holds.
    [job] = q.publish("t", b"p", notes=notes, metadata="m: not json [")
    assert json.loads(job.notes) == expected
    # Compact, keys in byte order.
    assert job.notes == json.dumps(expected, separators=(",", ":"), sort_keys=True)
    assert job.metadata == "m: not json ["
    [(_id, _payload, metadata, kept_notes, _expires)] = messages(path, "t")
    assert (metadata, kept_notes) == ("m: not json [", notes)
    # The store reads the origin back out of the notes.
    assert rows(path, "SELECT topic, subscription_name FROM jobs WHERE id = ?", job.id) == [("t", "s")]


def test_fanout_jobs_follow_the_subscription_order_and_settings(tmp_path):
    q = open_store(tmp_path / "o.db", default_priority=3, default_retry=4, default_timeout=60, namespace="tenant")
    q.register_subscription("t", "b", "task_b", queue="qb", priority=7, max_retries=1, timeout_ms=30_000)
    q.register_subscription("t", "a", "task_a")
    # b registered first: it comes first although its name sorts after a's.
    execute(tmp_path / "o.db",
            "UPDATE topic_subscriptions SET created_at = created_at - 1000 WHERE subscription_name = 'b'")
    before = now_ms()
    jobs = q.publish("t", b"p", delay_seconds=2)
    assert [j.task_name for j in jobs] == ["task_b", "task_a"]
    b, a = jobs
    assert (b.queue, b.priority, b.max_retries, b.timeout_ms) == ("qb", 7, 1, 30_000)
    assert (a.queue, a.priority, a.max_retries, a.timeout_ms) == ("default", 3, 4, 60_000)
    assert all(j.namespace == "tenant" for j in jobs)
    assert all(j.scheduled_at >= before + 2000 for j in jobs)
    # The publisher's settings win over both; negative ones pass as given.
    overridden = q.publish("t", b"p", priority=-1, max_retries=0, timeout=-1, result_ttl=-1)
    assert {(j.priority, j.max_retries, j.timeout_ms) for j in overridden} == {(-1, 0, -1000)}
    ids = [j.id for j in overridden]
    assert rows(tmp_path / "o.db", "SELECT DISTINCT result_ttl_ms FROM jobs WHERE id IN (?, ?)", *ids) == [(-1000,)]


def test_idempotent_republish_returns_the_same_jobs_and_appends_again(q, path):
    q.register_subscription("orders", "mail", "send")
    q.register_subscription("orders", "audit", "read", mode="log")
    first = q.publish("orders", b"p", idempotency_key="k1")
    again = q.publish("orders", b"p", idempotency_key="k1")
    assert [j.id for j in again] == [j.id for j in first]
    assert first[0].unique_key == "k1::6:4:ordersmail"
    assert len(messages(path, "orders")) == 2
    other = q.publish("orders", b"p", idempotency_key="k2")
    assert other[0].id != first[0].id


def test_derived_keys_keep_topic_and_subscription_apart(q):
    q.register_subscription("ab", "c", "h")
    q.register_subscription("a", "bc", "h")
    [x] = q.publish("ab", b"p", idempotency_key="k")
    [y] = q.publish("a", b"p", idempotency_key="k")
    assert (x.unique_key, y.unique_key) == ("k::2:1:abc", "k::1:2:abc")
    assert x.id != y.id


@pytest.mark.parametrize("options,message", [
    ({"delay_seconds": 1e16}, "delay_seconds too large, would overflow"),
    ({"delay_seconds": math.nan}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": -1.0}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": math.inf}, "delay_seconds must be a finite non-negative number"),
    ({"expires": -0.5}, "expires must be a finite non-negative number"),
    ({"expires": 1e300}, "expires too large, would overflow"),
    ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
    ({"timeout": -(2**62)}, "timeout too large, would overflow"),
])
def test_argument_checks_refuse_before_anything_is_stored(q, path, options, message):
    q.register_subscription("t", "s", "h")
    q.register_subscription("t", "reader", "read", mode="log")
    with pytest.raises(ValueError) as err:
        q.publish("t", b"p", **options)
    assert str(err.value) == message
    assert messages(path, "t") == []
    assert rows(path, "SELECT COUNT(*) FROM jobs") == [(0,)]


def test_negative_zero_delay_is_due_at_once_and_a_str_payload_is_refused(q):
    q.register_subscription("t", "s", "h")
    before = now_ms()
    [job] = q.publish("t", b"p", delay_seconds=-0.0)
    assert before <= job.scheduled_at <= now_ms()
    with pytest.raises(TypeError):
        q.publish("t", "text")


def test_a_retention_beyond_the_end_of_time_saturates(q, path):
    q.declare_topic("t", "log", retention_ms=2**63 - 1)
    assert q.publish("t", b"p") == []
    assert [m[4] for m in messages(path, "t")] == [2**63 - 1]
