"""Four worker processes share 10,000 jobs on one SQLite file while SIGTERM and Ctrl-C (SIGINT) hit them in a loop,
each stopped worker replaced by a new one: in the end every job is completed, none is running or claimed, none
ended otherwise, and no worker process ended any other way than by its signal.

The storm is counted in signals, not in time: half the jobs are there from the start and the rest arrive in slices,
the next one after each signal, so the work lasts the whole storm however fast or slow the machine runs the workers,
and the loop ends only once every slice is in, every job is done and all the signals were sent. Once they are, no
more signals come: the workers left finish the work."""

import random
import sqlite3
import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

from tarvon._tarvon import VeZadad

JOBS = 10_000
WORKERS = 4
SIGNALS = 50
# Guards against a hang only: the storm ends by its count of signals and jobs, never by this.
GIVE_UP_SECS = 900

WORKER = textwrap.dedent(
    """
    import sys
    import time
    from tarvon import Queue

    q = Queue(db_path=sys.argv[1], workers=4)

    # Each job takes a moment, so that signals find jobs running.
    @q.task(name="mark")
    def mark(i):
        time.sleep(0.02)
        return i

    print("ready", flush=True)
    try:
        q.run_worker(drain_timeout_secs=10)
    except KeyboardInterrupt:
        pass
    """
)


def counts(db):
    c = sqlite3.connect(db, timeout=60)
    one = lambda sql: c.execute(sql).fetchone()[0]  # noqa: E731
    try:
        return {
            "live": one("SELECT COUNT(*) FROM jobs"),
            "running": one("SELECT COUNT(*) FROM jobs WHERE status = 1"),
            "claims": one("SELECT COUNT(*) FROM execution_claims"),
            "completed": one("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"),
            "distinct_completed": one("SELECT COUNT(DISTINCT id) FROM archived_jobs WHERE status = 2"),
            "other_ends": one("SELECT COUNT(*) FROM archived_jobs WHERE status <> 2"),
        }
    finally:
        c.close()


def ended_by_its_signal(code, err):
    """A worker ends with 0 (Ctrl-C caught, or drained by SIGTERM), or is killed by SIGTERM outside its run (before
    the handler is installed or after it is restored), or sees Ctrl-C outside the `try` (status 1, KeyboardInterrupt)."""
    if code in (0, -15, -2):
        return True
    return code == 1 and err.rstrip().endswith("KeyboardInterrupt")


class Worker:
    def __init__(self, script, db):
        self.proc = subprocess.Popen([sys.executable, str(script), db], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        # Signals go only to workers past start-up, so that each one reaches a run.
        self.ready = self.proc.stdout.readline().strip() == "ready"

    def done(self):
        return self.proc.poll() is not None


def slices(jobs, parts):
    """The payloads of jobs 0..jobs-1: half of them in the first slice, the rest in `parts - 1` slices."""
    half = jobs // 2
    bounds = [0] + [half + (jobs - half) * k // (parts - 1) for k in range(parts)]
    return [[cloudpickle.dumps(((i,), {})) for i in range(lo, hi)] for lo, hi in zip(bounds, bounds[1:])]


@pytest.mark.long_running
def test_signal_storm_over_four_workers_completes_every_job(tmp_path):
    db = str(tmp_path / "storm.db")
    engine = VeZadad(db)
    waiting = slices(JOBS, SIGNALS)
    engine.enqueue_batch(["mark"] * len(waiting[0]), waiting.pop(0))
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    rng = random.Random(21)
    workers = [Worker(script, db) for _ in range(WORKERS)]
    ended = []
    signals_sent = 0
    give_up = time.monotonic() + GIVE_UP_SECS
    try:
        while (waiting or signals_sent < SIGNALS or counts(db)["live"] > 0) and time.monotonic() < give_up:
            for i, w in enumerate(workers):
                if w.done():
                    ended.append((w.proc.returncode, w.proc.stderr.read()))
                    workers[i] = Worker(script, db)
            if signals_sent < SIGNALS:
                target = rng.choice([w for w in workers if w.ready] or workers)
                if not target.done():
                    target.proc.send_signal(rng.choice([15, 2]))
                    signals_sent += 1
                    if waiting:
                        engine.enqueue_batch(["mark"] * len(waiting[0]), waiting.pop(0))
                time.sleep(rng.uniform(0.05, 0.3))
            else:
                # The storm is over: the workers it left finish the work, however long a loaded machine takes.
                time.sleep(0.2)
    finally:
        for w in workers:
            if not w.done():
                w.proc.send_signal(15)
        for w in workers:
            _, err = w.proc.communicate(timeout=60)
            ended.append((w.proc.returncode, err))
    final = counts(db)
    assert final["live"] == 0, final
    assert final["running"] == 0 and final["claims"] == 0, final
    assert final["completed"] == JOBS and final["distinct_completed"] == JOBS, final
    assert final["other_ends"] == 0, final
    assert signals_sent >= SIGNALS and not waiting
    bad = [(code, err[-2000:]) for code, err in ended if not ended_by_its_signal(code, err)]
    assert bad == []
