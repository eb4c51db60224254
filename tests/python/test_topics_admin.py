"""Declared topics and subscriptions from Python: declaring, registering again, pausing, removing, the reap of
ephemeral subscriptions behind the reaper election, and the package methods that hand these calls through."""

import inspect

import pytest

from tarvon import Queue
from tarvon._topics import QueueTopics
from tarvon._tarvon import VeZadad
from topic_helpers import execute, now_ms, open_store, rows
from test_worker_run import no_queue_ref  # noqa: F401 - fixtures


@pytest.fixture
def path(tmp_path):
    return tmp_path / "subs.db"


@pytest.fixture
def q(path):
    return open_store(path)


@pytest.mark.parametrize("mode,retention,error,message", [
    ("fanout", None, RuntimeError, 'config error: only "log" topics are declarable, got Fanout'),
    ("fanout", -1, RuntimeError, 'config error: only "log" topics are declarable, got Fanout'),
    ("Log", None, ValueError, "unknown subscription mode 'Log' (expected 'fanout' or 'log')"),
    ("log", -1, RuntimeError, "config error: topic retention_ms must be non-negative"),
    ("log", 0, None, None),
])
def test_declare_topic_checks(q, mode, retention, error, message):
    if error is None:
        assert q.declare_topic("t", mode, retention) is None
        assert [t[:3] for t in q.list_declared_topics()] == [("t", "log", 0)]
        return
    with pytest.raises(error) as err:
        q.declare_topic("t", mode, retention)
    assert str(err.value) == message
    assert q.list_declared_topics() == []


def test_declaring_twice_keeps_created_at_and_takes_the_new_retention(q):
    before = now_ms()
    q.declare_topic("t", "log")
    [(name, mode, retention, created_at)] = q.list_declared_topics()
    assert (name, mode, retention) == ("t", "log", None) and before <= created_at <= now_ms()
    q.declare_topic("t", "log", retention_ms=5000)
    assert q.list_declared_topics() == [("t", "log", 5000, created_at)]


@pytest.mark.parametrize("kwargs,message", [
    ({"durable": False}, "an ephemeral subscription (durable=false) requires owner_worker_id"),
    ({"durable": False, "mode": "bad"}, "an ephemeral subscription (durable=false) requires owner_worker_id"),
    ({"mode": "fanout "}, "unknown subscription mode 'fanout ' (expected 'fanout' or 'log')"),
])
def test_register_refusals(q, kwargs, message):
    with pytest.raises(ValueError) as err:
        q.register_subscription("t", "s", "h", **kwargs)
    assert str(err.value) == message
    assert q.list_subscriptions() == []


def test_registering_again_keeps_active_created_at_and_cursor(q, path):
    q.register_subscription("t", "s", "old_task", mode="log", timeout_ms=30_000)
    assert rows(path, "SELECT timeout_ms FROM topic_subscriptions") == [(30_000,)]
    q.declare_topic("t", "log")
    for i in range(3):
        q.publish("t", bytes([i]))
    first = q.read_topic_messages("t", "s", 1)[0][0]
    assert q.ack_topic_cursor("t", "s", first) is True
    assert q.set_subscription_active("t", "s", False) is True
    [(created_at,)] = rows(path, "SELECT created_at FROM topic_subscriptions")

    q.register_subscription("t", "s", "new_task", queue="other", priority=2, mode="log")
    assert q.list_subscriptions("t") == []
    assert q.list_subscriptions() == [("t", "s", "new_task", "other", False, True)]
    assert rows(path, "SELECT created_at, cursor, priority, timeout_ms FROM topic_subscriptions") == [
        (created_at, first, 2, None)]
    assert [m[1] for m in q.read_topic_messages("t", "s", 10)] == [b"\x01", b"\x02"]


def test_listing_pausing_and_removing(q):
    q.register_subscription("t", "b", "h")
    q.register_subscription("t", "a", "h", queue="q2", durable=False, owner_worker_id="w")
    q.register_subscription("u", "c", "h")
    assert sorted(q.list_subscriptions()) == [("t", "a", "h", "q2", True, False),
                                              ("t", "b", "h", "default", True, True),
                                              ("u", "c", "h", "default", True, True)]
    assert {s[1] for s in q.list_subscriptions("t")} == {"a", "b"}
    assert q.set_subscription_active("t", "b", False) is True
    assert [s[1] for s in q.list_subscriptions("t")] == ["a"]
    assert q.set_subscription_active("t", "b", True) is True
    for missing in ("nope",):
        assert q.unsubscribe("t", missing) is False
        assert q.set_subscription_active("t", missing, False) is False
    assert q.unsubscribe("t", "a") is True
    assert [s[1] for s in q.list_subscriptions("t")] == ["b"]


def test_ephemeral_subscriptions_are_reaped_by_the_elected_owner_only(q, path):
    q.register_subscription("t", "gone-old", "h", durable=False, owner_worker_id="gone")
    q.register_subscription("t", "gone-young", "h", durable=False, owner_worker_id="gone")
    q.register_subscription("t", "durable", "h", durable=True, owner_worker_id="gone")
    q.register_subscription("t", "unowned", "h")
    # Older than the minute a fresh subscription is spared.
    execute(path, "UPDATE topic_subscriptions SET created_at = created_at - 120000 WHERE subscription_name != ?",
            "gone-young")

    assert q.acquire_lock("tarvon:reaper", "leader", 60_000) is True
    assert q.reap_ephemeral_subscriptions("follower") == 0
    assert len(q.list_subscriptions()) == 4
    assert q.reap_ephemeral_subscriptions(worker_id="leader") == 1
    assert sorted(s[1] for s in q.list_subscriptions()) == ["durable", "gone-young", "unowned"]
    # Without a worker id there is no election: the sweep runs, finding nothing more.
    assert q.reap_ephemeral_subscriptions() == 0


def test_a_registered_owner_keeps_its_ephemeral_subscription_whatever_its_heartbeat_says(q, path):
    # The sweep reads no heartbeat against this process's clock: an owner stays until the registry reaper, judging
    # on its own clock, has taken its entry out.
    execute(path, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('alive', ?)", now_ms())
    execute(path, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('stale', ?)", now_ms() - 60_000)
    q.register_subscription("t", "mine", "h", durable=False, owner_worker_id="alive")
    q.register_subscription("t", "stale's", "h", durable=False, owner_worker_id="stale")
    q.register_subscription("t", "theirs", "h", durable=False, owner_worker_id="gone")
    execute(path, "UPDATE topic_subscriptions SET created_at = created_at - 120000")
    assert q.reap_ephemeral_subscriptions() == 1
    assert sorted(s[1] for s in q.list_subscriptions()) == ["mine", "stale's"]


TOPIC_METHODS = sorted(n for n, v in vars(QueueTopics).items() if inspect.isfunction(v) and not n.startswith("_"))


def params(fn):
    return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]


def test_every_topic_method_matches_the_engine():
    assert len(TOPIC_METHODS) == 15
    for name in TOPIC_METHODS:
        native = getattr(VeZadad, name)
        mine = getattr(Queue, name)
        assert inspect.getdoc(mine) == inspect.getdoc(native), name
        assert params(mine) == params(native), name


class Recorder:
    """An engine that answers every call with its name and arguments."""

    def __getattr__(self, name):
        return lambda *args: (name, args)


def test_topic_calls_pass_through_in_order(no_queue_ref):  # noqa: F811
    q = Queue(engine=Recorder())
    assert q.publish("t", b"p", notes="n", result_ttl=3) == (
        "publish", ("t", b"p", None, None, "n", None, None, None, None, None, 3))
    assert q.register_subscription("t", "s", "h", mode="log") == (
        "register_subscription", ("t", "s", "h", "default", True, None, None, None, None, "log"))
    assert q.lease_topic_messages("t", "s", 5, 100) == ("lease_topic_messages", ("t", "s", 5, 100))


def test_the_heartbeat_of_the_elected_worker_sweeps_ephemeral_subscriptions_of_gone_owners(q, path):
    execute(path, "INSERT INTO workers (worker_id, last_heartbeat) VALUES ('beating', ?)", now_ms())
    q.register_subscription("t", "gone", "h", durable=False, owner_worker_id="gone")
    q.register_subscription("t", "mine", "h", durable=False, owner_worker_id="beating")
    execute(path, "UPDATE topic_subscriptions SET created_at = created_at - 120000")
    # Another process holds the reaper election: this worker's beat sweeps nothing.
    assert q.acquire_lock("tarvon:reaper", "other", 60_000) is True
    q.worker_heartbeat("beating")
    assert sorted(s[1] for s in q.list_subscriptions()) == ["gone", "mine"]
    assert q.release_lock("tarvon:reaper", "other") is True
    q.worker_heartbeat("beating")
    assert [s[1] for s in q.list_subscriptions()] == ["mine"]
