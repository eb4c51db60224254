"""Bulk ends: the time each call that ends or removes many jobs at once takes on each store, beside SQLite's of the same
run and beside a reference build of the same run.

Calls (--calls):
  purge_queue          --jobs pending jobs of one queue, enqueued in batches, then `purge_queue` of that queue;
  revoke_task          the same, then `revoke_task` of their task;
  purge_completed      --jobs no-op jobs run by a worker (archived complete), then `purge_completed(0)` called until
                       it answers 0;
  purge_dead           --jobs failing jobs run by a worker without retries (dead letters), then `purge_dead(0)` called
                       until it answers 0;
  purge_dead_by_task   the same, then `purge_dead_by_task` of their task;
  expire_pending       --jobs pending jobs that expire 1 s after their enqueue, then (once they have expired) a worker
                       of another queue whose upkeep runs the expiry at every tick (`expire_pending_jobs`): the time
                       from its start until no job is pending;
  retention            --jobs no-op jobs run by a worker (archived complete), then (once they are 1 s old) a worker
                       whose retention window is 1 s and whose upkeep runs the retention pass at every tick: the time
                       from its start until no complete job is left.
Each figure is the seconds of the call(s) alone (the filling is not timed) and is checked: the count answered is
--jobs, and no job of the call's kind is left. The last two are the worker's upkeep, so their figure includes the
worker's start and first tick (some tens of milliseconds). With --probe, another producer (a thread with a queue of its
own, one job per enqueue every 5 ms) enqueues while the call runs: its longest enqueue is printed beside the call.

Builds (--builds name=python,...): each measurement runs in a process of that interpreter (a build installed with `pip
install .` in a venv of its own); measurements alternate build by build (A B A B), so each build's figure and the
reference's come from the same run. The first build named is the reference. Every line gives the ratio to SQLite's
figure of the same build and repetition, and the median over the repetitions is printed at the end.

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh and stops them at the
end.

Usage:
    python3 bench/bulk_end_bench.py [--jobs 50000[,500000]] [--calls purge_queue,revoke_task,...]
        [--stores sqlite,postgres,redis] [--builds ref=/path/python,new=/path/python] [--repeat 1] [--probe]
        [--pg-url URL] [--redis-url URL]
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
CALLS = ["purge_queue", "revoke_task", "purge_completed", "purge_dead", "purge_dead_by_task", "expire_pending",
         "retention"]
ENQUEUE_CHUNK = 5000


# ---- The child: one measurement in the build's own interpreter. ----

def open_queue(store, **options):
    import cloudpickle  # noqa: F401  (the tasks' payloads)
    from tarvon import Queue

    q = Queue(**store, **options)

    @q.task(name="bench.noop")
    def noop():
        pass

    @q.task(name="bench.fail", max_retries=0)
    def failing():
        raise RuntimeError("bench failure")

    return q


def enqueue(q, task, n, queue="default", expires=None):
    import cloudpickle

    payload = cloudpickle.dumps(((), {}))
    for at in range(0, n, ENQUEUE_CHUNK):
        k = min(ENQUEUE_CHUNK, n - at)
        more = {"expires_list": [expires] * k} if expires is not None else {}
        if task == "bench.fail":
            more["max_retries_list"] = [0] * k  # dead at its first failure: the filling takes one run per job
        q.engine.enqueue_batch([task] * k, [payload] * k, queues=[queue] * k, **more)


def upkeep_until(store, options, done, timed):
    """Starts a worker of queue "idle" whose upkeep runs every check at every tick; the seconds until `done()` go to
    timed["seconds"]."""
    q = open_queue(store, scheduler_reap_interval=1, scheduler_cleanup_interval=1, **options)
    start = time.perf_counter()
    thread = threading.Thread(target=q.run_worker, kwargs={"queues": ["idle"], "drain_timeout_secs": 5}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 3600
    while not done():
        if time.monotonic() > deadline:
            raise SystemExit("the worker's upkeep did not finish")
        time.sleep(0.05)
    timed["seconds"] = time.perf_counter() - start
    q.engine.request_shutdown()
    thread.join()


def run_all(q, key, n):
    """Runs a worker until the store's stats count `n` under `key` (completed or dead)."""
    thread = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 5}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 3600
    while q.stats()[key] < n:
        if time.monotonic() > deadline:
            raise SystemExit(f"the worker did not finish {n} jobs")
        time.sleep(0.05)
    q.engine.request_shutdown()
    thread.join()


class Prober:
    """Another producer: a queue of its own that enqueues one job every 5 ms until stopped; the longest enqueue."""

    def __init__(self, store):
        self.q = open_queue(store)
        self.stop = threading.Event()
        self.worst = 0.0
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            start = time.perf_counter()
            self.q.enqueue("bench.probe", queue="probe")
            self.worst = max(self.worst, time.perf_counter() - start)
            self.count += 1
            time.sleep(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def until_zero(call):
    total = 0
    while True:
        n = call()
        if n == 0:
            return total
        total += n


def child(call, store, n, probe):
    q = open_queue(store)
    timed = {}  # the upkeep's own figure, where the call is a worker's upkeep
    if call in ("purge_queue", "revoke_task"):
        enqueue(q, "bench.noop", n, queue="bulk")
        run = (lambda: q.purge_queue("bulk")) if call == "purge_queue" else (lambda: q.revoke_task("bench.noop"))
        # The other producer's jobs are pending too.
        left = lambda: q.stats()["pending"] - (prober.count if probe else 0)  # noqa: E731
    elif call == "purge_completed":
        enqueue(q, "bench.noop", n)
        run_all(q, "completed", n)
        run = lambda: until_zero(lambda: q.purge_completed(0))  # noqa: E731
        left = lambda: q.stats()["completed"]  # noqa: E731
    elif call in ("purge_dead", "purge_dead_by_task"):
        enqueue(q, "bench.fail", n)
        run_all(q, "dead", n)
        if call == "purge_dead":
            run = lambda: until_zero(lambda: q.purge_dead(0))  # noqa: E731
        else:
            run = lambda: q.purge_dead_by_task("bench.fail")  # noqa: E731
        left = lambda: len(q.dead_letters(limit=10))  # noqa: E731
    elif call == "expire_pending":
        enqueue(q, "bench.noop", n, queue="bulk", expires=1)
        time.sleep(1.1)
        left = lambda: q.stats()["pending"] - (prober.count if probe else 0)  # noqa: E731
        run = lambda: upkeep_until(store, {}, lambda: left() == 0, timed) or n  # noqa: E731
    elif call == "retention":
        enqueue(q, "bench.noop", n)
        run_all(q, "completed", n)
        time.sleep(1.1)
        left = lambda: q.stats()["completed"]  # noqa: E731
        windows = {"retention": {"archived_jobs": 1}}
        run = lambda: upkeep_until(store, windows, lambda: left() == 0, timed) or n  # noqa: E731
    prober = Prober(store) if probe else contextlib.nullcontext()
    with prober:
        if probe:
            time.sleep(0.05)
        start = time.perf_counter()
        done = run()
        seconds = time.perf_counter() - start
    if done != n:
        raise SystemExit(f"{call} answered {done}, not {n}")
    if left() != 0:
        raise SystemExit(f"{call} left {left()} behind")
    out = {"seconds": timed.get("seconds", seconds)}
    if probe:
        out["worst_enqueue"] = prober.worst
        out["enqueues"] = prober.count
    print("RESULT " + json.dumps(out), flush=True)


# ---- The parent: stores, builds and the table. ----

def fresh_store(kind, urls, tmp):
    if kind == "sqlite":
        return {"db_path": os.path.join(tmp, f"{uuid.uuid4().hex}.db")}
    if kind == "postgres":
        return {"backend": "postgres", "db_url": urls["postgres"], "schema": f"bench_bulk_{uuid.uuid4().hex[:12]}"}
    subprocess.run(["redis-cli", "-u", urls["redis"], "FLUSHDB"], capture_output=True, check=True)
    return {"backend": "redis", "db_url": urls["redis"]}


def drop_store(kind, store, urls):
    if kind == "sqlite":
        for suffix in ("", "-wal", "-shm"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(store["db_path"] + suffix)
    elif kind == "postgres":
        subprocess.run(["psql", urls["postgres"], "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{store["schema"]}" CASCADE'],
                       capture_output=True, text=True)
    else:
        subprocess.run(["redis-cli", "-u", urls["redis"], "FLUSHDB"], capture_output=True, check=True)


def measure(python, call, store, n, probe):
    argv = [python, os.path.join(BENCH_DIR, "bulk_end_bench.py"), "--child", call, "--store", json.dumps(store),
            "--jobs", str(n)] + (["--probe"] if probe else [])
    done = subprocess.run(argv, capture_output=True, text=True, cwd=tempfile.gettempdir())
    lines = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        sys.exit(f"{call} on {store} with {python} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return json.loads(lines[-1][len("RESULT "):])


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parent(args, urls):
    builds = [b.split("=", 1) for b in args.builds.split(",")] if args.builds else [["this", sys.executable]]
    stores = [s for s in args.stores.split(",") if s == "sqlite" or s in urls]
    figures = {}  # (build, jobs, call, store) -> [seconds]
    probes = {}
    print(f"load average at start: {load_average()}", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarvon-bulk-bench-") as tmp:
        for rep in range(args.repeat):
            for n in [int(x) for x in args.jobs.split(",")]:
                for call in args.calls.split(","):
                    for kind in stores:
                        for name, python in builds:
                            store = fresh_store(kind, urls, tmp)
                            try:
                                got = measure(python, call, store, n, args.probe and kind != "sqlite")
                            finally:
                                drop_store(kind, store, urls)
                            figures.setdefault((name, n, call, kind), []).append(got["seconds"])
                            base = figures.get((name, n, call, "sqlite"), [None])[-1] if kind != "sqlite" else None
                            versus = f"  x sqlite {got['seconds'] / base:6.2f}" if base else ""
                            probe = ""
                            if "worst_enqueue" in got:
                                probes.setdefault((name, n, call, kind), []).append(got["worst_enqueue"])
                                probe = (f"  other producer's worst enqueue {got['worst_enqueue'] * 1000:7.1f} ms "
                                         f"({got['enqueues']} enqueues)")
                            print(f"rep {rep + 1}  {name:6s} {kind:8s} {call:19s} {n:8d} jobs  "
                                  f"{got['seconds']:8.2f} s{versus}{probe}", flush=True)
    print(f"load average at end: {load_average()}")
    print("\nmedians (seconds; x sqlite of the same build; x the first build):")
    ref_name = builds[0][0]
    for (name, n, call, kind), secs in sorted(figures.items(), key=lambda kv: (kv[0][1], kv[0][2], kv[0][3], kv[0][0])):
        med = statistics.median(secs)
        base = figures.get((name, n, call, "sqlite"))
        ref = figures.get((ref_name, n, call, kind))
        parts = [f"{name:6s} {kind:8s} {call:19s} {n:8d}  {med:8.2f} s"]
        if base and kind != "sqlite":
            parts.append(f"x sqlite {med / statistics.median(base):6.2f}")
        if ref and name != ref_name:
            parts.append(f"x {ref_name} {med / statistics.median(ref):6.2f}")
        if (name, n, call, kind) in probes:
            parts.append(f"worst enqueue {max(probes[(name, n, call, kind)]) * 1000:.1f} ms")
        print("  ".join(parts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", default="50000")
    parser.add_argument("--calls", default=",".join(CALLS))
    parser.add_argument("--stores", default="sqlite,postgres,redis")
    parser.add_argument("--builds", default=None)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--pg-url", default=None)
    parser.add_argument("--redis-url", default=None)
    parser.add_argument("--child", default=None)
    parser.add_argument("--store", default=None)
    args = parser.parse_args()
    if args.child:
        child(args.child, json.loads(args.store), int(args.jobs), args.probe)
        return
    sys.path.insert(0, BENCH_DIR)
    from bench_services import server_url

    wanted = args.stores.split(",")
    with contextlib.ExitStack() as stack:
        urls = {}
        if "postgres" in wanted:
            urls["postgres"] = stack.enter_context(server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL"))
        if "redis" in wanted:
            urls["redis"] = stack.enter_context(server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis"))
        parent(args, urls)


if __name__ == "__main__":
    main()
