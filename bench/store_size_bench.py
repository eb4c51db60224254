"""Store size benchmark: the bytes a store keeps per job, on Redis beside SQLite and PostgreSQL measured in the same
run over the same jobs, so that an operator can size a Redis server (memory) next to a SQL store (disk).

For each store, a fresh one, --jobs jobs of each kind, and the store's growth divided by the jobs:
  pending       small jobs (a pickled call without arguments) enqueued, not run yet: live jobs;
  done, small   the same jobs once `run_worker` has run them: archived with their small result (a pickled int) and
                the metric record of their run;
  done, 10 KiB  as many jobs more whose task returns 10 KiB of random bytes (pickled: 10,261 bytes), run and
                archived; beside it, the stored bytes per byte of result;
  purged        once the retention windows have passed over every job (windows of no length, the purge of the
                elected worker, waited for until no job and no metric record is left): what each job still costs.
Sizes: Redis, INFO memory used_memory (the whole server: without --redis-url the server is the bench's own and holds
nothing else) and, beside it, the sum of MEMORY USAGE over the database's keys (SAMPLES 0), with the keys per job;
SQLite, the file after a TRUNCATE checkpoint of its write-ahead log (the pages in use, page_count less
freelist_count, beside it); PostgreSQL, pg_total_relation_size summed over the store's tables (heap, TOAST and
indexes). A SQL store keeps the space its purged rows leave and reuses it for the next rows; Redis gives it back.

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh and stops them at
the end. Needs the built package (pip install . as in the README), cloudpickle and psql.

Usage:
    python3 bench/store_size_bench.py [--jobs 20000] [--pg-url URL] [--redis-url URL] [--redis-db 9]
"""

import argparse
import os
import sqlite3
import subprocess
import tempfile

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import run_until
from redis_worker_bench import Redis

RESULT_BYTES = 10 * 1024
SMALL, BIG = "size.small", "size.big"
# Windows of no length: everything finished before the purge goes.
NO_WINDOWS = dict.fromkeys(("archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"), 0)


def psql(url, sql):
    done = subprocess.run(["psql", url, "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                          text=True, check=True)
    return done.stdout.strip()


class Sized(RunStores):
    """One store of the run, and what it holds: its size in bytes (the figure and the one beside it), its jobs and
    their metric records, and on Redis its keys."""

    def __init__(self, kind, url, tmp, redis_db):
        super().__init__(kind, url, tmp, "size", redis_db)
        self.options = self.fresh()

    def sizes(self):
        if self.kind == "sqlite":
            path = self.options["db_path"]
            with sqlite3.connect(path) as c:
                c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                page = c.execute("PRAGMA page_size").fetchone()[0]
                used = (c.execute("PRAGMA page_count").fetchone()[0] -
                        c.execute("PRAGMA freelist_count").fetchone()[0]) * page
            wal = path + "-wal"
            return os.path.getsize(path) + (os.path.getsize(wal) if os.path.exists(wal) else 0), used
        if self.kind == "postgres":
            schema = self.options["schema"]
            total = psql(self.url, "SELECT COALESCE(SUM(pg_total_relation_size(c.oid)), 0) FROM pg_class c JOIN "
                                   f"pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{schema}' "
                                   "AND c.relkind = 'r'")
            return int(total), None
        r = Redis(self.url, self.redis_db)
        info = r.command("INFO", "memory").decode()
        used_memory = int(dict(line.split(":", 1) for line in info.splitlines() if ":" in line)["used_memory"])
        return used_memory, sum_memory_usage(r)

    def held(self):
        """The jobs, archived jobs and metric records the store holds."""
        if self.kind == "redis":
            r = Redis(self.url, self.redis_db)
            return sum(r.command("ZCARD", f"tarvon:{index}") for index in ("jobs:all", "archived:all", "metrics:all"))
        tables = ("jobs", "archived_jobs", "task_metrics")
        if self.kind == "sqlite":
            with sqlite3.connect(self.options["db_path"]) as c:
                return sum(c.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in tables)
        schema = self.options["schema"]
        return sum(int(psql(self.url, f'SELECT COUNT(*) FROM "{schema}".{t}')) for t in tables)

    def keys(self):
        return Redis(self.url, self.redis_db).command("DBSIZE") if self.kind == "redis" else 0


def sum_memory_usage(r):
    """MEMORY USAGE (every element counted) summed over the keys of the connection's database; the commands of one
    SCAN page go in one write."""
    total, cursor = 0, b"0"
    while True:
        cursor, keys = r.command("SCAN", cursor, "COUNT", "1000")
        if keys:
            out = []
            for k in keys:
                args = [b"MEMORY", b"USAGE", k, b"SAMPLES", b"0"]
                out.append(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
            r.sock.sendall(b"".join(out))
            total += sum(r._reply() or 0 for _ in keys)
        if cursor == b"0":
            return total


def queue(store, **options):
    from tarvon import Queue

    q = Queue(**store.options, workers=8, scheduler_batch_size=32, **options)
    ran = []

    @q.task(name=SMALL)
    def small():
        ran.append(1)
        return 1

    @q.task(name=BIG)
    def big():
        ran.append(1)
        return os.urandom(RESULT_BYTES)

    return q, ran


def enqueue(q, task, jobs):
    payload = cloudpickle.dumps(((), {}))
    for start in range(0, jobs, 5_000):
        n = min(5_000, jobs - start)
        q.engine.enqueue_batch([task] * n, [payload] * n)


def measure(store, jobs):
    """{phase: (bytes per job, bytes per job beside it or None)} and the Redis keys per job of each phase."""
    q, ran = queue(store)
    # Two jobs first, run before the baseline: what a store creates once (the queue's and the tasks' indexes, the
    # worker's registry) is in the baseline, not in the jobs' figures. The runs share a worker id, so that the
    # purging run below holds the retention lock the first run took.
    run = {"worker_id": "size-bench", "drain_timeout_secs": 5}
    enqueue(q, SMALL, 1)
    enqueue(q, BIG, 1)
    run_until(q, lambda: len(ran) == 2, **run)
    figures, keys = {}, {}

    def note(phase, since, count):
        now = store.sizes(), store.keys()
        figures[phase] = tuple(None if b is None else (n - b) / count for n, b in zip(now[0], since[0]))
        keys[phase] = (now[1] - since[1]) / count

    base = store.sizes(), store.keys()
    enqueue(q, SMALL, jobs)
    note("pending", base, jobs)
    run_until(q, lambda: len(ran) == 2 + jobs, **run)
    note("done, small", base, jobs)
    small_done = store.sizes(), store.keys()
    enqueue(q, BIG, jobs)
    run_until(q, lambda: len(ran) == 2 + 2 * jobs, **run)
    note("done, 10 KiB", small_done, jobs)

    # The retention windows pass: a worker with windows of no length purges everything the jobs left.
    purger, _ = queue(store, retention=NO_WINDOWS, scheduler_cleanup_interval=1, scheduler_poll_interval_ms=5)
    run_until(purger, lambda: store.held() == 0, poll_secs=0.05, **run)
    note("purged", base, 2 * jobs)
    return figures, keys


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--pg-url")
    parser.add_argument("--redis-url")
    parser.add_argument("--redis-db", type=int, default=9)
    args = parser.parse_args()

    results = {}
    with tempfile.TemporaryDirectory(prefix="tarvon-size-bench-") as tmp, \
            server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL") as pg, \
            server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as redis:
        for kind, url in (("redis", redis), ("sqlite", None), ("postgres", pg)):
            store = Sized(kind, url, tmp, args.redis_db)
            try:
                results[kind] = measure(store, args.jobs)
            finally:
                store.drop()

    print(f"bytes per job kept, {args.jobs} jobs of each kind; 10 KiB result = {RESULT_BYTES} bytes")
    header = (f"{'phase':<14} {'redis used_memory':>18} {'(MEMORY USAGE)':>15} {'keys/job':>9} "
              f"{'sqlite file':>12} {'(in use)':>10} {'postgres':>10}")
    print(header)
    for phase in ("pending", "done, small", "done, 10 KiB", "purged"):
        r, s, p = (results[k][0][phase] for k in ("redis", "sqlite", "postgres"))
        keys = results["redis"][1][phase]
        print(f"{phase:<14} {r[0]:>18,.0f} {r[1]:>15,.0f} {keys:>9.2f} {s[0]:>12,.0f} {s[1]:>10,.0f} {p[0]:>10,.0f}")
    big = {k: results[k][0]["done, 10 KiB"][0] / RESULT_BYTES for k in results}
    print("stored bytes per byte of a 10 KiB result: " +
          ", ".join(f"{k} {big[k]:.2f}" for k in ("redis", "sqlite", "postgres")))


if __name__ == "__main__":
    main()
