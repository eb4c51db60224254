"""Worker benchmark: a no-op task run by `run_worker` on a file-backed SQLite store, in one worker process.

Prints, beside a reference measured in the same run on the same disk:
  raw cycle    the reference: jobs/s of a bare claim+complete cycle written directly against SQLite with the
               standard library (WAL, synchronous=NORMAL): one claim transaction and one completion transaction
               per job, the floor of what any queue on this disk pays per job; and the same cycle taking 100
               jobs per claim transaction and per completion transaction ("raw batch-100");
  raw on tarvon's tables
               the same kind of cycle written against the tables a Queue makes, writing the rows the worker
               writes (the claim's update and execution claim; the archived row, the metrics row, the deletes)
               with every index they carry, one job and --batch-size jobs per transaction: what the schema
               itself costs per job on this disk; each throughput figure is also read against the one whose
               claim takes as many jobs (one for default settings);
  throughput   jobs/s from the start of the run until the last of --jobs pre-enqueued jobs is completed, with
               default settings and with scheduler_batch_size=--batch-size, for a backlog enqueued one call per
               job and one enqueued by a single enqueue_batch call (every job shares one due instant);
  latency      enqueue-to-start p50/p99 with push wake-ups (push_dispatch=True; also with
               scheduler_batch_size=--batch-size) and with the default polling, the producer in another
               process: --probes jobs enqueued one at a time, --gap ms apart, into an idle worker; each job
               carries its enqueue instant and the task notes when it starts;
  idle CPU     the share of one core this process spends while a worker waits with nothing to do, in push mode
               and in the default polling mode;
  memory       the peak resident set size of this process.

--reference PYTHON measures instead what the throughput runs cost the disk, for this build and for another one (the
interpreter of a venv where it is installed), each run in a process of its own, the two builds alternated within each
repetition, default settings and scheduler_batch_size=--batch-size, the backlog enqueued singly before the run: jobs/s,
and per job the bytes the process sent to the disk and its write calls (/proc/self/io: write_bytes, syscw), its
fdatasync and fsync calls, and the files it opened during the run (counted by `perf stat` on the syscalls, attached to
the process for the run alone; without perf those columns read "-").

The machine may be shared: --reps N repeats the raw cycles and the throughput runs N times, interleaved (each
repetition runs every one of them once), prints each repetition with the 1-minute load average beside it, then the
medians.

--failing runs the throughput with a task that raises, each job enqueued with max_retries=0, so every job is
settled as a failure and moved to the dead-letter queue (the result is counted from the dead_letter table); the
raw cycles stay the reference (their completion moves the row to another table as a dead-letter move does).

--backlog 10000,1000000 measures instead how the claim's cost follows the backlog: for each size, a store holding
that many pending jobs (one enqueue_batch; built once per size, copied for each repetition), and the same worker
run until --jobs of them are completed (default settings and scheduler_batch_size=--batch-size), beside the raw
cycles of the same repetition.

--blocked 100000 measures instead what jobs that cannot run cost the ones that can: a store holding that many
pending jobs blocked on a dependency that never completes (a job of a queue no worker serves; the dependents on the
worker's queue at a higher priority, so they come first in its dispatch order; built once, copied for each
repetition), and the same worker run until --jobs runnable jobs enqueued beside them are completed, against the same
run on a store without them (default settings and scheduler_batch_size=--batch-size), beside the raw cycles of the
same repetition.

Usage:
    python3 bench/worker_bench.py [--jobs 20000] [--workers 4] [--probes 500] [--gap 5] [--batch-size 32]
                                  [--reps 1] [--backlog SIZES] [--blocked N] [--reference PYTHON]
"""

import argparse
import json
import os
import resource
import shutil
import sqlite3
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cloudpickle

from bench_worker_runs import probe_waits, run_until
from tarvon import Queue


def raw_store(path, jobs):
    """A bare two-table store at `path` holding `jobs` due jobs, for the raw cycles."""
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode = WAL")
    c.execute("PRAGMA synchronous = NORMAL")
    c.execute("CREATE TABLE jobs (id TEXT PRIMARY KEY, status INTEGER, scheduled_at INTEGER, payload BLOB)")
    c.execute("CREATE INDEX jobs_due ON jobs (status, scheduled_at)")
    c.execute("CREATE TABLE done (id TEXT PRIMARY KEY, payload BLOB, completed_at INTEGER)")
    c.execute("BEGIN")
    c.executemany("INSERT INTO jobs VALUES (?, 0, ?, x'00')", ((f"{i:012d}", i) for i in range(jobs)))
    c.execute("COMMIT")
    return c


def raw_cycle(path, jobs):
    """Jobs/s of a bare claim+complete cycle: the reference every other figure is read against."""
    c = raw_store(path, jobs)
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


def raw_batch_cycle(path, jobs, batch=100):
    """The raw cycle taking `batch` jobs per claim transaction and per completion transaction: the same
    statements per job as raw_cycle, each its own call, and one due-job select per claim transaction."""
    c = raw_store(path, jobs)
    start = time.perf_counter()
    left = jobs
    while left > 0:
        c.execute("BEGIN IMMEDIATE")
        ids = [r[0] for r in c.execute("SELECT id FROM jobs WHERE status = 0 ORDER BY scheduled_at LIMIT ?",
                                       (batch,))]
        for job_id in ids:
            c.execute("UPDATE jobs SET status = 1 WHERE id = ? AND status = 0", (job_id,))
        c.execute("COMMIT")
        c.execute("BEGIN IMMEDIATE")
        for job_id in ids:
            c.execute("INSERT INTO done SELECT id, payload, 1 FROM jobs WHERE id = ?", (job_id,))
            c.execute("DELETE FROM jobs WHERE id = ?", (job_id,))
        c.execute("COMMIT")
        left -= len(ids)
    elapsed = time.perf_counter() - start
    c.close()
    return jobs / elapsed


def engine_schema_cycle(path, jobs, batch):
    """Jobs/s of the raw cycle written against tarvon's own tables (made by a Queue, jobs enqueued by
    enqueue_batch): per claim transaction the due-job select in dispatch order, then per job the guarded
    UPDATE answering the row and the execution claim's INSERT; per completion transaction the claims read, the
    rows copied to archived_jobs as completed, one task_metrics row per job, the live rows and claims deleted.
    The same rows as the worker writes, with every index they carry: the floor of the schema, not of a queue."""
    q = Queue(db_path=path)
    payload = cloudpickle.dumps(((), {}))
    q.engine.enqueue_batch(["bench.noop"] * jobs, [payload] * jobs)
    del q
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA synchronous = NORMAL")
    live = {r[1] for r in c.execute("PRAGMA table_info(jobs)")}
    shared = [col for col in (r[1] for r in c.execute("PRAGMA table_info(archived_jobs)")) if col in live]
    # The settled row as the worker writes it: complete, with its finishing time and the task's pickled result.
    settled = {"status": "2", "completed_at": ":now", "result": ":result"}
    picks = ", ".join(settled.get(col, f'"{col}"') for col in shared)
    result = cloudpickle.dumps(None)
    columns = ", ".join(f'"{col}"' for col in shared)
    start = time.perf_counter()
    left = jobs
    while left > 0:
        now = int(time.time() * 1000)
        c.execute("BEGIN IMMEDIATE")
        ids = [r[0] for r in c.execute(
            "SELECT id FROM jobs WHERE queue = 'default' AND status = 0 AND scheduled_at <= ? AND namespace IS NULL "
            "ORDER BY priority DESC, scheduled_at, rowid LIMIT ?", (now, batch))]
        for job_id in ids:
            c.execute("UPDATE jobs SET status = 1, started_at = ? WHERE id = ? AND status = 0 RETURNING *",
                      (now, job_id)).fetchall()
            c.execute("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (?, ?, ?, ?)",
                      (job_id, "raw", now, 1))
        c.execute("COMMIT")
        marks = ", ".join("?" * len(ids))
        named = {"now": now, "result": result, **{f"id{i}": job_id for i, job_id in enumerate(ids)}}
        id_names = ", ".join(f":id{i}" for i in range(len(ids)))
        c.execute("BEGIN IMMEDIATE")
        c.execute(f"SELECT job_id, epoch FROM execution_claims WHERE job_id IN ({marks})", ids).fetchall()
        c.execute(f"INSERT INTO archived_jobs ({columns}) SELECT {picks} FROM jobs WHERE id IN ({id_names})", named)
        for job_id in ids:
            c.execute("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, succeeded, recorded_at) "
                      "VALUES (?, 'bench.noop', ?, 1000, 1, ?)", (job_id + "-m", job_id, now))
        c.execute(f"DELETE FROM jobs WHERE id IN ({marks})", ids)
        c.execute(f"DELETE FROM execution_claims WHERE job_id IN ({marks})", ids)
        c.execute("COMMIT")
        left -= len(ids)
    elapsed = time.perf_counter() - start
    c.close()
    return jobs / elapsed


def load_average():
    return os.getloadavg()[0]





def throughput(path, jobs, workers, batch_size=None, batched_enqueue=False, backlog=None, failing=False):
    """Jobs/s until `jobs` are completed (with `failing`, dead-lettered); with `backlog`, the store at `path`
    already holds the pending jobs. Also answers how many jobs ended as the run meant them to."""
    q = Queue(db_path=path, workers=workers, scheduler_batch_size=batch_size)
    count = [0]

    @q.task(name="bench.noop")
    def noop():
        count[0] += 1
        if failing:
            raise RuntimeError("bench failure")

    payload = cloudpickle.dumps(((), {}))
    if backlog is None and batched_enqueue:
        retries = [0] * jobs if failing else None
        q.engine.enqueue_batch(["bench.noop"] * jobs, [payload] * jobs, max_retries_list=retries)
    elif backlog is None:
        for _ in range(jobs):
            q.engine.enqueue("bench.noop", payload, max_retries=0 if failing else None)
    if failing:
        # The task's count runs ahead of the settled failures: wait for the dead-letter rows themselves.
        with sqlite3.connect(path) as watch:
            dead = lambda: watch.execute("SELECT COUNT(*) FROM dead_letter").fetchone()[0]  # noqa: E731
            elapsed = run_until(q, lambda: count[0] >= jobs and dead() >= jobs, drain_timeout_secs=30)
            return jobs / elapsed, dead()
    elapsed = run_until(q, lambda: count[0] >= jobs, drain_timeout_secs=30)
    with sqlite3.connect(path) as c:
        completed = c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0]
    return jobs / elapsed, completed


def backlog_store(path, size):
    """A store holding `size` pending no-op jobs, enqueued by enqueue_batch in chunks, its WAL checkpointed."""
    q = Queue(db_path=path)
    payload = cloudpickle.dumps(((), {}))
    chunk = 100_000
    for at in range(0, size, chunk):
        n = min(chunk, size - at)
        q.engine.enqueue_batch(["bench.noop"] * n, [payload] * n)
    del q
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def blocked_store(path, size):
    """A store holding `size` pending no-op jobs of the default queue at priority 10, each waiting on one job of the
    queue "held", which no worker of the bench serves, so they stay blocked; its WAL checkpointed."""
    q = Queue(db_path=path)
    payload = cloudpickle.dumps(((), {}))
    held = q.engine.enqueue("bench.noop", payload, queue="held")
    for _ in range(size):
        q.engine.enqueue("bench.noop", payload, priority=10, depends_on=[held.id])
    del q
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def copy_store(source, target):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(source + suffix):
            shutil.copyfile(source + suffix, target + suffix)


def remove_store(path):
    """Removes a run's SQLite file with its WAL and shared-memory files, so the runs do not fill the disk."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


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


def latency(path, probes, gap_ms, workers, push=True, batch_size=None):
    q = Queue(db_path=path, workers=workers, push_dispatch=push, scheduler_batch_size=batch_size)
    # 0.3 s lets the worker start listening.
    waits = sorted(probe_waits(q, [PRODUCER, path, str(probes), str(gap_ms)], probes, 0.3))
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


def median_line(label, values, raw, unit="jobs/s", tables=None):
    med = statistics.median(values)
    each = " ".join(f"{v:.0f}" for v in values)
    ratio = f" {med / raw:.2f}x raw batch-100;" if raw else ""
    if tables:
        ratio += f" {med / tables:.2f}x raw on tarvon's tables, same claim size;"
    return f"{label:<44} {med:10.0f} {unit} (median;{ratio} runs: {each})"


def throughput_reps(args, tmp):
    """--reps interleaved repetitions of the raw cycles and the four throughput runs."""
    db = lambda name: os.path.join(tmp, name)  # noqa: E731
    settings = [(batch, batched) for batch in (None, args.batch_size) for batched in (False, True)]
    table_sizes = sorted({1, args.batch_size})
    rows = {"raw 1 job/txn": [], "raw batch-100": [], **{f"tables {size}": [] for size in table_sizes}}
    rows.update({setting: [] for setting in settings})
    for rep in range(args.reps):
        load = load_average()
        raw1 = raw_cycle(db(f"raw1-{rep}.db"), args.jobs)
        raw100 = raw_batch_cycle(db(f"raw100-{rep}.db"), args.jobs)
        rows["raw 1 job/txn"].append(raw1)
        rows["raw batch-100"].append(raw100)
        line = [f"rep {rep + 1}: load {load:.1f}; raw {raw1:.0f} (1/txn), {raw100:.0f} (batch-100)"]
        for size in table_sizes:
            rate = engine_schema_cycle(db(f"tables-{size}-{rep}.db"), args.jobs, size)
            rows[f"tables {size}"].append(rate)
            line.append(f"raw on tarvon's tables {rate:.0f} ({size}/txn)")
        for batch, batched in settings:
            rate, completed = throughput(db(f"tp-{batch}-{int(batched)}-{rep}.db"), args.jobs, args.workers, batch,
                                         batched, failing=args.failing)
            rows[(batch, batched)].append(rate)
            name = "default" if batch is None else f"batch {batch}"
            line.append(f"{name}{'/enqueue_batch' if batched else '/singly'} {rate:.0f} ({rate / raw100:.2f}x)")
            if completed != args.jobs:
                line.append(f"[{completed} of {args.jobs} completed]")
        print("; ".join(line), flush=True)
    return rows


def print_throughput(args, rows):
    raw100 = statistics.median(rows["raw batch-100"])
    task = "failing task (dead-lettered at once)" if args.failing else "no-op task"
    print(f"{task}, file-backed SQLite, one worker process, workers={args.workers}, {args.jobs} jobs per run, "
          f"medians of {args.reps}")
    print(median_line("raw cycle, 1 job per transaction", rows["raw 1 job/txn"], None))
    print(median_line("raw cycle, batch-100 (the reference)", rows["raw batch-100"], None))
    for size in sorted({1, args.batch_size}):
        print(median_line(f"raw cycle on tarvon's tables, {size} job(s)/txn", rows[f"tables {size}"], None))
    for key, values in rows.items():
        if isinstance(key, str):
            continue
        batch, batched = key
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        backlog = "enqueue_batch" if batched else "enqueued singly"
        # A default worker claims one job per transaction; a batched one up to its batch size.
        tables = statistics.median(rows[f"tables {1 if batch is None else batch}"])
        print(median_line(f"throughput, {setting}, {backlog}", values, raw100, tables=tables))


def backlog_reps(args, tmp):
    """The same worker over backlogs of each size, beside the raw cycles of the same repetition."""
    sizes = [int(s) for s in args.backlog.split(",")]
    db = lambda name: os.path.join(tmp, name)  # noqa: E731
    for size in sizes:
        started = time.perf_counter()
        backlog_store(db(f"backlog-{size}.db"), size)
        print(f"backlog of {size} built in {time.perf_counter() - started:.1f} s", flush=True)
    rows = {"raw batch-100": []}
    for rep in range(args.reps):
        load = load_average()
        raw100 = raw_batch_cycle(db(f"raw100-{rep}.db"), args.jobs)
        rows["raw batch-100"].append(raw100)
        line = [f"rep {rep + 1}: load {load:.1f}; raw batch-100 {raw100:.0f}"]
        for batch in (None, args.batch_size):
            for size in sizes:
                run = db(f"run-{size}-{batch}-{rep}.db")
                copy_store(db(f"backlog-{size}.db"), run)
                jobs = min(args.jobs, size)
                rate, _ = throughput(run, jobs, args.workers, batch, backlog=size)
                rows.setdefault((batch, size), []).append(rate)
                name = "default" if batch is None else f"batch {batch}"
                line.append(f"{name} over {size} {rate:.0f}")
                remove_store(run)
        print("; ".join(line), flush=True)
    raw100 = statistics.median(rows["raw batch-100"])
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}, the first "
          f"{args.jobs} jobs of each backlog, medians of {args.reps}")
    print(median_line("raw cycle, batch-100", rows["raw batch-100"], None))
    for batch in (None, args.batch_size):
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        first = statistics.median(rows[(batch, sizes[0])])
        for size in sizes:
            values = rows[(batch, size)]
            print(median_line(f"{setting}, {size} pending", values, raw100) +
                  f" [{statistics.median(values) / first:.2f}x the {sizes[0]} backlog]")


def blocked_reps(args, tmp):
    """The same worker with and without --blocked jobs pending ahead of its runnable ones, beside the raw cycles of
    the same repetition."""
    db = lambda name: os.path.join(tmp, name)  # noqa: E731
    started = time.perf_counter()
    blocked_store(db("blocked.db"), args.blocked)
    print(f"{args.blocked} blocked jobs enqueued in {time.perf_counter() - started:.1f} s", flush=True)
    rows = {"raw 1 job/txn": [], "raw batch-100": []}
    for rep in range(args.reps):
        load = load_average()
        raw1 = raw_cycle(db(f"raw1-{rep}.db"), args.jobs)
        raw100 = raw_batch_cycle(db(f"raw100-{rep}.db"), args.jobs)
        rows["raw 1 job/txn"].append(raw1)
        rows["raw batch-100"].append(raw100)
        line = [f"rep {rep + 1}: load {load:.1f}; raw {raw1:.0f} (1/txn), {raw100:.0f} (batch-100)"]
        for batch in (None, args.batch_size):
            for blocked in (False, True):
                run = db(f"run-{int(blocked)}-{batch}-{rep}.db")
                if blocked:
                    copy_store(db("blocked.db"), run)
                rate, completed = throughput(run, args.jobs, args.workers, batch, batched_enqueue=True)
                rows.setdefault((batch, blocked), []).append(rate)
                name = "default" if batch is None else f"batch {batch}"
                line.append(f"{name} {'with' if blocked else 'without'} blocked {rate:.0f}")
                if completed != args.jobs:
                    line.append(f"[{completed} of {args.jobs} completed]")
                remove_store(run)
        print("; ".join(line), flush=True)
    raw100 = statistics.median(rows["raw batch-100"])
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}, {args.jobs} runnable jobs "
          f"(one enqueue_batch) per run, with and without {args.blocked} blocked jobs ahead, medians of {args.reps}")
    print(median_line("raw cycle, 1 job per transaction", rows["raw 1 job/txn"], None))
    print(median_line("raw cycle, batch-100 (the reference)", rows["raw batch-100"], None))
    for batch in (None, args.batch_size):
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        without = statistics.median(rows[(batch, False)])
        print(median_line(f"{setting}, no blocked jobs", rows[(batch, False)], raw100))
        print(median_line(f"{setting}, {args.blocked} blocked", rows[(batch, True)], raw100) +
              f" [{statistics.median(rows[(batch, True)]) / without:.2f}x without them]")


def own_io():
    """This process's disk counters so far (all its threads, ended ones included)."""
    with open("/proc/self/io") as f:
        return {k: int(v) for k, v in (line.split(":") for line in f)}


def child_throughput(cfg):
    """A throughput run in a process of its own: enqueues the backlog, says "ready PID", waits for "go" on its
    standard input, runs the worker and prints its jobs/s and the disk counters of the run as one JSON line."""
    q = Queue(db_path=cfg["db"], workers=cfg["workers"], scheduler_batch_size=cfg["batch"])
    count = [0]

    @q.task(name="bench.noop")
    def noop():
        count[0] += 1

    payload = cloudpickle.dumps(((), {}))
    for _ in range(cfg["jobs"]):
        q.engine.enqueue("bench.noop", payload)
    print(f"ready {os.getpid()}", flush=True)
    sys.stdin.readline()
    before = own_io()
    elapsed = run_until(q, lambda: count[0] >= cfg["jobs"], drain_timeout_secs=30)
    after = own_io()
    print(json.dumps({"rate": cfg["jobs"] / elapsed, **{k: after[k] - before[k] for k in ("write_bytes", "syscw")}}),
          flush=True)


SYSCALLS = ("fdatasync", "fsync", "openat")


class SyscallCount:
    """`perf stat` on a process's fdatasync, fsync and openat calls, counting only between start() and stop()
    (through perf's control pipe, which answers each command once it holds)."""

    def __init__(self, pid, folder):
        self.ctl, self.ack, self.out = (os.path.join(folder, name) for name in ("perf-ctl", "perf-ack", "perf-out"))
        for fifo in (self.ctl, self.ack):
            if os.path.exists(fifo):
                os.remove(fifo)
            os.mkfifo(fifo)
        events = ",".join(f"syscalls:sys_enter_{name}" for name in SYSCALLS)
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", str(pid), "-D", "-1",
                                      "--control", f"fifo:{self.ctl},{self.ack}", "-o", self.out],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ctl_w = open(self.ctl, "w")
        self.ack_r = open(self.ack)

    def command(self, word):
        self.ctl_w.write(word + "\n")
        self.ctl_w.flush()
        got = self.ack_r.readline()
        if got.strip("\0\n ") != "ack":
            raise RuntimeError(f"perf did not acknowledge {word}: {got!r}")

    def start(self):
        self.command("enable")

    def stop(self):
        self.command("disable")
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)
        self.ctl_w.close()
        self.ack_r.close()
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_"):
                    counts[fields[2].removeprefix("syscalls:sys_enter_")] = int(fields[0])
        return counts


def perf_usable(folder):
    """Whether `perf stat` can count this machine's syscall tracepoints."""
    try:
        done = subprocess.run(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_fdatasync", "-o",
                               os.path.join(folder, "perf-probe"), "true"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def measured_run(python, cfg, folder, count_calls):
    """One throughput run of the build of `python` in a child process; its figures, per job."""
    child = subprocess.Popen([python, os.path.abspath(__file__), "--child", json.dumps(cfg)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    ready = child.stdout.readline().split()
    if not ready or ready[0] != "ready":
        child.kill()
        sys.exit(f"the run with {python} did not start: {ready}")
    counter = SyscallCount(int(ready[1]), folder) if count_calls else None
    if counter:
        counter.start()
    child.stdin.write("go\n")
    child.stdin.flush()
    line = child.stdout.readline()
    calls = counter.stop() if counter else {}
    child.stdin.close()
    if child.wait(timeout=120) != 0 or not line:
        sys.exit(f"the run with {python} failed ({child.returncode})")
    got = json.loads(line)
    jobs = cfg["jobs"]
    figures = {"jobs/s": got["rate"], "KiB/job": got["write_bytes"] / 1024 / jobs, "writes/job": got["syscw"] / jobs}
    for name in SYSCALLS:
        figures[name] = calls.get(name)
    return figures


def reference_reps(args, tmp):
    """--reps repetitions, each running both builds (alternated, this one first in odd repetitions) at default
    settings and with scheduler_batch_size=--batch-size; prints each run, then the medians side by side."""
    builds = [("this build", sys.executable), ("reference", args.reference)]
    count_calls = perf_usable(tmp)
    rows = {}
    for rep in range(args.reps):
        for batch in (None, args.batch_size):
            order = builds if rep % 2 == 0 else builds[::-1]
            for name, python in order:
                db = os.path.join(tmp, f"ref-{rep}-{batch}-{name.replace(' ', '-')}.db")
                cfg = {"db": db, "jobs": args.jobs, "workers": args.workers, "batch": batch}
                figures = measured_run(python, cfg, tmp, count_calls)
                remove_store(db)
                rows.setdefault((batch, name), []).append(figures)
                setting = "default" if batch is None else f"batch {batch}"
                print(f"rep {rep + 1}: load {load_average():.1f}; {setting:<9} {name:<10} " + format_figures(figures, args.jobs),
                      flush=True)
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}, {args.jobs} jobs enqueued singly "
          f"per run, medians of {args.reps} (reference: {args.reference})")
    for batch in (None, args.batch_size):
        setting = "default settings" if batch is None else f"scheduler_batch_size={batch}"
        for name, _ in builds:
            runs = rows[(batch, name)]
            med = {key: (statistics.median(r[key] for r in runs) if runs[0][key] is not None else None) for key in runs[0]}
            print(f"{setting:<24} {name:<10} " + format_figures(med, args.jobs))


def format_figures(f, jobs):
    def per_job(name):
        return "-" if f[name] is None else f"{f[name] / jobs:.3f}"

    opened = "-" if f["openat"] is None else f"{f['openat']:.0f}"
    return (f"{f['jobs/s']:7.0f} jobs/s; a job: {f['KiB/job']:6.1f} KiB written, {f['writes/job']:5.1f} write calls, "
            f"{per_job('fdatasync')} fdatasync, {per_job('fsync')} fsync; files opened in the run {opened}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child_throughput(json.loads(sys.argv[2]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--probes", type=int, default=500)
    parser.add_argument("--gap", type=float, default=5.0, help="ms between two latency probes")
    parser.add_argument("--batch-size", type=int, default=32, help="claim batch of the batched throughput runs")
    parser.add_argument("--idle", type=float, default=3.0, help="seconds of each idle CPU measurement")
    parser.add_argument("--reps", type=int, default=1, help="interleaved repetitions of the throughput runs")
    parser.add_argument("--backlog", help="comma-separated backlog sizes: measure the claim over each instead")
    parser.add_argument("--blocked", type=int,
                        help="measure instead the worker with this many blocked jobs pending ahead, and without them")
    parser.add_argument("--failing", action="store_true",
                        help="the throughput runs' task raises and each job is dead-lettered at its first failure")
    parser.add_argument("--throughput-only", action="store_true", help="skip latency, idle CPU and memory")
    parser.add_argument("--reference", help="the interpreter of another build: measure the disk's work of both")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvon-worker-bench-") as tmp:
        if args.reference:
            reference_reps(args, tmp)
            return
        if args.backlog:
            backlog_reps(args, tmp)
            return
        if args.blocked:
            blocked_reps(args, tmp)
            return
        rows = throughput_reps(args, tmp)
        if args.throughput_only:
            print_throughput(args, rows)
            return
        db = lambda name: os.path.join(tmp, name)  # noqa: E731
        p50, p99 = latency(db("latency.db"), args.probes, args.gap, args.workers)
        poll_p50, poll_p99 = latency(db("latency-poll.db"), args.probes, args.gap, args.workers, None)
        b_p50, b_p99 = latency(db("latency-batch.db"), args.probes, args.gap, args.workers, True, args.batch_size)
        idle_push = idle_cpu(db("idle-push.db"), args.workers, args.idle, True)
        idle_poll = idle_cpu(db("idle-poll.db"), args.workers, args.idle, None)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print_throughput(args, rows)
    print(f"latency p50     {p50:12.3f} ms       (enqueue in another process to start, push wake-ups, "
          f"{args.probes} probes)")
    print(f"latency p99     {p99:12.3f} ms")
    print(f"latency p50/p99 {b_p50:8.3f} / {b_p99:.3f} ms (push wake-ups, scheduler_batch_size={args.batch_size})")
    print(f"latency p50/p99 {poll_p50:8.3f} / {poll_p99:.3f} ms (default polling, push_dispatch unset)")
    print(f"idle CPU        {idle_push:12.2f} %        (of one core; push_dispatch=True)")
    print(f"idle CPU        {idle_poll:12.2f} %        (of one core; default polling)")
    print(f"peak RSS        {peak_mib:12.1f} MiB")


if __name__ == "__main__":
    main()
