"""A log topic on PostgreSQL consumed by four processes at once: every message is delivered and acknowledged, none
is handed to two consumers inside its visibility window, and a message a consumer leases and then drops comes back
once its window has passed.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_PG_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import multiprocessing
import time
from collections import Counter, defaultdict

import pytest

from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

MESSAGES = 800
CONSUMERS = 4
VISIBILITY_MS = 2000
# Consumer 0 drops every DROP_EVERY-th message it is given without acknowledging it, as a consumer that dies
# holding a lease would.
DROP_EVERY = 10


def now_ms():
    return time.time_ns() // 1_000_000


def _consumer(url, schema, index, start, acked_total, results):
    q = VeZadad(backend="postgres", db_url=url, schema=schema, pool_size=2)
    deliveries = []  # (message id, clock before the lease, clock after it)
    acked = []
    refused = []
    given = 0
    start.wait()
    deadline = time.monotonic() + 120
    while acked_total.value < MESSAGES and time.monotonic() < deadline:
        before = now_ms()
        batch = q.lease_topic_messages("t", "s", 7, VISIBILITY_MS)
        after = now_ms()
        if not batch:
            # Only dropped messages are left; they come back when their window ends.
            time.sleep(0.02)
            continue
        for m in batch:
            deliveries.append((m[0], before, after))
            given += 1
            if index == 0 and given % DROP_EVERY == 0:
                continue
            if q.ack_message("t", "s", m[0]) is not True:
                # Someone else held it too and acknowledged it first.
                refused.append(m[0])
                continue
            acked.append(m[0])
            with acked_total.get_lock():
                acked_total.value += 1
    results.put((index, deliveries, acked, refused))


@pytest.mark.long_running
def test_four_consumer_processes_share_one_log_on_postgres(pg_url, schema):
    q = VeZadad(backend="postgres", db_url=pg_url, schema=schema)
    q.declare_topic("t", "log")
    q.register_subscription("t", "s", "read", mode="log")
    for i in range(MESSAGES):
        q.publish("t", i.to_bytes(4, "big"))
    stored = psql(pg_url, f'SELECT id FROM "{schema}".topic_messages ORDER BY id').split("\n")
    assert len(stored) == MESSAGES

    ctx = multiprocessing.get_context("spawn")
    # Every consumer has opened its queue before any leases: a consumer still starting up would otherwise find the
    # log drained by the others (and the dropping one then drops nothing).
    start, acked_total, results = ctx.Barrier(CONSUMERS + 1), ctx.Value("q", 0), ctx.Queue()
    procs = [ctx.Process(target=_consumer, args=(pg_url, schema, i, start, acked_total, results))
             for i in range(CONSUMERS)]
    for p in procs:
        p.start()
    start.wait(120)
    outcomes = [results.get(timeout=150) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0

    by_message = defaultdict(list)
    acks = Counter()
    refused = []
    for index, deliveries, acked, turned_down in outcomes:
        refused += turned_down
        for message_id, before, after in deliveries:
            by_message[message_id].append((before, after, index))
        acks.update(acked)
    assert refused == []
    # None lost: every message was delivered and acknowledged exactly once.
    assert set(by_message) == set(stored)
    assert set(acks) == set(stored)
    assert set(acks.values()) == {1}
    # None to two consumers within its window: a later lease of a message was taken no earlier than the end of
    # the one before it (its store clock lies between the caller's readings before and after the call).
    for message_id, leases in by_message.items():
        leases.sort()
        for (first_before, _, _), (_, next_after, _) in zip(leases, leases[1:]):
            assert next_after >= first_before + VISIBILITY_MS, (message_id, leases)
    # The dropped messages did come back.
    redelivered = [m for m, leases in by_message.items() if len(leases) > 1]
    assert redelivered
    rows = psql(pg_url, f'SELECT COUNT(*), COUNT(*) FILTER (WHERE NOT acked), MIN(attempts) '
                        f'FROM "{schema}".topic_deliveries').split("|")
    assert rows == [str(MESSAGES), "0", "1"]
    attempts = dict(line.split("|") for line in psql(
        pg_url, f'SELECT message_id, attempts FROM "{schema}".topic_deliveries').split("\n"))
    for message_id, leases in by_message.items():
        assert int(attempts[message_id]) == len(leases), message_id
