"""Held-backlog benchmark: what a backlog that a worker may not run costs while the worker waits.

A worker process (run_worker, default settings) serves queue "default", where a task limited to one run a minute
(rate_limit="1/m") has --held pending jobs: the worker runs one of them, then holds the task out of its claims and
has nothing else to do. Measured over --seconds, while another client (this process, its own store connection)
enqueues one job of that task every --gap ms, one call at a time:
  worker CPU   the share of one core the worker process spends (its user and system time over the wall time);
  enqueue      the other client's enqueue time, p50 and p99;
  server CPU   the share of one core the server spends: on Redis the whole server's (INFO cpu), on PostgreSQL its
               client backends' (read from /proc, so for a server on this machine), the other client's included;
each for a store holding the backlog and for the same run on a store without it (the first job of the task and the
client's own jobs only), beside the reference of the same run: the raw claim+complete cycle of the store's own
bench (SQLite: worker_bench.py's cycle with the standard library on the same disk; PostgreSQL: pg_worker_bench.py's
SQL cycle on one connection, psycopg; Redis: redis_worker_bench.py's C cycle, batch 1).

--reps N runs the pair N times, interleaved, and prints the medians after each repetition's figures.

Without --url the script starts throw-away PostgreSQL or Redis servers with scripts/test-services.sh (in a temporary
TARVON_SERVICES_DIR) and stops them at the end; SQLite runs in a temporary directory.

Usage:
    python3 bench/held_backlog_bench.py --store sqlite|postgres|redis [--url URL] [--held 100000] [--seconds 10]
                                        [--gap 5] [--reps 1]
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import cpu_seconds, percentile, stop_worker
from tarvon import Queue

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TASK = "bench.limited"
REDIS_DB = 15

# The worker process: the store options as JSON in argv[1]; prints "ready" once its worker thread runs, and "ran"
# each time the limited task runs.
WORKER = """
import json, sys, threading
from tarvon import Queue
from tarvon._tarvon import PyTaskConfig
q = Queue(**json.loads(sys.argv[1]))

@q.task(name="bench.limited")
def limited():
    print("ran", flush=True)

print("ready", flush=True)
q.run_worker(task_configs=[PyTaskConfig("bench.limited", rate_limit="1/m")], drain_timeout_secs=5)
"""


def load_average():
    return os.getloadavg()[0]


class Store(RunStores):
    """The store a run works on: fresh for each run, its options for Queue(**options)."""

    def __init__(self, kind, url, tmp):
        super().__init__(kind, url, tmp, "held", REDIS_DB)

    def server_cpu(self):
        """Seconds of CPU the server has spent so far: Redis's own count (INFO cpu); on PostgreSQL (a server on this
        machine) {backend pid: seconds} of its client backends; None for SQLite."""
        if self.kind == "redis":
            from redis_worker_bench import Redis
            info = Redis(self.url).command("INFO", "cpu").decode()
            fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
            return float(fields["used_cpu_user"]) + float(fields["used_cpu_sys"])
        if self.kind == "postgres":
            import psycopg
            with psycopg.connect(self.url, autocommit=True) as c:
                pids = [r[0] for r in c.execute("SELECT pid FROM pg_stat_activity WHERE backend_type = "
                                                "'client backend' AND pid <> pg_backend_pid()")]
            spent = {}
            for pid in pids:
                with contextlib.suppress(OSError):
                    spent[pid] = cpu_seconds(pid)
            return spent
        return None


def server_share(before, after, wall):
    """The share of one core the server spent between two server_cpu() readings; a backend that started between
    them counts from zero."""
    if before is None:
        return None
    if isinstance(before, dict):
        return sum(spent - before.get(pid, 0.0) for pid, spent in after.items()) / wall
    return (after - before) / wall


def one_run(store, held, seconds, gap_ms):
    """Worker CPU share, the enqueue times (seconds) and the server's CPU share of one run over a store holding
    `held` jobs of the limited task."""
    options = store.fresh()
    q = Queue(**options)
    payload = cloudpickle.dumps(((), {}))
    for start in range(0, held, 10_000):
        n = min(10_000, held - start)
        q.engine.enqueue_batch([TASK] * n, [payload] * n)
    worker = subprocess.Popen([sys.executable, "-c", WORKER, json.dumps(options)], stdout=subprocess.PIPE,
                              text=True, cwd=BENCH_DIR)
    try:
        if worker.stdout.readline().strip() != "ready":
            sys.exit("held_backlog_bench: the worker did not start")
        if held == 0:
            q.enqueue(TASK, ())
        # The task's one token is spent: from here on the worker holds the task out of its claims.
        if worker.stdout.readline().strip() != "ran":
            sys.exit("held_backlog_bench: the limited task did not run")
        time.sleep(1.0)
        cpu0, server0, t0 = cpu_seconds(worker.pid), store.server_cpu(), time.perf_counter()
        times = []
        while time.perf_counter() - t0 < seconds:
            sent = time.perf_counter()
            q.enqueue(TASK, ())
            times.append(time.perf_counter() - sent)
            time.sleep(max(0.0, gap_ms / 1000 - (time.perf_counter() - sent)))
        wall = time.perf_counter() - t0
        cpu = (cpu_seconds(worker.pid) - cpu0) / wall
        server = server_share(server0, store.server_cpu(), wall)
    finally:
        stop_worker(worker)
    del q
    return {"cpu": cpu, "times": times, "server": server}


def raw_cycle(store, tmp, jobs):
    """The store's raw claim+complete cycle in jobs/s, as its own bench measures it."""
    if store.kind == "sqlite":
        from worker_bench import raw_cycle as sqlite_cycle
        path = os.path.join(tmp, f"raw-{store.runs}.db")
        try:
            return sqlite_cycle(path, jobs)
        finally:
            for suffix in ("", "-wal", "-shm"):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path + suffix)
    if store.kind == "postgres":
        from pg_worker_bench import Schemas, raw_throughput
        schemas = Schemas(store.url)
        try:
            return raw_throughput(store.url, schemas, jobs, 1)[0]
        finally:
            schemas.drop_all()
    from redis_worker_bench import raw_cycle as redis_cycle
    return redis_cycle(store.url, jobs, 0, 1)[1]


def describe(label, run):
    line = (f"{label:<22} worker CPU {100 * run['cpu']:6.2f} %   enqueue p50 {1000 * percentile(run['times'], 0.5):6.2f} ms"
            f"   p99 {1000 * percentile(run['times'], 0.99):7.2f} ms   ({len(run['times'])} enqueues)")
    if run["server"] is not None:
        line += f"   server CPU {100 * run['server']:6.2f} %"
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", choices=("sqlite", "postgres", "redis"), required=True)
    parser.add_argument("--url", help="the PostgreSQL or Redis server (default: a throw-away one)")
    parser.add_argument("--held", type=int, default=100_000, help="pending jobs of the held task")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each measurement")
    parser.add_argument("--gap", type=float, default=5.0, help="ms between the other client's enqueues")
    parser.add_argument("--raw-jobs", type=int, default=10_000, help="jobs of the raw cycle")
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()

    servers = {"postgres": ("TARVON_TEST_PG_URL", "PostgreSQL"), "redis": ("TARVON_TEST_REDIS_URL", "Redis")}
    serving = (server_url(args.url, *servers[args.store]) if args.store in servers
               else contextlib.nullcontext(None))
    with serving as url, tempfile.TemporaryDirectory(prefix="tarvon-held-") as tmp:
        store = Store(args.store, url, tmp)
        results = {"held": [], "none": [], "raw": []}
        try:
            for rep in range(args.reps):
                held = one_run(store, args.held, args.seconds, args.gap)
                none = one_run(store, 0, args.seconds, args.gap)
                raw = raw_cycle(store, tmp, args.raw_jobs)
                for key, value in (("held", held), ("none", none), ("raw", raw)):
                    results[key].append(value)
                print(f"rep {rep + 1} (load {load_average():.1f}), {args.store}:")
                print("  " + describe(f"{args.held:,} held jobs", held))
                print("  " + describe("no backlog", none))
                print(f"  raw cycle              {raw:10,.0f} jobs/s (the reference, same run)")
        finally:
            store.drop()
        if args.reps > 1:
            def med(key, field, p=None):
                values = [r[field] if p is None else percentile(r[field], p) for r in results[key]]
                return statistics.median(values)
            print(f"medians of {args.reps}, {args.store}:")
            for key, label in (("held", f"{args.held:,} held jobs"), ("none", "no backlog")):
                line = (f"  {label:<22} worker CPU {100 * med(key, 'cpu'):6.2f} %   enqueue p50 "
                        f"{1000 * med(key, 'times', 0.5):6.2f} ms   p99 {1000 * med(key, 'times', 0.99):7.2f} ms")
                if results[key][0]["server"] is not None:
                    line += f"   server CPU {100 * med(key, 'server'):6.2f} %"
                print(line)
            print(f"  raw cycle              {statistics.median(results['raw']):10,.0f} jobs/s")
        p99_held = statistics.median(percentile(r["times"], 0.99) for r in results["held"])
        p99_none = statistics.median(percentile(r["times"], 0.99) for r in results["none"])
        print(f"enqueue p99 with the backlog / without: {p99_held / p99_none:.2f}x")


if __name__ == "__main__":
    main()
