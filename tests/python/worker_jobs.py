"""Helpers of the worker tests: filling a SQLite store with many jobs of one task, reading jobs and rows, waiting."""

import sqlite3
import time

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
    """A VeZadad on the store file `db`, opened once per file, for reading what the store holds."""
    engine = _engines.get(db)
    if engine is None:
        engine = _engines[db] = VeZadad(db)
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


def wait_until(predicate, timeout=10.0):
    """Polls `predicate` every 20 ms until it holds or `timeout` seconds pass; returns its last answer."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
