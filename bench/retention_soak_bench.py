"""Retention soak benchmark: a worker fed a steady rate of jobs for many minutes with short retention windows and
otherwise default settings, to show that retention keeps the store flat at that rate and never stops the worker from
dispatching.

A producer (this process, its own store connection) enqueues --rate jobs a second, in batches every 50 ms, each job
carrying its enqueue time; a worker process (run_worker, default settings, every retention window --window seconds)
runs them. Every --sample seconds the figures of the window just ended:
  done       jobs the worker started in the window (the figure --floor is held against);
  p99 wait   enqueue-to-start wait of those jobs, p99 and max, in ms;
  size       the store's size: Redis INFO memory used_memory (the whole server; without --url the server is the
             bench's own), beside it the worker process's resident memory; SQLite the file and its write-ahead log,
             beside it the pages in use; PostgreSQL pg_total_relation_size over the store's tables, beside it the
             dead rows of its tables (pg_stat_user_tables.n_dead_tup);
  passes     the retention passes that ended in the window (their "auto-cleanup: purged ..." lines) and the cap
             warnings ("purge sweep stopped at ...");
  archived   the archived jobs the store keeps, and their ratio to the windows' worth of finished jobs: the jobs
             done in the last minute over 60 times (--window + 10) s, the window and the 10 s a purge that keeps up
             adds (README, "Sizing a Redis store");
  load       the machine's one-minute load average.
At the end, the summary the retention soak is judged by:
  - the most archived ratio from 90 s after the first retention pass began (the first window whose archived count
    grew by less than half the jobs done in it, or that logged a retention line: the pass began in it);
  - the size at half the run and the least and most over the second half (flat: within 25 % of the half-way size);
  - the fewest jobs done in one window (and the windows below --floor);
  - the least and most size and worker resident memory per 10 minutes (for long runs);
  - with --paired, the reference (the same worker and producer with retention off, on a store of its own; on Redis
    and PostgreSQL on a server of its own) runs at the same time as the soak, and each minute's p99 of the soak is
    read against the reference's of the same minute: the same load on the machine for both;
  - p99 wait per minute, minutes with a retention pass beside minutes without one: the ratio of the worst minute with
    a pass (the first minute left out) to the median minute without, the reference being, with --reference-minutes,
    a run of the same worker and producer with retention off before the soak (its first minute left out), else the
    soak's own minutes without a pass.

With --burners N, N processes spinning on the CPU (`while 1: pass`) run beside the soak (and the reference) for its
whole length, as on a loaded machine; they are killed at the end.

Without --url the script starts throw-away servers with scripts/test-services.sh and stops them at the end.

Usage:
    python3 bench/retention_soak_bench.py --store redis|sqlite|postgres [--url URL] [--rate 1000] [--minutes 10]
                                          [--window 60] [--sample 10] [--floor 300] [--reference-minutes 0]
                                          [--paired] [--burners 0] [--json FILE]
"""

import argparse
import contextlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import stop_worker

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
TASK = "soak.job"
REDIS_DB = 13

# The worker process: store options and retention windows as JSON in argv[1], the sample period in argv[2]. Prints a
# JSON line per period: the jobs started in it, their waits (ms, sorted sample of at most 2,000 plus p99 and max),
# and the retention lines logged meanwhile.
WORKER = r"""
import json, logging, sys, threading, time
from tarvon import Queue
options, period = json.loads(sys.argv[1]), float(sys.argv[2])
q = Queue(**options)
lock = threading.Lock()
waits, lines = [], []

@q.task(name="soak.job")
def job(enqueued_ns):
    w = (time.time_ns() - enqueued_ns) / 1e6
    with lock:
        waits.append(w)

class Lines(logging.Handler):
    def emit(self, record):
        msg = record.getMessage()
        if msg.startswith("auto-cleanup") or msg.startswith("purge sweep"):
            with lock:
                lines.append(msg)

logging.getLogger().addHandler(Lines())
logging.getLogger().setLevel(logging.INFO)

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0

def report():
    start = time.monotonic()
    n = 1
    while True:
        time.sleep(max(0.0, start + n * period - time.monotonic()))
        with lock:
            got, waits[:] = sorted(waits), []
            logged, lines[:] = list(lines), []
        p99 = got[min(len(got) - 1, int(len(got) * 0.99))] if got else None
        print(json.dumps({"n": n, "done": len(got), "p99": p99, "max": got[-1] if got else None,
                          "lines": logged, "rss": rss()}), flush=True)
        n += 1

threading.Thread(target=report, daemon=True).start()
print("ready", flush=True)
q.run_worker(drain_timeout_secs=5)
"""


def psql(url, sql):
    done = subprocess.run(["psql", url, "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                          text=True, check=True)
    return done.stdout.strip()


class Store(RunStores):
    def __init__(self, kind, url, tmp, name="soak"):
        super().__init__(kind, url, tmp, name, REDIS_DB)
        self.options = self.fresh()

    def size(self):
        """(bytes, the figure beside it)."""
        if self.kind == "sqlite":
            path = self.options["db_path"]
            wal = path + "-wal"
            total = os.path.getsize(path) + (os.path.getsize(wal) if os.path.exists(wal) else 0)
            with sqlite3.connect(path, timeout=30) as c:
                page = c.execute("PRAGMA page_size").fetchone()[0]
                used = (c.execute("PRAGMA page_count").fetchone()[0] -
                        c.execute("PRAGMA freelist_count").fetchone()[0]) * page
            return total, used
        if self.kind == "postgres":
            schema = self.options["schema"]
            total = psql(self.url, "SELECT COALESCE(SUM(pg_total_relation_size(c.oid)), 0) FROM pg_class c JOIN "
                                   f"pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{schema}' "
                                   "AND c.relkind = 'r'")
            dead = psql(self.url, "SELECT COALESCE(SUM(n_dead_tup), 0) FROM pg_stat_user_tables "
                                  f"WHERE schemaname = '{schema}'")
            return int(total), int(dead)
        from redis_worker_bench import Redis
        info = Redis(self.url, self.redis_db).command("INFO", "memory").decode()
        fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
        return int(fields["used_memory"]), None

    def archived(self):
        if self.kind == "redis":
            from redis_worker_bench import Redis
            return Redis(self.url, self.redis_db).command("ZCARD", "tarvon:archived:all")
        if self.kind == "sqlite":
            with sqlite3.connect(self.options["db_path"], timeout=30) as c:
                return c.execute("SELECT COUNT(*) FROM archived_jobs").fetchone()[0]
        return int(psql(self.url, f'SELECT COUNT(*) FROM "{self.options["schema"]}".archived_jobs'))


def produce(q, rate, stop, sent):
    """Enqueues `rate` jobs a second in batches every 50 ms until `stop` is set; each job carries its enqueue time."""
    per_batch = max(1, rate // 20)
    start = time.monotonic()
    n = 0
    while not stop.is_set():
        due = start + n * 0.05
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        payload = cloudpickle.dumps(((time.time_ns(),), {}))
        q.engine.enqueue_batch([TASK] * per_batch, [payload] * per_batch)
        sent[0] += per_batch
        n += 1


def run(args, store, minutes, retention=True, label=""):
    """The soak on `store` for `minutes`; without `retention` the reference run: the same with retention off.
    `label` starts each printed line."""
    from tarvon import Queue

    windows = dict.fromkeys(("archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"),
                            args.window)
    options = dict(store.options, retention=windows if retention else {})
    worker = subprocess.Popen([sys.executable, "-c", WORKER, json.dumps(options), str(args.sample)],
                              stdout=subprocess.PIPE, text=True, cwd=BENCH_DIR)
    assert worker.stdout.readline().strip() == "ready"
    q = Queue(**store.options)
    stop, sent = threading.Event(), [0]
    producer = threading.Thread(target=produce, args=(q, args.rate, stop, sent), daemon=True)
    producer.start()
    samples = []
    try:
        end = time.monotonic() + minutes * 60
        while time.monotonic() < end:
            line = worker.stdout.readline()
            if not line:
                sys.exit("the worker process ended early")
            s = json.loads(line)
            s["size"], s["beside"] = store.size()
            s["archived"] = store.archived()
            s["sent"] = sent[0]
            s["t"] = s["n"] * args.sample
            s["load"] = os.getloadavg()[0]
            samples.append(s)
            s["ratio"] = archived_ratio(args, samples)
            passes = sum(1 for x in s["lines"] if x.startswith("auto-cleanup"))
            caps = sum(1 for x in s["lines"] if x.startswith("purge sweep"))
            print(f"{label}t={s['t']:>5.0f}s done {s['done']:>6} p99 {fmt(s['p99'])} max {fmt(s['max'])} "
                  f"size {s['size']:>13,} beside {s['beside'] if s['beside'] is not None else '-'} "
                  f"rss {s['rss']:>11,} archived {s['archived']:>8} ({s['ratio']:.2f}x) sent {s['sent']:>9} "
                  f"passes {passes} caps {caps} load {s['load']:.1f}", flush=True)
            if args.json:
                with open(args.json, "a") as f:
                    f.write(json.dumps(dict(s, reference=not retention)) + "\n")
    finally:
        stop.set()
        producer.join(30)
        stop_worker(worker)
    return samples


def archived_ratio(args, samples):
    """The archived jobs of the last sample over the windows' worth of finished jobs: the jobs done in the last
    minute (or since the start) over that time, times --window + 10 s."""
    per = max(1, int(round(60 / args.sample)))
    recent = samples[-per:]
    rate = sum(s["done"] for s in recent) / (len(recent) * args.sample)
    return samples[-1]["archived"] / (rate * (args.window + 10)) if rate > 0 else 0.0


def first_pass_began(samples):
    """The start of the first window in which a retention pass ran: its archived count grew by less than half the
    jobs done in it, or it logged a retention line; None when no pass ran."""
    for before, s in zip(samples, samples[1:]):
        shrank = s["archived"] - before["archived"] < s["done"] / 2
        if shrank or any(x.startswith(("auto-cleanup", "purge sweep")) for x in s["lines"]):
            return before["t"]
    return None


def ratio_summary(samples):
    began = first_pass_began(samples)
    if began is None:
        print("archived ratio: no retention pass ran")
        return
    after = [s for s in samples if s["t"] >= began + 90]
    if not after:
        print(f"archived ratio: the first pass began at about {began:.0f} s; no sample 90 s after it")
        return
    worst = max(after, key=lambda s: s["ratio"])
    print(f"archived ratio (archived jobs over the windows' worth of jobs done): the first pass began at about "
          f"{began:.0f} s; from {began + 90:.0f} s on, most {worst['ratio']:.2f}x at {worst['t']:.0f} s "
          f"({worst['archived']:,} archived), median {statistics.median(s['ratio'] for s in after):.2f}x "
          f"(within 1.5x: {'yes' if worst['ratio'] <= 1.5 else 'NO'}); load average "
          f"{min(s['load'] for s in after):.1f} .. {max(s['load'] for s in after):.1f}")


@contextlib.contextmanager
def burners(count):
    """`count` processes spinning on the CPU until the block ends."""
    procs = [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


def fmt(ms):
    return f"{ms:>8.1f}" if ms is not None else "       -"


def minutes_p99(args, samples):
    """[(worst p99 of the minute, whether a retention pass ended in it)] per whole minute of `samples`."""
    out = []
    per = max(1, int(round(60 / args.sample)))
    for i in range(0, len(samples) - per + 1, per):
        chunk = samples[i:i + per]
        p99s = [s["p99"] for s in chunk if s["p99"] is not None]
        passed = any(x.startswith("auto-cleanup") or x.startswith("purge sweep") for s in chunk for x in s["lines"])
        if p99s:
            out.append((max(p99s), passed))
    return out


def summary(args, samples, reference):
    ratio_summary(samples)
    half = args.minutes * 60 / 2
    at_half = [s for s in samples if s["t"] <= half][-1]["size"]
    second = [s["size"] for s in samples if s["t"] > half]
    lo, hi = min(second), max(second)
    print(f"size at {half:.0f} s: {at_half:,}; over the second half {lo:,} .. {hi:,} "
          f"({(lo / at_half - 1) * 100:+.1f} % .. {(hi / at_half - 1) * 100:+.1f} %): "
          f"{'flat' if hi <= 1.25 * at_half and lo >= 0.75 * at_half else 'NOT flat'} (within 25 %)")
    done = [s["done"] for s in samples]
    low = [s for s in samples if s["done"] < args.floor]
    print(f"jobs done per {args.sample:.0f} s window: least {min(done)}, median {statistics.median(done):.0f}; "
          f"windows below {args.floor}: {len(low)}")
    blocks = {}
    for s in samples:
        blocks.setdefault(int((s["t"] - 1) // 600), []).append(s)
    for block, chunk in sorted(blocks.items()):
        sizes = [s["size"] for s in chunk]
        rss = [s["rss"] for s in chunk]
        print(f"minutes {block * 10:>3}-{block * 10 + 10:<3} size {min(sizes):>13,} .. {max(sizes):>13,}   "
              f"worker rss {min(rss):>11,} .. {max(rss):>11,}")
    soak = minutes_p99(args, samples)
    print("p99 wait per minute (ms; * = a retention pass ended in it): " +
          " ".join(f"{p:.0f}{'*' if passed else ''}" for p, passed in soak))
    with_pass = [p for p, passed in soak[1:] if passed]
    without = [p for p, passed in soak[1:] if not passed]
    if reference:
        ref = minutes_p99(args, reference)
        print("reference run, retention off, p99 wait per minute (ms): " + " ".join(f"{p:.0f}" for p, _ in ref))
        without = [p for p, _ in ref[1:]] or [p for p, _ in ref]
    if with_pass and without:
        ref = statistics.median(without)
        print(f"worst minute with a pass (first minute left out) {max(with_pass):.1f} ms, median minute without "
              f"{ref:.1f} ms ({'the reference run' if reference else 'this run'}): ratio {max(with_pass) / ref:.2f} "
              f"(within 2x: {'yes' if max(with_pass) <= 2 * ref else 'NO'})")
    else:
        print("minutes with a pass: %d, without: %d (no ratio)" % (len(with_pass), len(without)))


def run_paired(args, store, ref_store):
    """The soak and the reference run at the same time, each on its own store; their samples."""
    out = {}

    def reference():
        try:
            out["reference"] = run(args, ref_store, args.minutes, retention=False, label="ref  ")
        finally:
            ref_store.drop()

    thread = threading.Thread(target=reference, daemon=True)
    thread.start()
    try:
        samples = run(args, store, args.minutes, label="soak ")
    finally:
        store.drop()
    thread.join()
    return samples, out.get("reference", [])


def paired_summary(args, samples, reference):
    summary(args, samples, [])
    soak, ref = minutes_p99(args, samples), minutes_p99(args, reference)
    pairs = list(zip(soak, ref))[1:]
    print("p99 wait per minute, soak / reference at the same time (ms; * = a retention pass ended in it): " +
          " ".join(f"{s:.0f}/{r:.0f}{'*' if passed else ''}" for (s, passed), (r, _) in pairs))
    ratios = [s / r for (s, passed), (r, _) in pairs if passed]
    if ratios:
        print(f"ratio soak / reference over the minutes with a pass (first minute left out): worst {max(ratios):.2f}, "
              f"median {statistics.median(ratios):.2f} (within 2x: {'yes' if max(ratios) <= 2 else 'NO'})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", choices=("redis", "sqlite", "postgres"), required=True)
    parser.add_argument("--url")
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--window", type=int, default=60)
    parser.add_argument("--sample", type=float, default=10)
    parser.add_argument("--floor", type=int, default=300)
    parser.add_argument("--reference-minutes", type=float, default=0,
                        help="first the same run with retention off for this long, on a store of its own")
    parser.add_argument("--paired", action="store_true",
                        help="run the reference (retention off, on a store and a server of its own) at the same "
                             "time as the soak, and compare their p99 minute by minute")
    parser.add_argument("--burners", type=int, default=0,
                        help="processes spinning on the CPU beside the soak for its whole length")
    parser.add_argument("--json")
    args = parser.parse_args()
    variable = {"redis": "TARVON_TEST_REDIS_URL", "postgres": "TARVON_TEST_PG_URL"}.get(args.store)
    print(f"retention soak: {args.store}, {args.rate} jobs/s for {args.minutes:g} min, windows {args.window} s, "
          f"samples every {args.sample:g} s, {args.burners} CPU burners", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarvon-soak-") as tmp, \
            (server_url(args.url, variable, args.store) if variable else contextlib.nullcontext()) as url, \
            burners(args.burners):
        reference = []
        if args.paired:
            with (server_url(None, variable, args.store) if variable and not args.url else
                  contextlib.nullcontext(url)) as ref_url:
                samples, reference = run_paired(args, Store(args.store, url, tmp),
                                                Store(args.store, ref_url, tmp, "reference"))
            paired_summary(args, samples, reference)
            return
        if args.reference_minutes > 0:
            print(f"reference: retention off, {args.reference_minutes:g} min", flush=True)
            store = Store(args.store, url, tmp, "reference")
            try:
                reference = run(args, store, args.reference_minutes, retention=False)
            finally:
                store.drop()
            print("soak: retention on", flush=True)
        store = Store(args.store, url, tmp)
        try:
            samples = run(args, store, args.minutes)
        finally:
            store.drop()
    summary(args, samples, reference)


if __name__ == "__main__":
    main()
