"""Result size benchmark: what a task's result at its store's bound costs the completion on each store, on a loaded
machine, and on Redis what writing it costs every other client of the server, each beside a reference of the same
run.

Prints:
  ping    another client's PING (a process of its own, one PING at a time, 1 ms apart) while 4 jobs whose tasks each
          return a result at the Redis bound (its pickle exactly 4 MiB; the payloads are small) are claimed and
          completed by a worker: p50, p99 and the worst; beside it, in the same run, the payload-at-the-bound figure
          of bench/payload_size_bench.py (4 jobs whose payloads are at the bound, enqueued in one batch, claimed and
          completed) and the same client idle; and how many times each job ran and its status;
  loaded  per store (SQLite, PostgreSQL, Redis): --jobs jobs, one after another, whose task returns a bytes value
          64 KiB under the store's bound (64 MiB on SQLite and PostgreSQL, 4 MiB on Redis), beside --hogs CPU-bound
          processes (busy loops), then the same with the machine as it is (the reference): seconds per job from the
          worker's start until the last is completed, how many times the tasks started (one per job when no write
          was cut and tried again), the statuses, whether each stored result reads back intact, and the worker's
          log lines that tell of the store ("the store is unavailable", an outcome not written yet).

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh and stops them at
the end. Needs the built package (pip install . as in the README) and cloudpickle.

Usage:
    python3 bench/result_size_bench.py [--pg-url URL] [--redis-url URL] [--redis-db 10] [--jobs 3] [--hogs 16]
                                       [--only ping,loaded]
"""

import argparse
import hashlib
import logging
import multiprocessing
import os
import tempfile
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import run_until
from payload_size_bench import REDIS_BOUND, SQL_BOUND, Pinger, figures, redis_ping
from redis_worker_bench import Redis, db_url

KiB = 1024
UNDER = 64 * KiB
# What a worker says when it meets its store away or cannot write an outcome.
STORE_LINES = ("the store is unavailable", "is not written yet", "could not be written")


def value_at(size):
    """A bytes value whose pickle is exactly `size` bytes."""
    over = len(cloudpickle.dumps(b"x" * size)) - size
    return b"x" * (size - over)


def patterned(size):
    """`size` bytes holding every byte value, so that a result cut or shifted reads differently."""
    return (bytes(range(256)) * (size // 256 + 1))[:size]


class StoreLines(logging.Handler):
    """The worker's log records at WARNING and above that tell of the store."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.lines = []

    def emit(self, record):
        text = record.getMessage()
        if any(words in text for words in STORE_LINES):
            self.lines.append(f"{record.levelname}:{record.name}:{text}")


def hog(stop):
    while not stop.is_set():
        for _ in range(100_000):
            pass


def redis_result_ping(url, db):
    """PING while 4 jobs whose results are at the Redis bound are completed."""
    from tarvon import Queue

    Redis(url, db).command("FLUSHDB")
    q = Queue(backend="redis", db_url=db_url(url, db))
    value = value_at(REDIS_BOUND)
    ran = []

    @q.task(name="bench.returns")
    def returns():
        ran.append(1)
        return value

    ids = [q.enqueue("bench.returns", ()).id for _ in range(4)]
    pinger = Pinger(url)
    time.sleep(0.3)
    start = time.perf_counter()
    run_until(q, lambda: len(ran) >= 4 and all(q.get_job(i).status == "complete" for i in ids), drain_timeout_secs=30)
    secs = time.perf_counter() - start
    during = pinger.stop()
    statuses = sorted({q.get_job(i).status for i in ids})
    kept = {len(q.get_job(i).result_bytes or b"") for i in ids}
    print(f"ping while 4 jobs returning {REDIS_BOUND:,}-byte results (the Redis bound) are claimed and completed "
          f"({secs:.2f} s):")
    print(f"  during the results: {figures(during)}")
    print(f"  task runs {len(ran)} for 4 jobs; statuses {statuses}; stored result sizes {sorted(kept)}")


def loaded_store(kind, url, db, tmp, jobs, hogs):
    """(label, per-job seconds, starts, statuses, intact, store lines) under `hogs` busy processes, then without."""
    from tarvon import Queue

    bound = REDIS_BOUND if kind == "redis" else SQL_BOUND
    size = bound - UNDER
    expected = hashlib.sha256(patterned(size)).hexdigest()
    rows = []
    for label, n_hogs in ((f"beside {hogs} busy processes", hogs), ("reference, no added load", 0)):
        stores = RunStores(kind, url, tmp, "result", db)
        stop = multiprocessing.Event()
        procs = [multiprocessing.Process(target=hog, args=(stop,), daemon=True) for _ in range(n_hogs)]
        for p in procs:
            p.start()
        watch = StoreLines()
        logging.getLogger().addHandler(watch)
        try:
            q = Queue(**stores.fresh())
            starts = []

            @q.task(name="bench.within")
            def within():
                starts.append(1)
                return patterned(size)

            ids = [q.enqueue("bench.within", ()).id for _ in range(jobs)]
            secs = run_until(q, lambda: all(q.get_job(i).status in ("complete", "dead") for i in ids), poll_secs=0.05,
                             drain_timeout_secs=60)
            statuses = sorted({q.get_job(i).status for i in ids})
            intact = all(hashlib.sha256(cloudpickle.loads(q.get_job(i).result_bytes)).hexdigest() == expected
                         for i in ids if q.get_job(i).result_bytes is not None)
            rows.append((label, secs / jobs, len(starts), statuses, intact, list(watch.lines)))
        finally:
            logging.getLogger().removeHandler(watch)
            stop.set()
            for p in procs:
                p.join()
            stores.drop()
    return bound, size, rows


def loaded(pg, redis, db, tmp, jobs, hogs):
    print(f"a result 64 KiB under the store's bound, {jobs} jobs one after another, on {os.cpu_count()} cores "
          f"(load average before: {os.getloadavg()[0]:.1f}):")
    for kind, url in (("sqlite", None), ("postgres", pg), ("redis", redis)):
        bound, size, rows = loaded_store(kind, url, db, tmp, jobs, hogs)
        print(f"  {kind} (bound {bound:,} B, result {size:,} B)")
        for label, per_job, starts, statuses, intact, lines in rows:
            print(f"    {label:>28}: {per_job:7.2f} s a job; task starts {starts} for {jobs} jobs; statuses "
                  f"{statuses}; results intact {intact}; store lines {len(lines)}")
            for line in lines[:5]:
                print(f"      {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--hogs", type=int, default=16)
    parser.add_argument("--pg-url")
    parser.add_argument("--redis-url")
    parser.add_argument("--redis-db", type=int, default=10)
    parser.add_argument("--only", default="ping,loaded")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s:%(name)s:%(message)s")
    with tempfile.TemporaryDirectory(prefix="tarvon-result-bench-") as tmp, \
            server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL") as pg, \
            server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as redis:
        if "ping" in parts:
            # The payload-at-the-bound figure first, then the results', each on a flushed database.
            redis_ping(redis, args.redis_db)
            redis_result_ping(redis, args.redis_db)
            reference = Pinger(redis)
            time.sleep(3)
            print(f"  reference, idle (3 s): {figures(reference.stop())}")
        if "loaded" in parts:
            loaded(pg, redis, args.redis_db, tmp, args.jobs, args.hogs)
        Redis(redis, args.redis_db).command("FLUSHDB")


if __name__ == "__main__":
    main()
