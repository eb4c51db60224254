"""A large purge leaves room for the writers of other processes: while 200,000 archived jobs are purged (a size that
keeps the test well under a minute; the purge's batches are the same at any size), another process enqueueing 20
jobs a second all along never waits long for one enqueue."""

import json
import os
import sqlite3
import time

import pytest

from durability_helpers import start_worker
from tarvon._tarvon import VeZadad

ROWS = 200_000

ENQUEUER = """
    from tarvon._tarvon import VeZadad
    q = VeZadad(ARG)
    q.enqueue("t", b"warm")
    ready()
    rounds = []
    while not os.path.exists(ARG + ".stop"):
        started = time.monotonic()
        q.enqueue("t", b"x")
        rounds.append((started, time.monotonic()))
        time.sleep(max(0.0, 0.05 - (time.monotonic() - started)))
    print(json.dumps(rounds), flush=True)
"""


def fill_archive(db, rows):
    c = sqlite3.connect(db, timeout=60)
    c.execute(
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "completed_at, retry_count, max_retries, timeout_ms, progress, cancel_requested) "
        f"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {rows}) "
        "SELECT printf('%036d', i), 'old', 'old.task', zeroblob(64), 2, 0, i, i, i + 1, 0, 3, 30000, 100, 0 FROM n")
    c.commit()
    c.close()


@pytest.mark.long_running
def test_a_large_purge_keeps_another_processs_enqueue_waits_short(tmp_path):
    db = str(tmp_path / "purge.db")
    q = VeZadad(db)
    fill_archive(db, ROWS)
    proc = start_worker(tmp_path, ENQUEUER, db, name="enqueuer.py")
    try:
        # time.monotonic() reads the one clock of the host (CLOCK_MONOTONIC) in both processes.
        started = time.monotonic()
        purged = 0
        while True:
            n = q.purge_completed(1)
            purged += n
            if n == 0:
                break
        ended = time.monotonic()
    finally:
        open(db + ".stop", "w").close()
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    rounds = json.loads(out.strip().splitlines()[-1])
    assert purged == ROWS
    took = ended - started
    # One purge transaction over all rows would hold the write lock for the whole purge, and an enqueue behind it
    # would wait about as long; a batch holds it for milliseconds. The bound is half the purge (a loaded machine
    # stretches the purge and the scheduling delays alike), and never below 1.5 s.
    bound = max(1.5, took / 2)
    waits = [end - start for start, end in rounds]
    assert max(waits) <= bound, f"an enqueue waited {max(waits) * 1000:.0f} ms during a {took:.1f} s purge"
    # The enqueuer ran beside the whole purge: from the purge's start to its end, no longer than the bound passed
    # without an enqueue starting.
    during = [started] + [start for start, _ in rounds if started < start < ended] + [ended]
    gap = max(b - a for a, b in zip(during, during[1:]))
    assert gap <= bound, f"no enqueue started for {gap * 1000:.0f} ms of a {took:.1f} s purge"
