"""Consuming a log topic from Python: cursors over back-to-back appends, the lease/ack/nack cycle with its attempt
count, consumer threads and processes leasing one log at once, and the lag and backlog snapshots."""

import multiprocessing
import threading
import time
from collections import Counter

import pytest

from topic_helpers import now_ms, open_store, rows


@pytest.fixture
def path(tmp_path):
    return tmp_path / "log.db"


@pytest.fixture
def q(path):
    store = open_store(path)
    store.declare_topic("t", "log")
    store.register_subscription("t", "s", "read", mode="log")
    return store


def log_ids(path, topic="t"):
    return [r[0] for r in rows(path, "SELECT id FROM topic_messages WHERE topic = ? ORDER BY id", topic)]


def attempts(path, message_id, subscription="s"):
    return rows(path, "SELECT attempts FROM topic_deliveries WHERE subscription_name = ? AND message_id = ?",
                subscription, message_id)[0][0]


def test_cursor_read_and_ack_over_a_thousand_back_to_back_appends(q):
    for i in range(1000):
        q.publish("t", i.to_bytes(4, "big"), metadata=str(i))
    seen = []
    while True:
        page = q.read_topic_messages("t", "s", 128)
        if not page:
            break
        seen.extend(page)
        assert q.ack_topic_cursor("t", "s", page[-1][0]) is True
    assert [int.from_bytes(m[1], "big") for m in seen] == list(range(1000))
    assert [m[2] for m in seen] == [str(i) for i in range(1000)]
    ids = [m[0] for m in seen]
    assert ids == sorted(ids) and len(set(ids)) == 1000
    assert all(len(i) == 36 for i in ids)
    created = [m[4] for m in seen]
    assert created == sorted(created)


def test_the_cursor_only_moves_forward(q, path):
    for i in range(3):
        q.publish("t", bytes([i]), notes=f"n{i}")
    first = q.read_topic_messages("t", "s", 10)
    assert [(m[1], m[3]) for m in first] == [(b"\x00", "n0"), (b"\x01", "n1"), (b"\x02", "n2")]
    assert q.read_topic_messages("t", "s", 10) == first
    assert q.ack_topic_cursor("t", "s", first[1][0]) is True
    assert q.ack_topic_cursor("t", "s", first[0][0]) is False
    assert q.ack_topic_cursor("t", "s", first[1][0]) is False
    assert q.read_topic_messages("t", "s", 10) == first[2:]
    for limit in (0, -5):
        assert q.read_topic_messages("t", "s", limit) == []
        assert q.lease_topic_messages("t", "s", limit, 1000) == []
    q.register_subscription("t", "fan", "h")
    assert q.read_topic_messages("t", "fan", 10) == []
    assert q.lease_topic_messages("t", "fan", 10, 1000) == []
    assert q.ack_topic_cursor("t", "fan", first[2][0]) is False


def test_lease_ack_nack_cycle_counts_attempts(q, path):
    for i in range(3):
        q.publish("t", bytes([i]))
    a, b, c = log_ids(path)
    assert [m[0] for m in q.lease_topic_messages("t", "s", 2, 30_000)] == [a, b]
    assert [m[0] for m in q.lease_topic_messages("t", "s", 2, 30_000)] == [c]
    assert q.lease_topic_messages("t", "s", 2, 30_000) == []
    assert q.nack_message("t", "s", b) is True
    assert [m[0] for m in q.lease_topic_messages("t", "s", 5, 30_000)] == [b]
    assert (attempts(path, a), attempts(path, b)) == (1, 2)
    assert q.ack_message("t", "s", b) is True
    assert q.nack_message("t", "s", b) is False
    assert q.ack_message("t", "s", b) is False
    assert q.ack_message("t", "s", "never-leased") is False
    assert q.nack_message("t", "s", "never-leased") is False
    # A nack of a leased, unacknowledged message brings it back at once.
    q.nack_message("t", "s", a)
    assert [m[0] for m in q.lease_topic_messages("t", "s", 5, 30_000)] == [a]
    assert attempts(path, a) == 2


def test_an_expired_lease_is_delivered_again(q, path):
    q.publish("t", b"x")
    [m] = q.lease_topic_messages("t", "s", 1, 50)
    deadline = time.monotonic() + 30
    again = []
    while not again and time.monotonic() < deadline:
        again = q.lease_topic_messages("t", "s", 1, 60_000)
    assert [x[0] for x in again] == [m[0]]
    assert attempts(path, m[0]) == 2


def test_a_huge_visibility_saturates_instead_of_wrapping(q, path):
    q.publish("t", b"x")
    [m] = q.lease_topic_messages("t", "s", 1, 2**63 - 1)
    assert rows(path, "SELECT lease_expires_at FROM topic_deliveries") == [(2**63 - 1,)]
    assert q.lease_topic_messages("t", "s", 1, 2**63 - 1) == []
    assert m[1] == b"x"


def consume(q, topic, subscription, out):
    """Leases and acks until the log is drained; what it was given, in order."""
    while True:
        batch = q.lease_topic_messages(topic, subscription, 7, 600_000)
        if not batch:
            return
        for m in batch:
            out.append(m[0])
            assert q.ack_message(topic, subscription, m[0]) is True


def test_four_consumer_threads_share_one_log_without_overlap(q, path):
    for i in range(600):
        q.publish("t", i.to_bytes(4, "big"))
    got = [[] for _ in range(4)]
    failures = []

    def run(out):
        try:
            consume(q, "t", "s", out)
        except BaseException as err:  # noqa: BLE001 - reported below
            failures.append(err)

    threads = [threading.Thread(target=run, args=(g,)) for g in got]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures
    delivered = Counter(i for g in got for i in g)
    assert set(delivered) == set(log_ids(path))
    assert set(delivered.values()) == {1}
    assert rows(path, "SELECT COUNT(*), SUM(acked = 0), MAX(attempts) FROM topic_deliveries") == [(600, 0, 1)]


def _consumer_process(path, start, results):
    q = open_store(path)
    start.wait()
    out = []
    consume(q, "t", "s", out)
    results.put(out)


def test_two_consumer_processes_share_one_log_without_overlap(q, path):
    for i in range(400):
        q.publish("t", i.to_bytes(4, "big"))
    ctx = multiprocessing.get_context("spawn")
    start, results = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=_consumer_process, args=(str(path), start, results)) for _ in range(2)]
    for p in procs:
        p.start()
    start.set()
    mine = []
    consume(q, "t", "s", mine)  # this process leases too
    theirs = [results.get(timeout=120) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    delivered = Counter(mine + [i for out in theirs for i in out])
    assert set(delivered) == set(log_ids(path))
    assert set(delivered.values()) == {1}
    assert rows(path, "SELECT COUNT(*), SUM(acked = 0), MAX(attempts) FROM topic_deliveries") == [(400, 0, 1)]


def test_log_lag_snapshot(q):
    q.register_subscription("t", "fan", "h")
    before = now_ms()
    for i in range(3):
        q.publish("t", bytes([i]))
    [(topic, sub, cursor, lag, age)] = q.topic_log_stats()
    assert (topic, sub, cursor, lag) == ("t", "s", None, 3)
    assert 0 <= age <= now_ms() - before
    last = q.read_topic_messages("t", "s", 3)[-1][0]
    q.ack_topic_cursor("t", "s", last)
    assert q.topic_log_stats() == [("t", "s", last, 0, None)]


def test_backlog_snapshot_shows_a_paused_subscription_with_its_counts(q):
    q.register_subscription("t", "mail", "send", queue="mailq")
    for _ in range(2):
        q.publish("t", b"p")
    q.set_subscription_active("t", "mail", False)
    q.publish("t", b"p")  # paused: no job
    stats = {s[1]: s for s in q.topic_backlog_stats()}
    assert set(stats) == {"s", "mail"}
    topic, sub, task, queue, active, durable, pending, running, dead, age = stats["mail"]
    assert (topic, sub, task, queue, active, durable, pending, running, dead) == (
        "t", "mail", "send", "mailq", False, True, 2, 0, 0)
    assert age is not None and age >= 0
    assert stats["s"][4:] == (True, True, 0, 0, 0, None)
