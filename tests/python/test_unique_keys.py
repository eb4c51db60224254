"""A unique or idempotency key is one live job's, on every store: a publish repeated with one idempotency key over
subscriptions whose jobs are live, expired or gone answers the live ones and replaces the rest, a stale job's end frees
nothing of the key's live job, and a subscriber runs once for the key."""

import itertools
import threading
import time

import cloudpickle
import pytest

from worker_jobs import WorkerThread, wait_until

SUBSCRIPTIONS = ["s0", "s1", "s2", "s3"]
# The expiry of the jobs meant to expire unstarted: past before the repeated publish, which waits for it.
SHORT = 0.05
PAYLOAD = cloudpickle.dumps(((), {}))


def subscription_of(job):
    """The subscription a fan-out job was made for (its notes name it)."""
    return next(s for s in SUBSCRIPTIONS if f'"subscription":"{s}"' in job.notes.replace(" ", ""))


def hold(q, topic, mix, key):
    """Makes each subscription's holder of `key` as `mix` says ("none", "live", "expired"): the expired ones by a
    publish with a short expiry while only they are active, the live ones by a publish without expiry while only
    they are; the holders' ids by subscription, and when the last short expiry passes (epoch seconds). Every
    subscription is active afterwards."""
    holders, expired_by = {}, 0.0
    for state, expires in (("expired", SHORT), ("live", None)):
        wanted = [s for s, m in zip(SUBSCRIPTIONS, mix) if m == state]
        if not wanted:
            continue
        for s in SUBSCRIPTIONS:
            q.set_subscription_active(topic, s, s in wanted)
        for job in q.publish(topic, PAYLOAD, idempotency_key=key, expires=expires):
            holders[subscription_of(job)] = job.id
        if expires:
            expired_by = time.time() + expires
    for s in SUBSCRIPTIONS:
        q.set_subscription_active(topic, s, True)
    return holders, expired_by


def wait_past(instant):
    """Waits until the wall clock is past `instant` (epoch seconds): the short expiries the tests chose."""
    assert wait_until(lambda: time.time() > instant + 0.005)


def test_a_repeated_publish_over_every_mix_of_holders_leaves_one_live_job_per_key(store):
    q = store.queue()
    mixes = list(itertools.product(["none", "live", "expired"], repeat=len(SUBSCRIPTIONS)))
    held = []
    last = 0.0
    for n, mix in enumerate(mixes):
        topic = f"t{n}"
        for s in SUBSCRIPTIONS:
            q.register_subscription(topic, s, "handle", mode="fanout")
        holders, expired_by = hold(q, topic, mix, "k")
        held.append(holders)
        last = max(last, expired_by)
    wait_past(last)
    # Every key's pending jobs: the live and the expired holders, then, mix by mix, a new job for each key without a
    # live holder and the end of each expired holder.
    pending = sum(m != "none" for mix in mixes for m in mix)
    assert store.count("jobs", "status = 0") == pending
    for n, mix in enumerate(mixes):
        topic = f"t{n}"
        answered = {}
        for job in q.publish(topic, PAYLOAD, idempotency_key="k"):
            answered[subscription_of(job)] = job
        assert sorted(answered) == SUBSCRIPTIONS, mix
        for s, state in zip(SUBSCRIPTIONS, mix):
            if state == "live":
                assert answered[s].id == held[n][s], (mix, s)
            else:
                assert answered[s].id != held[n].get(s), (mix, s)
            if state == "expired":
                stale = q.get_job(held[n][s])
                assert stale.status == "cancelled" and stale.error == "expired before execution", (mix, s)
                # Its end once more (a cancel, as a purge or a claim passing it would end it) frees nothing.
                q.cancel_job(held[n][s])
            assert q.get_job(answered[s].id).status == "pending", (mix, s)
        pending += mix.count("none")
        # Each key of the mix has one pending job, the one answered: every other job of its keys has ended.
        assert store.count("jobs", "status = 0") == pending, mix
        # The key still answers each subscription's live job.
        again = {subscription_of(j): j.id for j in q.publish(topic, PAYLOAD, idempotency_key="k")}
        assert again == {s: answered[s].id for s in SUBSCRIPTIONS}, mix


def test_a_subscriber_runs_once_when_the_publish_is_repeated_around_its_expiry(store, tmp_path):
    runs = tmp_path / "runs"
    q = store.queue(workers=2, scheduler_poll_interval_ms=20)

    @q.task(name="handle")
    def handle():
        from tarvon import context

        with open(runs, "a") as f:
            f.write(context.current_job().job_id + "\n")

    for s in SUBSCRIPTIONS:
        q.register_subscription("orders", s, "handle", mode="fanout")
    # s0 and s2 live, s1 and s3 expire unstarted: an expired holder follows a live one in the subscriptions' order.
    mix = ["live", "expired", "live", "expired"]
    held, expired_by = hold(q, "orders", mix, "order-7")
    wait_past(expired_by)
    first = q.publish("orders", PAYLOAD, idempotency_key="order-7")
    # The stale holders end (as a claim passing them would), then the producer retries once more.
    for s in ("s1", "s3"):
        q.cancel_job(held[s])
    second = q.publish("orders", PAYLOAD, idempotency_key="order-7")
    assert sorted(j.id for j in second) == sorted(j.id for j in first)
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: all(q.get_job(j.id).status == "complete" for j in first))
    finally:
        run.stop(q.engine)
    with open(runs) as f:
        ran = f.read().split()
    # Each subscription's job of the key ran, once; no other job of the key did.
    assert sorted(ran) == sorted(j.id for j in first)
    assert sorted(subscription_of(q.get_job(i)) for i in ran) == SUBSCRIPTIONS


def snapshot(client):
    """The keys with two live jobs at one instant of the Redis store: the live jobs' documents read in one MGET (a
    job listed but ended before it is read shows no document)."""
    import json

    ids = client.command("ZRANGE", "tarvon:jobs:all", "0", "-1")
    if not ids:
        return []
    docs = client.command("MGET", *[b"tarvon:job:" + i for i in ids])
    seen, twice = set(), []
    for raw in docs:
        if raw is None:
            continue
        doc = json.loads(raw)
        key = doc.get("unique_key")
        if key is None or doc.get("status") not in ("Pending", "Running"):
            continue
        if key in seen:
            twice.append(key)
        seen.add(key)
    return twice


def entry_ids(client):
    """The ids the Redis store's unique entries name."""
    out, cursor = [], b"0"
    while True:
        cursor, keys = client.command("SCAN", cursor, "MATCH", "tarvon:jobs:unique:*", "COUNT", "1000")
        out += [client.command("GET", k).decode() for k in keys]
        if cursor == b"0":
            return out


@pytest.mark.parametrize("store", ["redis"], indirect=True)
@pytest.mark.parametrize("round_", range(5))
def test_a_load_round_never_leaves_two_live_jobs_of_one_key(store, redis_db, round_):
    """Two publishers over overlapping idempotency keys with expiries of 0.05-0.4 s, purges of the subscriptions'
    queue between their publishes, and snapshots of every key's live jobs: never two live jobs of one key, and no
    entry left naming an ended job."""
    from redis_fixtures import RedisClient

    url, _ = redis_db
    db = int(url.rsplit("/", 1)[1])
    q = store.queue()
    # Two queues, purged in turn: a key's jobs in one are replaced while those in the other stay, and expire.
    queues = ["load-a", "load-b"]
    for n, s in enumerate(SUBSCRIPTIONS):
        q.register_subscription("load", s, "handle", queue=queues[n % 2], mode="fanout")
    keys = [f"k{i}" for i in range(40)]
    stop = threading.Event()
    faults, errors, published = [], [], [0, 0]

    def publisher(n):
        try:
            pq = store.queue()
            i = 0
            while not stop.is_set():
                i += 1
                pq.publish("load", PAYLOAD, idempotency_key=keys[(i * 7 + 3 * n) % len(keys)],
                           expires=[0.05, 0.1, 0.2, 0.4][(i // 3 + n) % 4])
                published[n] = i
                if i % 60 == 0:
                    pq.purge_queue(queues[(i // 60 + n) % 2])
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)
            stop.set()

    def watcher():
        client = RedisClient(url, db)
        try:
            while not stop.is_set():
                faults.extend(snapshot(client))
                time.sleep(0.005)
        finally:
            client.close()

    threads = [threading.Thread(target=publisher, args=(n,)) for n in (0, 1)] + [threading.Thread(target=watcher)]
    for t in threads:
        t.start()
    try:
        # Enough publishes that many meet holders whose expiry passed, at any machine's pace: the round ends on a
        # count of publishes, never on a duration.
        assert wait_until(lambda: min(published) >= 1500 or stop.is_set(), timeout=300)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert not errors, errors
    assert not faults, f"two live jobs of {sorted(set(faults))[:5]}"
    client = RedisClient(url, db)
    try:
        assert not snapshot(client)
        for job_id in entry_ids(client):
            job = q.get_job(job_id)
            assert job is not None and job.status in ("pending", "running"), f"an entry names {job_id}: {job}"
    finally:
        client.close()
