"""Named locks from Python: acquire, extend, release, expiry, the ttl checks, and a race between processes."""

import multiprocessing
import time

import pytest

from tarvon._tarvon import VeZadad

INT64_MAX = 2**63 - 1


@pytest.fixture
def q(tmp_path):
    return VeZadad(str(tmp_path / "locks.db"))


def now_ms():
    return time.time_ns() // 1_000_000


def test_acquire_extend_release_and_the_lock_dict(q):
    before = now_ms()
    assert q.acquire_lock("L", "a") is True
    info = q.get_lock_info("L")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert info["lock_name"] == "L" and info["owner_id"] == "a"
    assert before <= info["acquired_at"] <= now_ms()
    assert info["expires_at"] - info["acquired_at"] == 30000

    assert q.extend_lock("L", "a", ttl_ms=120_000) is True
    assert q.get_lock_info("L")["expires_at"] >= info["acquired_at"] + 120_000
    assert q.release_lock(lock_name="L", owner_id="a") is True
    assert q.get_lock_info("L") is None
    assert q.release_lock("L", "a") is False
    assert q.get_lock_info("never") is None


def test_a_held_lock_refuses_everyone_and_other_owners_change_nothing(q):
    assert q.acquire_lock("L", "a", 60_000) is True
    held = q.get_lock_info("L")
    assert q.acquire_lock("L", "a", 60_000) is False
    assert q.acquire_lock("L", "b", 60_000) is False
    assert q.extend_lock("L", "b", 1) is False
    assert q.release_lock("L", "b") is False
    assert q.get_lock_info("L") == held


def test_an_expired_lock_is_taken_over_by_any_owner(q):
    assert q.acquire_lock("L", "a", ttl_ms=20) is True
    expires = q.get_lock_info("L")["expires_at"]
    while now_ms() <= expires:
        time.sleep(0.005)
    # Still shown (the store keeps it until taken over or reaped), but free.
    assert q.get_lock_info("L")["owner_id"] == "a"
    assert q.acquire_lock("L", "b") is True
    assert q.get_lock_info("L")["owner_id"] == "b"
    assert q.extend_lock("L", "a") is False


def test_queues_of_different_namespaces_share_one_lock(tmp_path):
    one = VeZadad(str(tmp_path / "ns.db"), namespace="one")
    two = VeZadad(str(tmp_path / "ns.db"), namespace="two")
    assert one.acquire_lock("L", "a") is True
    assert two.acquire_lock("L", "b") is False
    assert two.get_lock_info("L")["owner_id"] == "a"


@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl", [0, -1, -(2**63)])
def test_a_ttl_that_is_not_positive_is_refused_before_the_store(q, method, ttl):
    q.acquire_lock("L", "a")
    before = q.get_lock_info("L")
    with pytest.raises(ValueError, match=r"^ttl_ms must be positive$"):
        getattr(q, method)("L", "a", ttl)
    assert q.get_lock_info("L") == before


def test_ttl_argument_faults(q):
    with pytest.raises(TypeError, match="ttl_ms"):
        q.acquire_lock("L", "a", None)
    with pytest.raises(OverflowError):
        q.acquire_lock("L", "a", 2**63)
    with pytest.raises(TypeError):
        q.acquire_lock("L")
    with pytest.raises(TypeError, match="owner_id"):
        q.release_lock("L", 5)


def test_a_ttl_beyond_the_integer_range_saturates(q):
    assert q.acquire_lock("L", "a", INT64_MAX) is True
    assert q.get_lock_info("L")["expires_at"] == INT64_MAX
    assert q.acquire_lock("L", "b") is False
    assert q.extend_lock("L", "a", INT64_MAX) is True
    assert q.get_lock_info("L")["expires_at"] == INT64_MAX


def _race(path, start, results):
    q = VeZadad(path)
    start.wait()
    results.put(q.acquire_lock("race", f"p{multiprocessing.current_process().pid}", 60_000))


def test_processes_racing_for_one_lock_elect_exactly_one(tmp_path):
    path = str(tmp_path / "race.db")
    VeZadad(path)  # migrated once, so the racers only contend for the lock
    ctx = multiprocessing.get_context("spawn")
    start, results = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=_race, args=(path, start, results)) for _ in range(4)]
    for p in procs:
        p.start()
    start.set()
    answers = [results.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert sorted(answers) == [False, False, False, True]
    assert VeZadad(path).get_lock_info("race")["owner_id"].startswith("p")
