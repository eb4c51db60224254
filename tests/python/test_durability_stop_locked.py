"""A stop while another process holds the store's write lock, with a real worker in a process of its own: SQLite
under BEGIN EXCLUSIVE and PostgreSQL under LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE, each held until the worker has
returned. The drain bound bounds the waits for the lock too: the worker returns within it (plus a margin for its
teardown), raising that outcomes were left, and the jobs left keep their claims until orphan recovery hands them
back: once the lock is gone, a second worker runs every job to completion, none lost."""

import json
import signal
import subprocess
import sys
import time

import cloudpickle
import pytest

from durability_helpers import start_worker, wait_for
from pg_fixtures import pg_url, schema  # noqa: F401 (fixtures)
from tarvon._tarvon import VeZadad

JOBS = 8
DRAIN = 5

# Each job, once `go` exists, leaves a file of its own and returns: its outcome then waits for the lock.
HELD_WORKER = """
    cfg = json.loads(ARG)
    q = Queue(**cfg["store"], workers=4)

    @q.task(name="mark")
    def mark(i):
        while not os.path.exists(cfg["go"]):
            time.sleep(0.01)
        open(os.path.join(cfg["done"], str(i)), "w").close()
        return i

    ready()
    code = 0
    try:
        q.run_worker(drain_timeout_secs=cfg["drain"])
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
        code = 3
    sys.exit(code)
"""

# The next worker: a worker silent for a second counts as dead here (30 s otherwise), it beats ten times a
# second and reaps often, so that the jobs the stopped worker left are taken over at once.
NEXT_WORKER = """
    cfg = json.loads(ARG)
    import tarvon.queue
    tarvon.queue.REAP_INTERVAL = 0.1
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(1000)
    q = Queue(**cfg["store"], workers=4, scheduler_reap_interval=5)

    @q.task(name="mark")
    def mark(i):
        return i

    ready()
    q.run_worker(drain_timeout_secs=5)
"""


class SqliteLocker:
    """Another process holding the SQLite file's write lock (BEGIN EXCLUSIVE) until released."""

    SCRIPT = ("import sqlite3, sys\n"
              "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
              "c.execute('BEGIN EXCLUSIVE')\n"
              "print('locked', flush=True)\n"
              "sys.stdin.readline()\n"
              "c.execute('COMMIT')\n")

    def __init__(self, db):
        self.proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT, db], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "locked"

    def release(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class PgLocker:
    """A psql session holding the jobs table in ACCESS EXCLUSIVE mode until released."""

    def __init__(self, url, schema):
        self.proc = subprocess.Popen(["psql", url, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(f'BEGIN;\nLOCK TABLE "{schema}".jobs IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n')
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "locked"

    def release(self):
        self.proc.stdin.write("COMMIT;\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def store_of(kind, tmp_path, request):
    """The keyword arguments of a Queue on the case's store, and a function that locks it."""
    if kind == "sqlite":
        db = str(tmp_path / "q.db")
        return {"db_path": db}, lambda: SqliteLocker(db)
    url, name = request.getfixturevalue("pg_url"), request.getfixturevalue("schema")
    return {"backend": "postgres", "db_url": url, "schema": name}, lambda: PgLocker(url, name)


def counts(engine):
    s = engine.stats()
    return s["pending"], s["running"], s["completed"]


@pytest.mark.long_running
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_stop_behind_a_held_write_lock_returns_within_the_drain_and_hands_the_jobs_back(tmp_path, request, kind):
    store, lock = store_of(kind, tmp_path, request)
    engine = VeZadad(**store)
    engine.enqueue_batch(["mark"] * JOBS, [cloudpickle.dumps(((i,), {})) for i in range(JOBS)])
    go, done = tmp_path / "go", tmp_path / "done"
    done.mkdir()
    cfg = {"store": store, "go": str(go), "done": str(done), "drain": DRAIN}
    proc = start_worker(tmp_path, HELD_WORKER, json.dumps(cfg))
    locker = None
    try:
        assert wait_for(lambda: counts(engine)[1] >= 4, 60), counts(engine)
        locker = lock()
        go.touch()
        # Four jobs returned; their outcomes wait for the lock.
        assert wait_for(lambda: len(list(done.iterdir())) >= 4, 60)
        stopped = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        # A stop that waited for the lock would never return: the lock goes only once it has.
        out, err = proc.communicate(timeout=100)
        took = time.monotonic() - stopped
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        if locker is not None:
            locker.release()
    print(f"stopped in {took:.1f} s behind the lock")
    assert took <= DRAIN + 10, f"the worker took {took:.1f} s to stop behind the lock"
    assert proc.returncode == 3, out + err
    assert "outcomes were not written and" in out, out + err
    # Handed back: the next worker's orphan recovery retries what the stopped worker left, and every job ends
    # complete.
    nxt = start_worker(tmp_path, NEXT_WORKER, json.dumps(cfg), name="next.py")
    try:
        finished = wait_for(lambda: counts(engine) == (0, 0, JOBS), 120, step=0.1)
    finally:
        nxt.send_signal(signal.SIGTERM)
        nxt_out, nxt_err = nxt.communicate(timeout=60)
    assert finished, counts(engine)
    assert engine.stats()["dead"] == 0
    assert nxt.returncode == 0, nxt_out + nxt_err
