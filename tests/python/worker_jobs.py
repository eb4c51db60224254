"""Filling a SQLite store with many jobs of one task, for the tests that run worker processes over it."""

import cloudpickle

from tarvon._tarvon import VeZadad


def enqueue_marks(db, count, task="mark", batch=1000):
    """Enqueues `count` jobs of `task`, job i called with the single argument i, in batches."""
    engine = VeZadad(db, workers=4)
    for start in range(0, count, batch):
        ids = range(start, min(start + batch, count))
        engine.enqueue_batch([task] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids])
