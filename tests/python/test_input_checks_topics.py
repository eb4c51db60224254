"""Topic arguments refused at once, on every store: publishing, declaring, subscribing and consuming.
A refused call names the argument, writes nothing and leaves the store usable; a limit below 1 still reads as an
empty page, and a negative timeout on publish still overrides the subscriptions'."""

import pytest

from input_stores import BIG, KINDS, assert_refused, open_store
from pg_fixtures import pg_url  # noqa: F401 - fixtures

ID = "01890a5d-ac96-7000-8000-000000000000"


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    s = open_store(request, tmp_path, request.param)
    s.q.declare_topic("log-t", "log")
    s.q.register_subscription("log-t", "reader", "handle", mode="log")
    s.q.register_subscription("fan-t", "sub", "handle")
    return s


@pytest.mark.parametrize(
    "call, exc, arg",
    [
        (lambda q: q.publish("", b"p"), ValueError, "topic"),
        (lambda q: q.publish("fan-t\x00", b"p"), ValueError, "topic"),
        (lambda q: q.publish("t" * BIG, b"p"), ValueError, "topic"),
        (lambda q: q.publish("fan-t", b"p", max_retries=-1), ValueError, "max_retries"),
        (lambda q: q.publish("fan-t", b"p", idempotency_key="k" * BIG), ValueError, "idempotency_key"),
        (lambda q: q.publish("fan-t", b"p", idempotency_key=""), ValueError, "idempotency_key must not be empty"),
        (lambda q: q.declare_topic("", "log"), ValueError, "name"),
        (lambda q: q.declare_topic("t" * BIG, "log"), ValueError, "name"),
        (lambda q: q.register_subscription("fan-t", "", "handle"), ValueError, "subscription_name"),
        (lambda q: q.register_subscription("fan-t", "s2", ""), ValueError, "task_name"),
        (lambda q: q.register_subscription("fan-t", "s2", "handle", queue=""), ValueError, "queue"),
        (lambda q: q.register_subscription("", "s2", "handle"), ValueError, "topic"),
        (lambda q: q.register_subscription("fan-t", "s2", "handle", timeout_ms=-1), ValueError, "timeout_ms"),
        (lambda q: q.register_subscription("fan-t", "s2", "handle", max_retries=-1), ValueError, "max_retries"),
        (lambda q: q.register_subscription("fan-t", "s2", "handle", durable=False, owner_worker_id=""), ValueError,
         "owner_worker_id"),
        (lambda q: q.unsubscribe("fan-t", "s\x00"), ValueError, "subscription_name"),
        (lambda q: q.read_topic_messages("", "reader", 10), ValueError, "topic"),
        (lambda q: q.lease_topic_messages("log-t", "reader", 10, -1), ValueError, "visibility_ms"),
        (lambda q: q.ack_topic_cursor("log-t", "reader", "garbage"), ValueError, "cursor"),
        (lambda q: q.ack_topic_cursor("log-t", "reader", "9" * BIG), ValueError, "cursor"),
        (lambda q: q.ack_topic_cursor("log-t", "reader", ID.upper()), ValueError, "cursor"),
        (lambda q: q.ack_message("log-t", "reader", "m" * BIG), ValueError, "message_id"),
        (lambda q: q.reap_ephemeral_subscriptions("w\x00"), ValueError, "worker_id"),
    ],
)
def test_a_bad_topic_argument_is_refused(store, call, exc, arg):
    assert_refused(store, call, exc, arg)


def test_the_topic_values_with_a_meaning_are_kept(store):
    q = store.q
    q.publish("log-t", b"m1")
    # The metadata travels as the publisher wrote it, whatever it holds.
    jobs = q.publish("fan-t", b"p", timeout=-1, result_ttl=-1, metadata="m: not json [")
    assert [(j.timeout_ms, j.metadata) for j in jobs] == [(-1000, "m: not json [")]
    # A limit below 1 is an empty page; a lease of 0 ms ends at once.
    assert q.read_topic_messages("log-t", "reader", -1) == []
    assert q.lease_topic_messages("log-t", "reader", 0, 1000) == []
    assert q.lease_topic_messages("log-t", "reader", -1, 1000) == []
    (message,) = q.lease_topic_messages("log-t", "reader", 10, 0)
    assert q.ack_topic_cursor("log-t", "reader", message[0]) is True
    assert q.read_topic_messages("log-t", "reader", 10) == []
    # A well-formed id that is not the next message is the store's to judge: it moves the cursor only forward. A
    # message id on Redis is the id of its stream entry (<ms>-<seq>), not a UUID.
    before = "1-0" if store.kind == "redis" else ID
    assert q.ack_topic_cursor("log-t", "reader", before) is False
    q.declare_topic("kept", "log", retention_ms=0)
