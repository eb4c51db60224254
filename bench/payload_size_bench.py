"""Payload size benchmark: what a job's size costs its claim and settle on each store, beside a 100-byte job of the
same run, and on Redis what it costs every other client of the server.

Prints:
  redis server  a claim plus completion on Redis: the server's busy time per job (the SLOWLOG durations, logged for
                every top-level command, of the worker's run over --jobs jobs, divided by the jobs; the bench's own
                reads are left out), for 100-byte jobs (the reference) and 1 MiB jobs, and the difference;
  ping          another client's PING (a process of its own, one PING at a time, 1 ms apart) while 4 jobs at the
                Redis bound are enqueued in one enqueue_batch, claimed and completed by a worker: p50, p99 and
                the worst, beside the same client over as many seconds before the jobs (the reference); and how
                many times each job ran and its status;
  sizes         per store (SQLite, PostgreSQL, Redis) and payload (1 KiB, 1 MiB, 16 MiB, the store's bound): a
                worker's milliseconds per job from its start until the last of the jobs is completed (a no-op task
                whose argument is the payload, so that the figure is the claim, the transfer, the unpickling and the
                settle), beside 100-byte jobs on the same store in the same run; on Redis, the server's busy
                milliseconds per job too. A payload over the store's bound is refused at enqueue ("refused").

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh and stops them at
the end. Needs the built package (pip install . as in the README) and cloudpickle.

Usage:
    python3 bench/payload_size_bench.py [--pg-url URL] [--redis-url URL] [--redis-db 10] [--jobs 16]
                                        [--only redis-server,ping,sizes]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import percentile, run_until
from redis_worker_bench import Redis, db_url

KiB, MiB = 1024, 1024 * 1024
# The stores' payload bounds (StoreCapabilities::max_payload_bytes).
REDIS_BOUND, SQL_BOUND = 4 * MiB, 64 * MiB
SIZES = [("1 KiB", KiB), ("1 MiB", MiB), ("16 MiB", 16 * MiB), ("the bound", None)]
PREFIX = "tarvon:"

PINGER = r"""
import select, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection((host, port))
waits = []
while not select.select([sys.stdin], [], [], 0)[0]:
    t = time.perf_counter()
    s.sendall(b"*1\r\n$4\r\nPING\r\n")
    buf = b""
    while not buf.endswith(b"\r\n"):
        buf += s.recv(64)
    waits.append(time.perf_counter() - t)
    time.sleep(0.001)
print(" ".join(f"{w:.6f}" for w in waits))
"""


def call_at(size):
    """A pickled call ((arg,), {}) of exactly `size` bytes (size over a few hundred): one bytes argument."""
    over = len(cloudpickle.dumps(((b"x" * size,), {}))) - size
    payload = cloudpickle.dumps(((b"x" * (size - over),), {}))
    assert len(payload) == size
    return payload


def call_of(size):
    """A pickled call ((arg,), {}) of `size` bytes or a few more: one bytes argument."""
    return cloudpickle.dumps(((b"x" * max(0, size - 40),), {}))


class Slowlog:
    """The Redis server's busy time, from its slow log: every command logged with its duration; the commands a
    script runs (logged for the client "?:0") are inside the script's entry, and the bench's own connection is left
    out by its name."""

    def __init__(self, url, db):
        self.r = Redis(url, db)
        self.r.command("CLIENT", "SETNAME", "payload-bench")
        self.r.command("CONFIG", "SET", "slowlog-log-slower-than", "0")
        self.r.command("CONFIG", "SET", "slowlog-max-len", "1000000")

    def reset(self):
        self.r.command("SLOWLOG", "RESET")

    def busy(self):
        """(seconds busy, {command: seconds}) since the last reset."""
        total, by = 0, {}
        for entry in self.r.command("SLOWLOG", "GET", "-1"):
            if len(entry) > 5 and (entry[5] == b"payload-bench" or entry[4] == b"?:0"):
                continue  # the bench's own reads; a command a script ran (its time is in the script's)
            name = entry[3][0].decode().upper()
            total += entry[2]
            by[name] = by.get(name, 0) + entry[2] / 1e6
        return total / 1e6, by

    def done(self, n):
        return self.r.command("ZCARD", PREFIX + "archived:all") >= n


def run_jobs(q, payload, n, done=None):
    """Enqueues `n` jobs of `payload` (one batch), runs a worker until they are completed; (seconds, ran count, ids)."""
    ran = []

    @q.task(name="bench.noop")
    def noop(data):
        ran.append(1)

    ids = [j.id for j in q.engine.enqueue_batch(["bench.noop"] * n, [payload] * n)]
    secs = run_until(q, done or (lambda: len(ran) >= n and all(q.get_job(i).status == "complete" for i in ids)),
                     drain_timeout_secs=30)
    return secs, len(ran), ids


def redis_server(url, db, jobs):
    """{label: server ms per job} of 100-byte and 1 MiB jobs, taken in turn three times; the medians."""
    from tarvon import Queue

    runs = {"100 B": [], "1 MiB": []}
    slow = Slowlog(url, db)
    tops = {}
    for _ in range(3):
        for label, size in (("100 B", 100), ("1 MiB", MiB)):
            Redis(url, db).command("FLUSHDB")
            q = Queue(backend="redis", db_url=db_url(url, db))
            payload = call_of(size)
            ran = []

            @q.task(name="bench.noop")
            def noop(data):
                ran.append(1)

            q.engine.enqueue_batch(["bench.noop"] * jobs, [payload] * jobs)
            slow.reset()
            run_until(q, lambda: slow.done(jobs), poll_secs=0.01, drain_timeout_secs=30)
            busy, by = slow.busy()
            runs[label].append(busy * 1000 / jobs)
            tops[label] = by
    med = {k: sorted(v)[1] for k, v in runs.items()}
    print(f"redis server busy per job (claim + completion, slow log; {jobs} jobs a run, median of 3):")
    for label in runs:
        top = ", ".join(f"{k} {v * 1000 / jobs:.2f}" for k, v in sorted(tops[label].items(), key=lambda kv: -kv[1])[:4])
        print(f"  {label:>6}: {med[label]:7.2f} ms  (runs {', '.join(f'{x:.2f}' for x in runs[label])}; "
              f"last run's ms/job: {top})")
    print(f"  1 MiB less 100 B: {med['1 MiB'] - med['100 B']:.2f} ms per job")


class Pinger:
    """Another client of the server, in a process of its own: one PING at a time, 1 ms apart, until stopped."""

    def __init__(self, url):
        host, port = url.split("//")[1].split("/")[0].rsplit(":", 1)
        self.proc = subprocess.Popen([sys.executable, "-c", PINGER, host, port], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def stop(self):
        """p50, p99 and the worst wait in ms, and the number of PINGs."""
        out, _ = self.proc.communicate("stop\n")
        waits = [float(w) * 1000 for w in out.split()]
        return percentile(waits, 0.5), percentile(waits, 0.99), max(waits), len(waits)


def figures(f):
    return f"{f[3]} pings: p50 {f[0]:.2f} ms, p99 {f[1]:.2f} ms, worst {f[2]:.2f} ms"


def redis_ping(url, db):
    from tarvon import Queue

    Redis(url, db).command("FLUSHDB")
    q = Queue(backend="redis", db_url=db_url(url, db))
    bound = REDIS_BOUND
    payload = call_at(bound)
    ran = []

    @q.task(name="bench.noop")
    def noop(data):
        ran.append(len(data))

    pinger = Pinger(url)
    time.sleep(0.3)
    start = time.perf_counter()
    ids = [j.id for j in q.engine.enqueue_batch(["bench.noop"] * 4, [payload] * 4)]
    run_until(q, lambda: len(ran) >= 4 and all(q.get_job(i).status == "complete" for i in ids),
              drain_timeout_secs=30)
    secs = time.perf_counter() - start
    during = pinger.stop()
    reference = Pinger(url)
    time.sleep(secs + 0.3)
    idle = reference.stop()
    statuses = sorted({q.get_job(i).status for i in ids})
    print(f"ping while 4 jobs of {bound:,} bytes (the Redis bound) are enqueued in one batch, claimed and completed "
          f"({secs:.2f} s):")
    print(f"  during the jobs: {figures(during)}")
    print(f"  reference, idle: {figures(idle)}")
    print(f"  task runs {len(ran)} for 4 jobs; statuses {statuses}")


class Stores(RunStores):
    pass


def sizes(pg, redis, db, tmp, jobs):
    from tarvon import Queue

    rows = []
    for kind, url in (("sqlite", None), ("postgres", pg), ("redis", redis)):
        stores = Stores(kind, url, tmp, "payload", db)
        try:
            slow = Slowlog(redis, db) if kind == "redis" else None
            bound = REDIS_BOUND if kind == "redis" else SQL_BOUND
            cells = []
            for label, size in [("100 B", 100)] + SIZES:
                size = size or bound
                payload = call_at(size) if size > KiB else call_of(size)
                n = jobs if size <= MiB else max(2, jobs // 4)
                if size <= KiB:
                    n = jobs * 8
                q = Queue(**stores.fresh())
                try:
                    if slow:
                        slow.reset()
                    secs, ran, _ = run_jobs(q, payload, n,
                                            (lambda: slow.done(n)) if slow else None)
                except ValueError as e:
                    cells.append((label, size, None, None, str(e)))
                    continue
                busy = slow.busy()[0] * 1000 / n if slow else None
                cells.append((label, len(payload), secs * 1000 / n, busy, None))
            rows.append((kind, bound, cells))
        finally:
            stores.drop()
    print("claim and settle per job, by payload (a worker's ms per job; Redis: and the server's busy ms per job):")
    for kind, bound, cells in rows:
        print(f"  {kind} (bound {bound // MiB} MiB)")
        for label, size, ms, busy, refused in cells:
            if refused:
                print(f"    {label:>9}: refused ({refused})")
                continue
            extra = f", server {busy:.2f} ms" if busy is not None else ""
            print(f"    {label:>9} ({size:>11,} B): worker {ms:9.2f} ms{extra}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=16)
    parser.add_argument("--pg-url")
    parser.add_argument("--redis-url")
    parser.add_argument("--redis-db", type=int, default=10)
    parser.add_argument("--only", default="redis-server,ping,sizes")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    with tempfile.TemporaryDirectory(prefix="tarvon-payload-bench-") as tmp, \
            server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL") as pg, \
            server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as redis:
        if "redis-server" in parts:
            redis_server(redis, args.redis_db, args.jobs)
        if "ping" in parts:
            redis_ping(redis, args.redis_db)
        if "sizes" in parts:
            sizes(pg, redis, args.redis_db, tmp, args.jobs)
        Redis(redis, args.redis_db).command("FLUSHDB")


if __name__ == "__main__":
    main()
