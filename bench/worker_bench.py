"""Worker benchmark: a no-op task run by `run_worker` on a file-backed SQLite store, in one worker process.

Prints three figures:
  throughput   jobs/s from the start of the run until the last of --jobs pre-enqueued jobs is completed, with the
               store's default claim (one job per poll round on SQLite) and with --batch-size jobs per round;
  latency      enqueue-to-start p50/p99 with push wake-ups (push_dispatch=True): --probes jobs enqueued one at a
               time, --gap ms apart, into an idle worker; each job carries its enqueue instant and the task notes
               when it starts;
  memory       the peak resident set size of this process.

Usage:
    PYTHONPATH=build/site python3 bench/worker_bench.py [--jobs 20000] [--workers 4] [--probes 500] [--gap 5] [--batch-size 32]
"""

import argparse
import os
import resource
import sqlite3
import tempfile
import threading
import time

import cloudpickle

from tarvon import Queue


def run_until(q, done, **options):
    """Runs the worker on a thread until `done()` holds; returns the seconds the run took."""
    thread = threading.Thread(target=q.run_worker, kwargs=options, daemon=True)
    start = time.perf_counter()
    thread.start()
    while not done():
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    q.engine.request_shutdown()
    thread.join()
    return elapsed


def throughput(path, jobs, workers, batch_size=None):
    q = Queue(db_path=path, workers=workers, scheduler_batch_size=batch_size)
    count = [0]

    @q.task(name="bench.noop")
    def noop():
        count[0] += 1

    payload = cloudpickle.dumps(((), {}))
    # One call per job, as an application enqueues: a batch gives every job the same due instant.
    for _ in range(jobs):
        q.engine.enqueue("bench.noop", payload)
    elapsed = run_until(q, lambda: count[0] >= jobs, drain_timeout_secs=30)
    with sqlite3.connect(path) as c:
        completed = c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0]
    return jobs / elapsed, completed


def latency(path, probes, gap_ms, workers):
    q = Queue(db_path=path, workers=workers, push_dispatch=True)
    waits = []

    @q.task(name="bench.probe")
    def probe(enqueued_ns):
        waits.append(time.time_ns() - enqueued_ns)

    def feed():
        time.sleep(0.3)  # let the worker start listening
        for _ in range(probes):
            probe.delay(time.time_ns())
            time.sleep(gap_ms / 1000)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    run_until(q, lambda: len(waits) >= probes, drain_timeout_secs=5)
    feeder.join()
    waits.sort()
    pick = lambda p: waits[min(len(waits) - 1, int(p * len(waits)))] / 1e6  # noqa: E731
    return pick(0.50), pick(0.99)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--probes", type=int, default=500)
    parser.add_argument("--gap", type=float, default=5.0, help="ms between two latency probes")
    parser.add_argument("--batch-size", type=int, default=32, help="claim batch of the second throughput run")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvon-worker-bench-") as tmp:
        rate, completed = throughput(os.path.join(tmp, "throughput.db"), args.jobs, args.workers)
        batch_rate, batch_completed = throughput(os.path.join(tmp, "batched.db"), args.jobs, args.workers,
                                                 args.batch_size)
        p50, p99 = latency(os.path.join(tmp, "latency.db"), args.probes, args.gap, args.workers)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}")
    print(f"throughput      {rate:12.0f} jobs/s   ({completed} of {args.jobs} jobs completed; one claim per round)")
    print(f"throughput      {batch_rate:12.0f} jobs/s   ({batch_completed} of {args.jobs} jobs completed; "
          f"scheduler_batch_size={args.batch_size})")
    print(f"latency p50     {p50:12.3f} ms       (enqueue to start, push wake-ups, {args.probes} probes)")
    print(f"latency p99     {p99:12.3f} ms")
    print(f"peak RSS        {peak_mib:12.1f} MiB")


if __name__ == "__main__":
    main()
