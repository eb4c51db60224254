"""Worker benchmark: a no-op task run by `run_worker` on a file-backed SQLite store, in one worker process.

Prints, beside a reference measured in the same run on the same disk:
  raw cycle    the reference: jobs/s of a bare claim+complete cycle written directly against SQLite with the
               standard library (one claim transaction and one completion transaction per job, WAL,
               synchronous=NORMAL), the floor of what any queue on this disk pays per job;
  throughput   jobs/s from the start of the run until the last of --jobs pre-enqueued jobs is completed, with
               default settings and with scheduler_batch_size=--batch-size, for a backlog enqueued one call per
               job and one enqueued by a single enqueue_batch call (every job shares one due instant);
  latency      enqueue-to-start p50/p99 with push wake-ups (push_dispatch=True) and the producer in another
               process: --probes jobs enqueued one at a time, --gap ms apart, into an idle worker; each job
               carries its enqueue instant and the task notes when it starts;
  idle CPU     the share of one core this process spends while a worker waits with nothing to do, in push mode
               and in the default polling mode;
  memory       the peak resident set size of this process.

Usage:
    python3 bench/worker_bench.py [--jobs 20000] [--workers 4] [--probes 500] [--gap 5] [--batch-size 32]
"""

import argparse
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import cloudpickle

from tarvon import Queue

# The producer runs from here: from a checkout's root, "python -c" would import the
# source tree's tarvon package, which has no compiled engine, instead of the installed one.
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


def raw_cycle(path, jobs):
    """Jobs/s of a bare claim+complete cycle: the reference every other figure is read against."""
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("PRAGMA synchronous = NORMAL")
    c.execute("CREATE TABLE jobs (id TEXT PRIMARY KEY, status INTEGER, scheduled_at INTEGER, payload BLOB)")
    c.execute("CREATE INDEX jobs_due ON jobs (status, scheduled_at)")
    c.execute("CREATE TABLE done (id TEXT PRIMARY KEY, payload BLOB, completed_at INTEGER)")
    c.execute("BEGIN")
    c.executemany("INSERT INTO jobs VALUES (?, 0, ?, x'00')", ((f"{i:012d}", i) for i in range(jobs)))
    c.execute("COMMIT")
    start = time.perf_counter()
    for _ in range(jobs):
        c.execute("BEGIN IMMEDIATE")
        (job_id,) = c.execute("SELECT id FROM jobs WHERE status = 0 ORDER BY scheduled_at LIMIT 1").fetchone()
        c.execute("UPDATE jobs SET status = 1 WHERE id = ? AND status = 0", (job_id,))
        c.execute("COMMIT")
        c.execute("BEGIN IMMEDIATE")
        c.execute("INSERT INTO done SELECT id, payload, 1 FROM jobs WHERE id = ?", (job_id,))
        c.execute("DELETE FROM jobs WHERE id = ?", (job_id,))
        c.execute("COMMIT")
    elapsed = time.perf_counter() - start
    c.close()
    return jobs / elapsed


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


def throughput(path, jobs, workers, batch_size=None, batched_enqueue=False):
    q = Queue(db_path=path, workers=workers, scheduler_batch_size=batch_size)
    count = [0]

    @q.task(name="bench.noop")
    def noop():
        count[0] += 1

    payload = cloudpickle.dumps(((), {}))
    if batched_enqueue:
        q.engine.enqueue_batch(["bench.noop"] * jobs, [payload] * jobs)
    else:
        for _ in range(jobs):
            q.engine.enqueue("bench.noop", payload)
    elapsed = run_until(q, lambda: count[0] >= jobs, drain_timeout_secs=30)
    with sqlite3.connect(path) as c:
        completed = c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0]
    return jobs / elapsed, completed


PRODUCER = """
import sys, time, cloudpickle
from tarvon._tarvon import VeZadad
path, probes, gap = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
q = VeZadad(db_path=path)
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
for _ in range(probes):
    q.enqueue("bench.probe", cloudpickle.dumps(((time.time_ns(),), {})))
    time.sleep(gap / 1000)
"""


def latency(path, probes, gap_ms, workers):
    q = Queue(db_path=path, workers=workers, push_dispatch=True)
    waits = []

    @q.task(name="bench.probe")
    def probe(enqueued_ns):
        waits.append(time.time_ns() - enqueued_ns)

    producer = subprocess.Popen([sys.executable, "-c", PRODUCER, path, str(probes), str(gap_ms)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                cwd=BENCH_DIR)
    assert producer.stdout.readline().strip() == "ready"

    def feed():
        time.sleep(0.3)  # let the worker start listening
        producer.stdin.write("go\n")
        producer.stdin.flush()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    run_until(q, lambda: len(waits) >= probes, drain_timeout_secs=5)
    feeder.join()
    producer.wait()
    waits.sort()
    pick = lambda p: waits[min(len(waits) - 1, int(p * len(waits)))] / 1e6  # noqa: E731
    return pick(0.50), pick(0.99)


def idle_cpu(path, workers, seconds, push):
    """The share of one core this process spends while an idle worker waits."""
    q = Queue(db_path=path, workers=workers, push_dispatch=push)
    thread = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 5}, daemon=True)
    thread.start()
    time.sleep(1.0)  # start-up, first polls and back-off
    before, wall = os.times(), time.perf_counter()
    time.sleep(seconds)
    after, wall = os.times(), time.perf_counter() - wall
    q.engine.request_shutdown()
    thread.join()
    return 100 * ((after.user - before.user) + (after.system - before.system)) / wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--probes", type=int, default=500)
    parser.add_argument("--gap", type=float, default=5.0, help="ms between two latency probes")
    parser.add_argument("--batch-size", type=int, default=32, help="claim batch of the batched throughput runs")
    parser.add_argument("--idle", type=float, default=3.0, help="seconds of each idle CPU measurement")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvon-worker-bench-") as tmp:
        db = lambda name: os.path.join(tmp, name)  # noqa: E731
        raw = raw_cycle(db("raw.db"), args.jobs)
        runs = []
        for batch in (None, args.batch_size):
            for batched_enqueue in (False, True):
                name = f"tp-{batch}-{int(batched_enqueue)}.db"
                runs.append((batch, batched_enqueue,
                             *throughput(db(name), args.jobs, args.workers, batch, batched_enqueue)))
        p50, p99 = latency(db("latency.db"), args.probes, args.gap, args.workers)
        idle_push = idle_cpu(db("idle-push.db"), args.workers, args.idle, True)
        idle_poll = idle_cpu(db("idle-poll.db"), args.workers, args.idle, None)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}, {args.jobs} jobs per run")
    print(f"raw cycle       {raw:12.0f} jobs/s   (reference: bare SQLite claim + complete, one job per transaction)")
    for batch, batched_enqueue, rate, completed in runs:
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        backlog = "enqueue_batch" if batched_enqueue else "enqueued singly"
        print(f"throughput      {rate:12.0f} jobs/s   ({rate / raw:.2f}x raw; {setting}, backlog {backlog}; "
              f"{completed} of {args.jobs} completed)")
    print(f"latency p50     {p50:12.3f} ms       (enqueue in another process to start, push wake-ups, "
          f"{args.probes} probes)")
    print(f"latency p99     {p99:12.3f} ms")
    print(f"idle CPU        {idle_push:12.2f} %        (of one core; push_dispatch=True)")
    print(f"idle CPU        {idle_poll:12.2f} %        (of one core; default polling)")
    print(f"peak RSS        {peak_mib:12.1f} MiB")


if __name__ == "__main__":
    main()
