"""Prefork benchmark: the same jobs run by `run_worker` in-process and with pool="prefork", in one run.

Prints, for each pool, jobs/s from the start of the run until the last of the pre-enqueued jobs is completed:
  cpu     --cpu-jobs jobs of a CPU-bound task (about --cpu-ms ms of pure Python arithmetic each) with --workers
          workers: in-process the jobs share one interpreter lock; prefork runs them in --workers children;
  noop    --noop-jobs jobs of a task that does nothing: the cost of the pipes and frames beside in-process.

The machine may be shared: both pools are measured back to back, so compare the figures of one run.

Usage:
    python3 bench/prefork_bench.py [--workers 4] [--cpu-jobs 200] [--cpu-ms 20] [--noop-jobs 2000]
"""

import argparse
import os
import sqlite3
import sys
import tempfile
import textwrap
import threading
import time

import cloudpickle

APP = textwrap.dedent(
    """
    import os
    from tarvon import Queue

    q = Queue(db_path=os.environ["PREFORK_BENCH_DB"])
    LOOPS = int(os.environ["PREFORK_BENCH_LOOPS"])

    @q.task(name="bench.cpu")
    def cpu():
        total = 0
        for i in range(LOOPS):
            total += i * i % 7
        return None

    @q.task(name="bench.noop")
    def noop():
        return None
    """
)


def calibrate(ms):
    """The loop count that takes about `ms` milliseconds here."""
    loops = 100_000
    start = time.perf_counter()
    total = 0
    for i in range(loops):
        total += i * i % 7
    per_loop = (time.perf_counter() - start) / loops
    return max(1, int(ms / 1000 / per_loop))


def completed(path):
    with sqlite3.connect(path) as c:
        return c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0]


def measure(app_path, tmp, name, task, jobs, workers, prefork):
    from tarvon import Queue, context

    path = os.path.join(tmp, f"{name}-{'prefork' if prefork else 'inprocess'}.db")
    os.environ["PREFORK_BENCH_DB"] = path
    # The application module builds the queue (and its tasks) for both pools.
    sys.path.insert(0, os.path.dirname(app_path))
    import prefork_bench_app as app

    q = Queue(db_path=path, workers=workers)
    q._tasks = dict(app.q.tasks)
    context._set_queue_ref(q)
    payload = cloudpickle.dumps(((), {}))
    for _ in range(jobs):
        q.engine.enqueue(task, payload)
    options = {"pool": "prefork", "app_path": app_path} if prefork else {}
    thread = threading.Thread(target=q.run_worker, kwargs=dict(drain_timeout_secs=30, **options), daemon=True)
    start = time.perf_counter()
    thread.start()
    while completed(path) < jobs:
        time.sleep(0.005)
    elapsed = time.perf_counter() - start
    q.engine.request_shutdown()
    thread.join()
    return jobs / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--cpu-jobs", type=int, default=200)
    parser.add_argument("--cpu-ms", type=float, default=20.0)
    parser.add_argument("--noop-jobs", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        app_path = os.path.join(tmp, "prefork_bench_app.py")
        with open(app_path, "w") as f:
            f.write(APP)
        os.environ["PREFORK_BENCH_LOOPS"] = str(calibrate(args.cpu_ms))
        print(f"cores available: {len(os.sched_getaffinity(0))}, load average: {os.getloadavg()[0]:.1f}")
        for name, task, jobs in (("cpu", "bench.cpu", args.cpu_jobs), ("noop", "bench.noop", args.noop_jobs)):
            inproc = measure(app_path, tmp, name, task, jobs, args.workers, prefork=False)
            pre = measure(app_path, tmp, name, task, jobs, args.workers, prefork=True)
            print(f"{name:5s} {jobs} jobs, {args.workers} workers: in-process {inproc:8.1f} jobs/s   "
                  f"prefork {pre:8.1f} jobs/s   ratio {pre / inproc:5.2f}")


if __name__ == "__main__":
    main()
