"""A lock holder and a worker process whose wall clocks disagree by 30 s or 5 min, either way round, on every store:
the worker neither takes the holder's live lock nor its leased messages, and its maintenance pass reaps the locks
that have lapsed on the store's clock and no other.

The worker's clock (or the holder's, this test process's) is moved through the test module's wall-clock offset.
The worker tries the holder's lock and lease once before it starts, then runs its maintenance passes; a lapsed
"canary" lock shows when one has run: its reap deletes every lapsed lock at once, so the holder's lock, had the
worker judged it by its own clock, would have gone with the canary."""

import ctypes
import json
import subprocess
import sys
import textwrap
import time

import native_testing
import pytest

from durability_helpers import wait_for

# Short enough that a maintenance pass 30 s ahead of the holder's clock would have reaped it at once, long enough
# that the pass comes well within it.
LOCK_TTL_MS = 20_000
VISIBILITY_MS = 60_000
LEASED = 10

WORKER = textwrap.dedent(
    """
    import ctypes, json, sys
    import tarvon._tarvon_testing
    from tarvon import Queue

    options, offset_ms = json.loads(sys.argv[1]), int(sys.argv[2])
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_wall_clock_offset_ms(ctypes.c_int64(offset_ms))
    q = Queue(**options, workers=1, scheduler_reap_interval=2)
    taken = q.acquire_lock("user-lock", "worker", LOCK_TTL_MS)
    leased = q.lease_topic_messages("t", "s", 100, VISIBILITY_MS)
    print("contended", json.dumps([taken, len(leased)]), flush=True)
    q.run_worker(queues=["idle"], worker_id="skewed-worker", drain_timeout_secs=5)
    """
).replace("LOCK_TTL_MS", str(LOCK_TTL_MS)).replace("VISIBILITY_MS", str(VISIBILITY_MS))


def now_ms():
    return time.time_ns() // 1_000_000


def set_clock_offset(offset_ms):
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_wall_clock_offset_ms(ctypes.c_int64(offset_ms))


# (the holder's clock offset, the worker's), in ms.
CASES = [(0, 30_000), (0, -30_000), (0, 300_000), (0, -300_000), (-30_000, 0), (-300_000, 0)]


@pytest.mark.long_running
@pytest.mark.parametrize("holder_ms,worker_ms", CASES, ids=[f"holder{h // 1000:+d}s-worker{w // 1000:+d}s"
                                                           for h, w in CASES])
def test_a_worker_with_another_clock_leaves_a_live_lock_and_lease_and_reaps_only_lapsed_locks(
        tmp_path, store, holder_ms, worker_ms):
    q = store.queue()
    q.declare_topic("t", "log")
    q.register_subscription("t", "s", "read", mode="log")
    for i in range(LEASED):
        q.publish("t", bytes([i]))
    taken_by = now_ms()
    set_clock_offset(holder_ms)
    try:
        assert q.acquire_lock("user-lock", "holder", LOCK_TTL_MS) is True
        held = q.get_lock_info("user-lock")
        assert len(q.lease_topic_messages("t", "s", 100, VISIBILITY_MS)) == LEASED
        # Lapsed on the store's clock a millisecond later.
        assert q.acquire_lock("canary", "holder", 1) is True
    finally:
        set_clock_offset(0)
    # Stamped by the store's clock (this host's), not the holder's.
    assert taken_by <= held["acquired_at"] <= now_ms()

    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    worker = subprocess.Popen([sys.executable, str(script), json.dumps(store.options), str(worker_ms)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = worker.stdout.readline().split(maxsplit=1)
        if len(line) != 2 or line[0] != "contended":
            _, err = worker.communicate(timeout=30)
            raise AssertionError(f"the worker did not start: {line}\n{err}")
        assert json.loads(line[1]) == [False, 0]
        assert wait_for(lambda: q.get_lock_info("canary") is None, 60), "no maintenance pass reaped the canary"
        # Still the holder's, unless its ttl ran out meanwhile (a very slow start of the worker).
        info = q.get_lock_info("user-lock")
        assert info == held or (info is None and now_ms() >= taken_by + LOCK_TTL_MS), (info, held)
    finally:
        worker.terminate()
        try:
            worker.wait(timeout=30)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait()
    if info is not None:
        assert q.extend_lock("user-lock", "holder", LOCK_TTL_MS) is True
