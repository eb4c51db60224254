"""Helpers of the worker tests: filling a SQLite store with many jobs of one task, reading jobs and rows, waiting."""

import os
import sqlite3
import threading
import time
from collections import defaultdict

import cloudpickle

from tarvon._tarvon import VeZadad


def enqueue_marks(db, count, task="mark", batch=1000):
    """Enqueues `count` jobs of `task`, job i called with the single argument i, in batches."""
    engine = VeZadad(db, workers=4)
    for start in range(0, count, batch):
        ids = range(start, min(start + batch, count))
        engine.enqueue_batch([task] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids])


# The stored statuses by the words a job's `status` gives.
STATUS_CODES = {"pending": 0, "running": 1, "complete": 2, "failed": 3, "dead": 4, "cancelled": 5}

_engines = {}


def engine_on(db):
    """A VeZadad on the store file `db`, opened once per file, for reading what the store holds.

    Keyed by the file itself, not its path: pytest removes a passed test's directory and may give the next test the
    same path, and an engine kept on the removed file would read nothing the new one holds."""
    try:
        st = os.stat(db)
        key = (db, st.st_dev, st.st_ino)
    except FileNotFoundError:
        key = (db, None, None)
    engine = _engines.get(key)
    if engine is None:
        engine = _engines[key] = VeZadad(db)
    return engine


def dead_letter_of(engine, job_id):
    """The dead-letter entry (a dict) of job `job_id` on `engine`'s store, read through the module; None if none."""
    for entry in engine.dead_letters(limit=1000):
        if entry["original_job_id"] == job_id:
            return entry
    return None


def rows(db, sql, *args):
    """The rows of a query on the SQLite file `db`, as dicts."""
    with sqlite3.connect(db) as c:
        c.row_factory = sqlite3.Row
        return [dict(r) for r in c.execute(sql, args).fetchall()]


def wait_until(predicate, timeout=120.0):
    """Polls `predicate` every 20 ms until it holds or `timeout` seconds pass; returns its last answer. The default
    bound only guards against a hang: far beyond what a worker takes to start and run a few jobs on a loaded host."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def run_until_finished(queue, job_ids):
    """Runs `queue`'s worker on this thread until every job in `job_ids` has finished."""

    def stop_when_done():
        wait_until(lambda: all(queue.get_result(j).finished for j in job_ids), timeout=30)
        queue.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker(drain_timeout_secs=5)


class WorkerThread:
    """One `run_worker` call, `target(**kwargs)`, on a thread of its own; `stop(engine)` asks `engine` for the shutdown,
    waits for the return and raises what the call raised."""

    def __init__(self, target, **kwargs):
        self.error = None
        self.returned = None
        self.thread = threading.Thread(target=self._body, args=(target, kwargs), daemon=True)
        self.thread.start()

    def _body(self, target, kwargs):
        try:
            self.returned = target(**kwargs)
        except BaseException as exc:  # noqa: BLE001 - raised again by stop()
            self.error = exc

    def stop(self, engine, timeout=60.0):
        engine.request_shutdown()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "run_worker did not return"
        if self.error is not None:
            raise self.error


def read_run_log(path):
    """The run log the crash-storm workers write (lines "start <job> <pid> <time>" and "done <job> <pid> <time>"): each
    job's starts as [(pid, time)], and the set of (job, pid) that finished. A line "fail <job> <pid> <time>" is an
    attempt the task failed on purpose before its work (to be retried): not a run."""
    starts = defaultdict(list)
    done = set()
    with open(path) as f:
        for line in f:
            kind, i, pid, at = line.split()
            if kind == "start":
                starts[int(i)].append((int(pid), float(at)))
            elif kind == "done":
                done.add((int(i), int(pid)))
            else:
                assert kind == "fail", line
    return starts, done


def check_runs_after_kills(log, jobs, kills):
    """What a crash storm may leave in its run log: every job 0..jobs-1 started, and a job ran again only after a run
    in a process that was killed (`kills`: pid -> time of its SIGKILL). Returns (jobs run twice, jobs in flight at a
    kill, longest time from a kill to the job's next start)."""
    starts, done = read_run_log(log)
    assert sorted(starts) == list(range(jobs))
    twice = {i: runs for i, runs in starts.items() if len(runs) > 1}
    recover_secs = 0.0
    for i, runs in twice.items():
        # Every run before the last was cut short by a kill, or finished in a process killed before its outcome
        # was stored: either way, in flight at that kill.
        for pid, _ in runs[:-1]:
            assert pid in kills, (i, runs)
        recover_secs = max(recover_secs, runs[-1][1] - kills[runs[-2][0]])
    in_flight = {i for i, runs in starts.items() for pid, _ in runs if pid in kills and (i, pid) not in done}
    assert in_flight <= set(twice)
    return len(twice), len(in_flight), recover_secs


def working_pids(path):
    """The processes that have started a job in the run log at `path` (see `read_run_log`): a storm kills only a
    worker that got as far as running jobs, so that on a loaded machine, where a new worker takes seconds to start,
    the kills still land on work in flight and the work goes on between them."""
    try:
        with open(path) as f:
            return {int(parts[2]) for parts in map(str.split, f) if len(parts) == 4 and parts[0] == "start"}
    except FileNotFoundError:
        return set()
