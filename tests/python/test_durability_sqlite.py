"""A SQLite store under faults, each case with a real worker in a process of its own: the write-ahead log stays
bounded through 50,000 jobs; a full disk whose space is freed gives the store back without a restart and loses no
job; a worker whose outcomes cannot be written (a corrupt file, a full disk) still stops within its drain bound
after SIGTERM; a store file removed or replaced under a worker stops it with an error naming the path."""

import json
import os
import signal
import sqlite3
import time

import cloudpickle
import pytest

from durability_helpers import completed, fill_disk, one, small_disk, start_worker, wait_for
from tarvon._tarvon import VeZadad
from worker_jobs import enqueue_marks

WAL_BOUND = 64 * 1024 * 1024
PAYLOAD = cloudpickle.dumps(((0,), {}))

# How a worker script ends when run_worker raises: the error, then the log lines it saw.
RAISED = """
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
        for line in LINES.lines:
            print("LOG " + line, flush=True)
        sys.exit(3)
"""


def wal_size(db):
    try:
        return os.path.getsize(db + "-wal")
    except FileNotFoundError:
        return 0


NOOP_WORKER = """
    cfg = json.loads(ARG)
    q = Queue(db_path=cfg["db"], workers=cfg.get("workers", 4))

    @q.task(name="mark")
    def mark(i):
        if cfg.get("pause"):
            time.sleep(cfg["pause"])
        return None

    ready()
    try:
        q.run_worker(drain_timeout_secs=5)
""" + RAISED


def stop(proc, timeout=60):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    return proc.communicate(timeout=timeout)


@pytest.mark.long_running
def test_the_log_stays_under_its_bound_while_a_worker_runs_50000_jobs(tmp_path):
    jobs = 50_000
    db = str(tmp_path / "wal.db")
    enqueue_marks(db, jobs)
    proc = start_worker(tmp_path, NOOP_WORKER, json.dumps({"db": db}))
    largest = 0
    samples = 0
    try:
        next_count = 0.0
        end = time.monotonic() + 900  # guards against a hang only
        while time.monotonic() < end and proc.poll() is None:
            largest = max(largest, wal_size(db))
            samples += 1
            if time.monotonic() >= next_count:
                if completed(db) == jobs:
                    break
                next_count = time.monotonic() + 1.0
            time.sleep(0.01)
    finally:
        out, err = stop(proc)
    assert completed(db) == jobs, err
    assert samples > 100
    # Without checkpoints that keep up, the log of these jobs passes 3 GB.
    assert largest < WAL_BOUND, f"the log reached {largest} bytes"


@pytest.mark.long_running
def test_a_full_disk_whose_space_is_freed_gives_the_store_back_and_loses_no_job(tmp_path):
    with small_disk(tmp_path / "disk") as disk:
        db = str(disk / "q.db")
        enqueue_marks(db, 2000)
        producer = VeZadad(db)
        proc = start_worker(tmp_path, NOOP_WORKER, json.dumps({"db": db, "pause": 0.005, "workers": 2}))
        try:
            filler = disk / "filler"
            fill_disk(filler)
            # Writes fail while the disk is full: the producer's, and the worker's claims and outcomes.
            refused = 0
            accepted = []
            for i in range(40):
                try:
                    accepted.append(producer.enqueue("mark", PAYLOAD).id)
                except RuntimeError:
                    refused += 1
                time.sleep(0.02)
            assert refused > 0, "the disk never filled up"
            os.unlink(filler)
            # Without a restart, the store takes writes again.
            taken = []

            def enqueued():
                try:
                    taken.append(producer.enqueue("mark", PAYLOAD).id)
                    return True
                except RuntimeError:
                    return False

            assert wait_for(enqueued, 30, step=0.1), "the store did not take writes again after space was freed"
            for _ in range(20):
                assert enqueued()
            assert proc.poll() is None, "the worker stopped"
            total = 2000 + len(accepted) + len(taken)
            assert wait_for(lambda: completed(db) == total, 120, step=0.2), (completed(db), total)
        finally:
            out, err = stop(proc)
        assert one(db, "SELECT COUNT(*) FROM jobs WHERE status <> 2") == 0
        assert one(db, "SELECT COUNT(*) FROM archived_jobs WHERE status <> 2") == 0


HOLD_WORKER = """
    cfg = json.loads(ARG)
    q = Queue(db_path=cfg["db"], workers=4)

    @q.task(name="mark")
    def mark(i):
        while not os.path.exists(cfg["go"]):
            time.sleep(0.01)
        return i

    ready()
    try:
        q.run_worker(drain_timeout_secs=cfg["drain"])
""" + RAISED


def empty_log(db):
    """Copies the log into the file and cuts it to nothing, again while a reader of the running worker holds it back:
    a log left whole takes the next writes in its own space, with no room asked of the disk."""
    log = db + "-wal"
    c = sqlite3.connect(db, timeout=60)
    c.execute("PRAGMA busy_timeout = 60000")

    def emptied():
        busy, _, _ = c.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        return busy == 0 and (not os.path.exists(log) or os.path.getsize(log) == 0)

    try:
        assert wait_for(emptied, 60, step=0.01), "the log was never cut"
    finally:
        c.close()


def corrupt_pages(db):
    """Copies the log into the file, then overwrites every page but the first (the header and the schema)."""
    empty_log(db)
    size = os.path.getsize(db)
    with open(db, "r+b") as f:
        f.seek(4096)
        f.write(os.urandom(size - 4096))
        f.flush()
        os.fsync(f.fileno())


@pytest.mark.parametrize("fault", ["corrupt file", "full disk"])
def test_a_worker_whose_outcomes_cannot_be_written_stops_within_its_drain_bound(tmp_path, fault):
    drain = 2
    with small_disk(tmp_path / "disk") if fault == "full disk" else _no_disk(tmp_path) as disk:
        db = str(disk / "q.db")
        go = str(tmp_path / "go")
        enqueue_marks(db, 8)
        proc = start_worker(tmp_path, HOLD_WORKER, json.dumps({"db": db, "go": go, "drain": drain}))
        try:
            assert wait_for(lambda: one(db, "SELECT COUNT(*) FROM jobs WHERE status = 1") >= 4, 120)
            if fault == "corrupt file":
                corrupt_pages(db)
            else:
                empty_log(db)
                fill_disk(str(disk / "filler"))
            open(go, "w").close()
            signalled = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=drain + 60)
            took = time.monotonic() - signalled
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert took <= drain + 10, f"the worker took {took:.1f} s to stop"
        assert proc.returncode == 3, err
        assert "RAISED worker stopped: " in out
        if fault == "full disk":
            # The jobs whose outcomes were left keep their claims, for orphan recovery to hand back.
            os.unlink(disk / "filler")
            assert one(db, "SELECT COUNT(*) FROM jobs WHERE status = 1") >= 4
            assert one(db, "SELECT COUNT(*) FROM execution_claims") >= 4
            assert "outcomes could not be written and" in out


class _no_disk:
    def __init__(self, tmp_path):
        self.path = tmp_path

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        return False


FILE_WORKER = """
    q = Queue(db_path=ARG, workers=2)
    ready()
    try:
        q.run_worker(drain_timeout_secs=2)
""" + RAISED


@pytest.mark.parametrize("change", ["removed", "replaced"])
def test_a_store_file_removed_or_replaced_under_a_worker_stops_it_naming_the_path(tmp_path, change):
    db = str(tmp_path / "q.db")
    other = str(tmp_path / "other.db")
    VeZadad(db)
    VeZadad(other)
    proc = start_worker(tmp_path, FILE_WORKER, db)
    try:
        if change == "removed":
            os.unlink(db)
        else:
            os.replace(other, db)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 3, err
    path = os.path.abspath(db)
    what = "was removed" if change == "removed" else "was replaced by another file"
    assert f"RAISED worker stopped: storage error: the store file {path} {what} while the store was open" in out
    assert f"LOG ERROR [tarvon] the store file {path} {what} while the store was open; stopping the worker" in out
