"""An outage is told when it is one, and only then, on every store: a real worker process whose store stops
answering (a Redis server frozen with SIGSTOP, another process holding the SQLite write lock, a PostgreSQL server
shut down, another session holding a lock on PostgreSQL's jobs table) tells it by one WARNING while it lasts, once a
poll round has waited its bound for the store, whatever the round waits on, and by one INFO when the worker can
claim again (not when a beat of a table no one locked gets through), whose length counts from the first call that
went unanswered. A lock held for a moment beside tasks that fork is no outage, and neither is a call cut by the worker's
own stop.

The bound of a round is shortened by its knob (2 s here instead of 10 s), and the longest pause between tries to
300 ms, so that an outage of 8 s stands for one of 40 s."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

from durability_helpers import freeze_server, own_postgres, own_redis, start_worker, wait_for  # noqa: F401
from tarvon._tarvon import VeZadad

pytestmark = pytest.mark.long_running

ANSWER_MS = 2000
OUTAGE_S = 8.0
UNAVAILABLE = "[tarvon] the store is unavailable; retrying with backoff while the worker runs: "
ANSWERS_AGAIN = "[tarvon] the store answers again after an outage of "

# The worker prints each log line as it comes, with the wall time of its record (every process of the test runs on
# this host), and takes an optional bound for its rounds. A task that forks waits for the other process's lock first
# (`locked` names the file that says it is held), so that its outcome is written while the lock is held.
WORKER = """
    cfg = json.loads(ARG)

    class Timed(logging.Handler):
        def emit(self, record):
            print("LOG %.3f %s %s" % (record.created, record.levelname, record.getMessage().replace("\\n", " | ")),
                  flush=True)

    logging.getLogger().addHandler(Timed(logging.DEBUG))
    lib = testing()
    lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_outage_max_pause_ms(300)
    if cfg.get("answer_ms"):
        lib.tarvon_testing_set_store_answer_wait_ms.argtypes = [ctypes.c_int64]
        lib.tarvon_testing_set_store_answer_wait_ms(cfg["answer_ms"])
    q = Queue(**cfg["store"], workers=2)

    @q.task(name="mark")
    def mark(i):
        return i

    @q.task(name="naps")
    def naps(i):
        time.sleep(0.05)
        return i

    @q.task(name="forks")
    def forks(i):
        end = time.monotonic() + 60
        while not os.path.exists(cfg["locked"]) and time.monotonic() < end:
            time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        return i

    ready()
    q.run_worker(drain_timeout_secs=1, worker_id="w-told")
"""

# Another process that holds the SQLite write lock: for `hold` seconds once, or, with `every`, for `hold` seconds
# every `every` seconds until the file `stop` exists, the file `locked` standing while it holds it.
HOLDER = textwrap.dedent(
    """
    import json, os, sqlite3, sys, time
    cfg = json.loads(sys.argv[1])
    c = sqlite3.connect(cfg["db"], timeout=60, isolation_level=None)
    while True:
        c.execute("BEGIN IMMEDIATE")
        open(cfg["locked"], "w").close()
        print("locked", time.time(), flush=True)
        time.sleep(cfg["hold"])
        os.unlink(cfg["locked"])
        c.execute("COMMIT")
        print("released", time.time(), flush=True)
        if not cfg.get("every") or os.path.exists(cfg["stop"]):
            break
        time.sleep(cfg["every"] - cfg["hold"])
    """
)


def hold_postgres_lock(store, hold):
    """Another session that holds an exclusive lock on the store's jobs table for `hold` seconds: the process and the
    wall time the lock was seen granted."""
    table = f"{store['schema']}.jobs"
    proc = subprocess.Popen(["psql", store["db_url"], "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", "BEGIN",
                             "-c", f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE", "-c", f"SELECT pg_sleep({hold})",
                             "-c", "COMMIT"], stdout=subprocess.DEVNULL)
    granted = (f"SELECT count(*) FROM pg_locks WHERE granted AND mode = 'AccessExclusiveLock' "
               f"AND relation = '{table}'::regclass")

    def held():
        done = subprocess.run(["psql", store["db_url"], "-X", "-At", "-c", granted], capture_output=True, text=True)
        return done.stdout.strip() == "1"

    assert wait_for(held, 60)
    return proc, time.time()


def hold_sqlite_lock(tmp_path, db, hold, every=None):
    """Starts the holder process and waits until it holds the lock; the process and the wall time it took it."""
    cfg = {"db": db, "hold": hold, "every": every, "locked": str(tmp_path / "locked"), "stop": str(tmp_path / "stop")}
    proc = subprocess.Popen([sys.executable, "-c", HOLDER, json.dumps(cfg)], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    assert first[:1] == ["locked"], first
    return proc, float(first[1])


class Away:
    """A store made to stop answering and to answer again, each instant taken on the wall clock: `since` when it
    stopped answering, `back` when it answered again."""

    def __init__(self, kind, tmp_path, store, server=None):
        self.kind, self.tmp_path, self.store, self.server = kind, tmp_path, store, server
        self.since = self.back = None
        self.pids = []
        self.holder = None

    def begin(self, hold=None):
        if self.kind == "sqlite":
            self.holder, self.since = hold_sqlite_lock(self.tmp_path, self.store["db_path"], hold or 3600)
        elif self.kind == "postgres-locked":
            self.holder, self.since = hold_postgres_lock(self.store, hold or 3600)
        elif self.kind == "redis":
            self.since = time.time()
            self.pids = freeze_server("redis", self.server)
        elif self.kind == "postgres-frozen":
            self.since = time.time()
            self.pids = freeze_server("postgres", self.server)
        else:
            # Shut down cleanly, so that no commit it answered is lost: it refuses from the start of the stop.
            self.since = time.time()
            self.server.stop("fast")

    def end(self):
        if self.since is None or self.back is not None:
            return
        if self.kind == "sqlite":
            line = self.holder.stdout.readline().split()
            self.holder.wait()
            assert line[:1] == ["released"], line
            self.back = float(line[1])
        elif self.kind == "postgres-locked":
            assert self.holder.wait(timeout=60) == 0
            self.back = time.time()
        elif self.kind in ("redis", "postgres-frozen"):
            for pid in self.pids:
                os.kill(pid, signal.SIGCONT)
            self.back = time.time()
        else:
            self.server.start()
            self.back = time.time()


def store_of_its_own(request, tmp_path, kind, name):
    """(Away, store options) for a store of `kind` of the test's own ("postgres" cut, "postgres-frozen" stopped,
    "postgres-locked" its jobs table locked by another session)."""
    if kind == "sqlite":
        store = {"backend": "sqlite", "db_path": str(tmp_path / f"{name}.db")}
        return Away("sqlite", tmp_path, store), store
    if kind == "redis":
        server = request.getfixturevalue("own_redis")()
        store = {"backend": "redis", "db_url": server.url}
        return Away("redis", tmp_path, store, server), store
    server = request.getfixturevalue("own_postgres")
    store = {"backend": "postgres", "db_url": server.url, "schema": name}
    return Away(kind, tmp_path, store, server), store


@pytest.fixture(params=["sqlite", "redis", "postgres", "postgres-locked"])
def away_store(request, tmp_path):
    """(Away, store options) for a store of the test's own."""
    return store_of_its_own(request, tmp_path, request.param, "told")


def run_job(q):
    """Enqueues a job, before any other waiting, and waits until the worker completed it."""
    job = q.enqueue("mark", cloudpickle.dumps(((1,), {})), priority=100)
    assert wait_for(lambda: q.get_job(job.id).status == "complete", 60), q.get_job(job.id).status


def stop_worker(proc):
    """SIGTERM and the worker's log lines as (wall time, level, message)."""
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    lines = []
    for line in out.splitlines():
        if line.startswith("LOG "):
            _, at, level, message = line.split(" ", 3)
            lines.append((float(at), level, message))
    return proc.returncode, lines, err


def test_an_outage_is_told_while_it_lasts_and_its_length_counts_from_the_first_unanswered_call(tmp_path, away_store):
    away, store = away_store
    q = VeZadad(**store)
    # Work for longer than the outage lasts: the worker calls the store all along, so that its first call that goes
    # unanswered comes as the store stops answering (an idle worker's comes at its next look, up to 2 s later).
    naps = cloudpickle.dumps(((0,), {}))
    q.enqueue_batch(["naps"] * 400, [naps] * 400)
    proc = start_worker(tmp_path, WORKER, json.dumps({"store": store, "answer_ms": ANSWER_MS, "locked": ""}))
    try:
        assert wait_for(lambda: q.stats()["completed"] >= 4, 60), q.stats()
        away.begin(hold=OUTAGE_S)
        time.sleep(OUTAGE_S)
        away.end()
        q = VeZadad(**store)
        assert q.stats()["pending"] > 0, q.stats()
        run_job(q)
    finally:
        away.end()
        code, lines, err = stop_worker(proc)
    shown = "\n".join(" ".join(map(str, line)) for line in lines) + err
    assert code == 0, shown
    told = [(at, m) for at, level, m in lines if level == "WARNING" and m.startswith(UNAVAILABLE)]
    ended = [(at, m) for at, level, m in lines if level == "INFO" and m.startswith(ANSWERS_AGAIN)]
    assert len(told) == 1 and len(ended) == 1, shown
    # Told while the store was away: the rounds waited their bound, not for the store to come back.
    assert away.since < told[0][0] < away.back, (away.since, away.back, shown)
    # Told once the worker can claim again: not before the store answered its rounds (the second is for the instant
    # the test took as the store's return, just after it).
    assert ended[0][0] > away.back - 1, (away.back, shown)
    length = int(ended[0][1][len(ANSWERS_AGAIN):].split()[0])
    # Within 2 s of the true length, and the half second the INFO's rounding to whole seconds may add.
    assert abs(length - (away.back - away.since)) <= 2.5, (away.back - away.since, shown)
    assert [m for _, level, m in lines if level in ("ERROR", "CRITICAL")] == [], shown


def test_tasks_that_fork_beside_a_lock_held_for_a_moment_tell_no_outage(tmp_path):
    # Every outcome is written while another process holds the write lock for 1.5 s: longer than the supervising
    # thread waits in one call (it comes back to look at signals and writes the outcome again), far shorter than a
    # round's bound. The forks make the waits for the lock stand aside.
    db = str(tmp_path / "forks.db")
    store = {"backend": "sqlite", "db_path": db}
    q = VeZadad(**store)
    ids = [q.enqueue("forks", cloudpickle.dumps(((i,), {}))).id for i in range(6)]
    locked = str(tmp_path / "locked")
    proc = start_worker(tmp_path, WORKER, json.dumps({"store": store, "locked": locked}))
    holder = None
    try:
        holder, _ = hold_sqlite_lock(tmp_path, db, hold=1.5, every=2.0)
        assert wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), 120), \
            [q.get_job(i).status for i in ids]
    finally:
        (tmp_path / "stop").touch()
        if holder is not None:
            holder.communicate(timeout=60)
        code, lines, err = stop_worker(proc)
    shown = "\n".join(" ".join(map(str, line)) for line in lines) + err
    assert code == 0, shown
    # Some outcome did wait past the supervising thread's own bound, and was written again: the case is the one meant.
    assert any(m.startswith("[tarvon] the outcome of job ") and " was written after " in m
               for _, level, m in lines if level == "INFO"), shown
    assert [m for _, level, m in lines if level in ("WARNING", "ERROR", "CRITICAL")
            and "retention is ON by default" not in m] == [], shown
    assert not any(m.startswith((UNAVAILABLE, ANSWERS_AGAIN)) for _, _, m in lines), shown


@pytest.fixture(params=["sqlite", "redis", "postgres-frozen"])
def frozen_store(request, tmp_path):
    """(Away, store options): a store that answers nothing while away, the worker's calls left waiting."""
    return store_of_its_own(request, tmp_path, request.param, "stop")


def test_a_call_cut_by_the_workers_own_stop_tells_no_outage(tmp_path, frozen_store):
    # Default bound (10 s): the stop comes while the worker's rounds still wait for the store, and cuts them.
    away, store = frozen_store
    q = VeZadad(**store)
    proc = start_worker(tmp_path, WORKER, json.dumps({"store": store, "locked": ""}))
    try:
        run_job(q)
        away.begin(hold=20)
        # Longer than an idle worker goes without calling the store (2 s), far shorter than a round's bound: the
        # worker's loop waits inside a call for the store.
        time.sleep(3.5)
        proc.send_signal(signal.SIGTERM)
        assert wait_for(lambda: proc.poll() is not None, 60)
        gone_while_away = away.back is None
    finally:
        if away.holder is not None:
            away.holder.kill()
            away.holder.wait()
            away.back = time.time()
        away.end()
        code, lines, err = stop_worker(proc)
    shown = "\n".join(" ".join(map(str, line)) for line in lines) + err
    assert gone_while_away, shown
    assert not any(m.startswith((UNAVAILABLE, ANSWERS_AGAIN)) for _, _, m in lines), shown
