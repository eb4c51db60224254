"""A stop is bounded by the drain also when the store answers nothing: with a server of the test's own stopped
(SIGSTOP: its processes frozen, the worker's connections still open) while a task runs, SIGTERM ends the worker
process while the server is still frozen, about the drain bound after the signal: the "draining" status write, the
claims, the hand-back of the running job, the registry entry's removal and the heartbeats all give up at the drain
bound instead of waiting for the server. What could not be written stays as it was: the job is still claimed by
the stopped worker when the server comes back, for orphan recovery to hand back."""

import json
import os
import signal
import time

import cloudpickle
import pytest

from durability_helpers import own_postgres, own_redis, start_worker, wait_for  # noqa: F401 (fixtures)
from tarvon._tarvon import VeZadad

DRAIN_SECS = 2
# Guards against a hang only: a bounded stop ends about DRAIN_SECS after the signal, an unbounded one when the server
# answers again (or, on Redis, at its 30 s read timeout).
GIVE_UP_SECS = DRAIN_SECS + 15

WORKER = """
    cfg = json.loads(ARG)
    q = Queue(**cfg["options"], workers=2)
    started = threading.Event()

    @q.task(name="long")
    def long():
        print("started", flush=True)
        while True:
            time.sleep(0.01)

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ready()
    try:
        q.run_worker(drain_timeout_secs=cfg["drain"])
        print("RETURNED", flush=True)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
"""


def frozen_pids(kind, server):
    """The server's processes: the Redis server, or the PostgreSQL postmaster and every process it started."""
    if kind == "redis":
        return [server.proc.pid]
    postmaster = int((server.data / "postmaster.pid").read_text().split()[0])
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            children.append(int(entry))
    return [postmaster, *children]


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


@pytest.fixture(params=["postgres", "redis"])
def frozen_store(request):
    """(kind, server, Queue options) for a server of the test's own."""
    if request.param == "postgres":
        server = request.getfixturevalue("own_postgres")
        return "postgres", server, {"backend": "postgres", "db_url": server.url}
    server = request.getfixturevalue("own_redis")()
    return "redis", server, {"backend": "redis", "db_url": server.url}


@pytest.mark.long_running
def test_sigterm_with_the_store_frozen_returns_within_the_drain_bound(tmp_path, frozen_store):
    kind, server, options = frozen_store
    engine = VeZadad(**options)
    job = engine.enqueue("long", cloudpickle.dumps(((), {})))
    proc = start_worker(tmp_path, WORKER, json.dumps({"options": options, "drain": DRAIN_SECS}))
    pids = []
    try:
        assert proc.stdout.readline().strip() == "started"
        pids = frozen_pids(kind, server)
        signal_all(pids, signal.SIGSTOP)
        signalled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        ended = wait_for(lambda: proc.poll() is not None, GIVE_UP_SECS, step=0.05)
        took = time.monotonic() - signalled
        signal_all(pids, signal.SIGCONT)
        pids = []
        if not ended:
            proc.kill()
        out, err = proc.communicate(timeout=60)
        assert ended, f"the worker was still running {GIVE_UP_SECS} s after SIGTERM with the store frozen: {err}"
        assert proc.returncode == 0, err
        print(f"{kind}: the process ended {took:.2f} s after SIGTERM (drain {DRAIN_SECS} s)")
        # The hand-back could not be written: the worker says so, and the job stays claimed for orphan recovery.
        assert "RAISED worker stopped: 1 outcomes were not written by the drain bound" in out, out + err
        assert VeZadad(**options).get_job(job.id).status == "running"
    finally:
        signal_all(pids, signal.SIGCONT)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
