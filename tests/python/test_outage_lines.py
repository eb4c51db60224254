"""What a worker logs through a store outage, as README promises it: one WARNING when the outage starts, at most one
a minute while it lasts, one INFO when the store answers again, and no ERROR, whichever of the worker's threads met
the outage (the poller, the heartbeat, the wake listener, the maintenance's orphan recovery and periodic check).
Each case runs a real worker process against a server of the test's own, stopped and started again, with the
worker's periods shortened by the test knobs: a liveness window of 3 s (a beat every 500 ms), maintenance every 2
ticks, the periodic check every 2 ticks, so that an outage of four windows (12 s; 20 s on PostgreSQL, past its pool's
10 s wait for a connection) stands for one of 40 s, beyond the liveness window. The Redis server that comes back
without its data leaves the worker's registry entry gone: the worker says so, without blaming a reap that never
happened."""

import json
import signal
import time

import cloudpickle
import pytest

from durability_helpers import own_postgres, own_redis, start_worker, wait_for  # noqa: F401 (fixtures)
from tarvon._tarvon import VeZadad

WINDOW_MS = 3000

WORKER = """
    cfg = json.loads(ARG)
    os.environ["TARVON_PERIODIC_CHECK_TICKS"] = "2"
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(cfg["window_ms"])
    lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_outage_max_pause_ms(300)
    lib.tarvon_testing_set_redis_io_timeout_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_redis_io_timeout_ms(1000)
    q = Queue(**cfg["store"], scheduler_reap_interval=2, retention={})

    @q.periodic("0 0 3 * * *", name="nightly")
    def nightly():
        pass

    @q.task(name="mark")
    def mark(i):
        return i

    ready()
    q.run_worker(drain_timeout_secs=5, worker_id="w-outage")
    for line in LINES.lines:
        print("LOG " + line.replace("\\n", " | "), flush=True)
"""


def beat_of(q):
    """The last heartbeat the store holds for the worker, or None without its entry."""
    return next((w["last_heartbeat"] for w in q.list_workers() if w["worker_id"] == "w-outage"), None)


def run_through_outage(tmp_path, store, server, restart, outage_s=WINDOW_MS / 1000 * 4):
    """Starts the worker, stops `server` for `outage_s` (four liveness windows), `restart`s it, waits until the
    worker serves again (a job enqueued after the return completes), stops the worker; its log lines as (level,
    message)."""
    proc = start_worker(tmp_path, WORKER, json.dumps({"store": store, "window_ms": WINDOW_MS}))
    try:
        q = VeZadad(**store)
        assert wait_for(lambda: [w for w in q.list_workers() if w["worker_id"] == "w-outage"], 60)
        server.stop()
        time.sleep(outage_s)
        restart()
        q = VeZadad(**store)
        q.enqueue("mark", cloudpickle.dumps(((1,), {})))
        assert wait_for(lambda: q.stats()["completed"] >= 1, 60), q.stats()
        # Two beats have reached the store since the job completed: the first beat after the return, which
        # logs what the outage left behind, is among them.
        for _ in range(2):
            seen = beat_of(q)
            assert wait_for(lambda: beat_of(q) not in (None, seen), 60)
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    return [tuple(line[4:].split(" ", 1)) for line in out.splitlines() if line.startswith("LOG ")]


# What a worker says when, after the outage, its registry entry is gone: news of its own, not the outage's.
ENTRY_GONE = ("[tarvon] worker w-outage found its registry entry gone; it takes no other worker for dead for 3 s, "
              "while the others beat again",
              "[tarvon] worker w-outage was missing from the worker registry (the store lost it, or a worker that took "
              "this one for dead removed it); registered again")


def assert_one_voice(lines, entry_may_go=False):
    shown = "\n".join(" ".join(line) for line in lines)
    warnings = [m for level, m in lines if level == "WARNING"]
    assert [level for level, _ in lines if level in ("ERROR", "CRITICAL")] == [], shown
    if entry_may_go and warnings[1:] == list(ENTRY_GONE):
        warnings = warnings[:1]
    assert len(warnings) == 1, shown
    assert warnings[0].startswith("[tarvon] the store is unavailable; retrying with backoff while the worker runs: "), \
        shown
    ends = [m for level, m in lines if level == "INFO" and "the store answers again after an outage of" in m]
    assert len(ends) == 1, shown


@pytest.mark.long_running
def test_a_redis_outage_is_logged_once_when_it_starts_and_once_when_it_ends(own_redis, tmp_path):  # noqa: F811
    server = own_redis("always")
    store = {"backend": "redis", "db_url": server.url}
    assert_one_voice(run_through_outage(tmp_path, store, server, server.start))


@pytest.mark.long_running
def test_a_postgres_outage_is_logged_once_when_it_starts_and_once_when_it_ends(own_postgres, tmp_path):  # noqa: F811
    store = {"backend": "postgres", "db_url": own_postgres.url, "schema": "outage"}
    # Past the pool's 10 s wait for a connection by far: the poller's round fails within the outage. The worker's
    # registry entry may be gone when the store answers again (the calls that waited out the outage in the pool
    # run on), which it says apart from the outage.
    assert_one_voice(run_through_outage(tmp_path, store, own_postgres, own_postgres.start, outage_s=20),
                     entry_may_go=True)


@pytest.mark.long_running
def test_a_redis_that_comes_back_without_its_data_is_named_as_such(own_redis, tmp_path):  # noqa: F811
    server = own_redis("always")
    store = {"backend": "redis", "db_url": server.url}

    def start_empty():
        for f in server.root.rglob("*"):
            if f.is_file():
                f.unlink()
        server.start()

    lines = run_through_outage(tmp_path, store, server, start_empty)
    shown = "\n".join(" ".join(line) for line in lines)
    assert [level for level, _ in lines if level in ("ERROR", "CRITICAL")] == [], shown
    gone = [m for level, m in lines if level == "WARNING" and "was missing from the worker registry" in m]
    assert gone == ["[tarvon] worker w-outage was missing from the worker registry (the store lost it, or a worker "
                    "that took this one for dead removed it); registered again"], shown
