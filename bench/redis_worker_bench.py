"""Worker benchmark on Redis: a no-op task run by `run_worker` in one worker process on a Redis queue.

Prints, beside a reference measured in the same run on the same server:
  raw cycle    the reference: the bare Redis cycle any queue on this server pays per job, written in C against
               hiredis (bench/redis_raw_cycle.c, compiled here with cc): a Lua script claims the due jobs of a batch
               (due set -> running set, each document read), another completes the batch (each document moved to a
               done key); one connection; batches of 1, 8 and 32;
  throughput   jobs/s of tarvon from the start of the worker run (one worker process, default settings; the
               interpreter's start-up not counted) until the last of --jobs pre-enqueued no-op jobs is completed;
  backlogs     the same run with --backlog jobs of the same queue pending that cannot run, at a higher priority than
               the no-op jobs: dependents of a job on a queue no worker serves, then jobs due in an hour; each as a
               ratio of the run without them, beside the raw cycle (batch 8) with as many jobs not due yet. The three
               runs (and the raw cycles) go in turn --repeat times and each figure is the median of its runs, so that
               a machine busy with other work weighs on all of them alike;
  commands     Redis commands per completed job of each run, from INFO commandstats before and after (commands
               run inside scripts count; INFO itself does not), with the busiest commands, and the key-space and
               set scans (SCAN, KEYS, SSCAN, ZSCAN, HSCAN) per job;
  held         one idle worker behind --held pending jobs of a task rate-limited to "1/m" (a gate holds it after
               its first job), beside the same run without them: the redis-server's and the worker's CPU share
               (from /proc/<pid>/stat over --held-seconds) and another client's enqueue p50/p99 (one job at a time
               into a queue no worker serves, 5 ms apart, in another process, over the same seconds); each the
               median of --repeat runs;
  latency      enqueue-to-start p50/p99 of tarvon, the producer in another process: --probes jobs enqueued one at a
               time, --gap ms apart, into an idle worker; each job carries its enqueue instant;
  dramatiq     another product, for comparison only: Dramatiq on its Redis broker, one worker process
               (--processes 1 --threads 8), the same number of no-op messages sent before it starts; printed when
               `dramatiq` and `redis` are importable (pip install "dramatiq[redis]"), else "n/a".

Every run uses a logical database of its own on the server, flushed before and after. Without --redis-url the
script starts a throw-away server with scripts/test-services.sh (in a temporary TARVON_SERVICES_DIR) and stops it
at the end.

Needs the built package (pip install . as in the README), cloudpickle, cc and libhiredis-dev.

Usage:
    python3 bench/redis_worker_bench.py [--redis-url URL] [--jobs 20000] [--backlog 100000] [--repeat 3]
                                        [--probes 300] [--gap 5] [--held 100000] [--held-seconds 10]
                                        [--held-only]
"""

import argparse
import concurrent.futures
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

import cloudpickle

from bench_services import server_url
from bench_worker_runs import cpu_seconds, percentile, stop_worker

BENCH_DIR = Path(__file__).resolve().parent
# The logical databases of the runs.
DB_RAW, DB_TARVON, DB_LATENCY, DB_DRAMATIQ, DB_HELD = 11, 12, 13, 14, 15


def server(url):
    """The given URL, or a throw-away server started for this run and stopped after it."""
    return server_url(url, "TARVON_TEST_REDIS_URL", "Redis")


class Redis:
    """One blocking connection speaking just enough RESP for the bench's own reads."""

    def __init__(self, url, db=0):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port or 6379
        self.sock = socket.create_connection((self.host, self.port), timeout=60)
        self.buf = b""
        self.command("SELECT", db)

    def command(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.sock.sendall(b"".join(out))
        return self._reply()

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill(len(self.buf) + 1)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            self._fill(n + 2)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")

    def commandstats(self, field="calls"):
        """{command: calls} from INFO commandstats (or another of its fields: "usec", the server's time in it)."""
        text = self.command("INFO", "commandstats").decode()
        stats = {}
        for line in text.splitlines():
            if line.startswith("cmdstat_"):
                name, _, fields = line[len("cmdstat_"):].partition(":")
                stats[name] = int(dict(f.split("=") for f in fields.split(","))[field])
        return stats


def db_url(url, db):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{db}", "", ""))


def flush(url, db):
    Redis(url, db).command("FLUSHDB")


# ---- The reference: the raw cycle in C. ----

def raw_cycle(url, jobs, backlog, repeat):
    """{batch: jobs/s} for batches 1, 8 and 32, and "backlog": batch 8 with `backlog` jobs not due yet; each the
    median of `repeat` runs, taken in turn."""
    exe = Path(tempfile.gettempdir()) / f"tarvon-redis-raw-cycle-{os.getpid()}"
    subprocess.run(["cc", "-O2", "-o", str(exe), str(BENCH_DIR / "redis_raw_cycle.c"), "-lhiredis"], check=True)
    parts = urllib.parse.urlsplit(url)
    runs = {}
    try:
        for _ in range(repeat):
            for key, batch, extra in ((1, 1, 0), (8, 8, 0), (32, 32, 0), ("backlog", 8, backlog)):
                done = subprocess.run([str(exe), parts.hostname, str(parts.port or 6379), str(DB_RAW), str(jobs),
                                       str(batch), str(extra)], check=True, capture_output=True, text=True)
                runs.setdefault(key, []).append(float(done.stdout.split("jobs_per_sec=")[1]))
    finally:
        exe.unlink(missing_ok=True)
    return {key: statistics.median(rates) for key, rates in runs.items()}


# ---- tarvon. ----

WORKER = """
import sys, time
from tarvon import Queue
q = Queue(backend="redis", db_url=sys.argv[1])
log = sys.argv[2]

@q.task(name="noop")
def noop(sent=None):
    if sent is not None:
        with open(log, "a") as f:
            f.write(f"{time.time() - sent}\\n")

print("ready", flush=True)
q.run_worker()
"""


def start_worker(url, log):
    proc = subprocess.Popen([sys.executable, "-c", WORKER, url, log], stdout=subprocess.PIPE, text=True,
                            cwd=str(BENCH_DIR))
    if proc.stdout.readline().strip() != "ready":
        sys.exit("redis_worker_bench: the worker did not start")
    return proc


# Commands that walk the key space or a whole set.
SCANS = ("scan", "keys", "sscan", "zscan", "hscan")


def write_backlog(engine, kind, size, payload):
    """`size` pending jobs of queue "default" that cannot run, at priority 10 (ahead of the no-op jobs)."""
    if kind == "blocked":
        parked = engine.enqueue("noop", payload, queue="parked")  # a queue no worker of the run serves
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda _: engine.enqueue("noop", payload, priority=10, depends_on=[parked.id]),
                          range(size), chunksize=256))
    elif kind == "future":
        for start in range(0, size, 1000):
            n = min(1000, size - start)
            engine.enqueue_batch(["noop"] * n, [payload] * n, priorities=[10] * n, delay_seconds_list=[3600.0] * n)


def tarvon_throughput(url, jobs, backlog=None, size=0):
    """(jobs/s, completed, {command: calls}) of one worker run over `jobs` no-op jobs, behind `backlog`."""
    from tarvon._tarvon import VeZadad

    flush(url, DB_TARVON)
    u = db_url(url, DB_TARVON)
    engine = VeZadad(backend="redis", db_url=u)
    payload = cloudpickle.dumps(((), {}))
    write_backlog(engine, backlog, size, payload)
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        engine.enqueue_batch(["noop"] * n, [payload] * n)
    watch = Redis(url, DB_TARVON)
    before = watch.commandstats()
    with tempfile.NamedTemporaryFile() as log:
        proc = start_worker(u, log.name)
        t0 = time.perf_counter()  # the worker prints "ready" right before run_worker
        while watch.command("ZCARD", "tarvon:archived:all") < jobs:
            time.sleep(0.005)
        elapsed = time.perf_counter() - t0
        after = watch.commandstats()
        stop_worker(proc, timeout=30)
    done = watch.command("ZCARD", "tarvon:archived:all")
    calls = {k: after.get(k, 0) - before.get(k, 0) for k in after if k != "info"}
    flush(url, DB_TARVON)
    return done / elapsed, done, calls


def median_run(runs):
    """The run of median throughput among `runs`."""
    return sorted(runs, key=lambda r: r[0])[len(runs) // 2]


def scans_per_job(calls, done):
    return ", ".join(f"{k} {calls.get(k, 0) / max(done, 1):.4f}" for k in SCANS)


PRODUCER = """
import sys, time, cloudpickle
from tarvon._tarvon import VeZadad
engine = VeZadad(backend="redis", db_url=sys.argv[1])
probes, gap = int(sys.argv[2]), float(sys.argv[3])
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
for _ in range(probes):
    engine.enqueue("noop", cloudpickle.dumps(((), {"sent": time.time()})))
    time.sleep(gap / 1000)
"""


def tarvon_latency(url, probes, gap_ms):
    flush(url, DB_LATENCY)
    u = db_url(url, DB_LATENCY)
    watch = Redis(url, DB_LATENCY)
    with tempfile.NamedTemporaryFile() as log:
        proc = start_worker(u, log.name)
        producer = subprocess.Popen([sys.executable, "-c", PRODUCER, u, str(probes), str(gap_ms)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=str(BENCH_DIR))
        producer.stdout.readline()
        time.sleep(0.5)  # the worker is idle and listening
        producer.stdin.write("go\n")
        producer.stdin.flush()
        producer.wait(timeout=600)
        deadline = time.monotonic() + 60
        while watch.command("ZCARD", "tarvon:archived:all") < probes and time.monotonic() < deadline:
            time.sleep(0.01)
        stop_worker(proc, timeout=30)
        lags = sorted(float(x) * 1000 for x in Path(log.name).read_text().split())
    flush(url, DB_LATENCY)
    if not lags:
        return None, None
    return statistics.median(lags), percentile(lags, 0.99)


HELD_WORKER = """
import sys
from tarvon import Queue
from tarvon._tarvon import PyTaskConfig
q = Queue(backend="redis", db_url=sys.argv[1])

@q.task(name="limited")
def limited():
    pass

@q.task(name="noop")
def noop(sent=None):
    pass

print("ready", flush=True)
q.run_worker(task_configs=[PyTaskConfig("limited", rate_limit="1/m")])
"""

PROBE_PRODUCER = """
import sys, time, cloudpickle
from tarvon._tarvon import VeZadad
engine = VeZadad(backend="redis", db_url=sys.argv[1])
seconds, gap = float(sys.argv[2]), float(sys.argv[3])
payload = cloudpickle.dumps(((), {}))
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
lags = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.perf_counter()
    engine.enqueue("noop", payload, queue="probe")
    lags.append((time.perf_counter() - t) * 1000)
    time.sleep(gap / 1000)
print(" ".join(f"{x:.3f}" for x in lags), flush=True)
"""


def tarvon_held(url, held, seconds, gap_ms):
    """(redis-server CPU share, worker CPU share, enqueue p50 ms, enqueue p99 ms) over `seconds` with one idle
    worker behind `held` pending jobs of a rate-limited task (0: none)."""
    flush(url, DB_HELD)
    u = db_url(url, DB_HELD)
    from tarvon._tarvon import VeZadad

    engine = VeZadad(backend="redis", db_url=u)
    payload = cloudpickle.dumps(((), {}))
    for start in range(0, held, 1000):
        n = min(1000, held - start)
        engine.enqueue_batch(["limited"] * n, [payload] * n)
    watch = Redis(url, DB_HELD)
    info = watch.command("INFO", "server").decode()
    server_pid = int(info.split("process_id:")[1].split()[0])
    worker = subprocess.Popen([sys.executable, "-c", HELD_WORKER, u], stdout=subprocess.PIPE, text=True,
                              cwd=str(BENCH_DIR))
    producer = None
    try:
        if worker.stdout.readline().strip() != "ready":
            sys.exit("redis_worker_bench: the held-backlog worker did not start")
        producer = subprocess.Popen([sys.executable, "-c", PROBE_PRODUCER, u, str(seconds), str(gap_ms)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=str(BENCH_DIR))
        producer.stdout.readline()
        # The worker's first claims: one job of the task runs, the next is refused and the gate holds the task.
        deadline = time.monotonic() + 60
        while held and watch.command("SCARD", "tarvon:archived:status:2") < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(2)
        s0, w0, t0 = cpu_seconds(server_pid), cpu_seconds(worker.pid), time.monotonic()
        producer.stdin.write("go\n")
        producer.stdin.flush()
        lags = sorted(float(x) for x in producer.stdout.readline().split())
        s1, w1, t1 = cpu_seconds(server_pid), cpu_seconds(worker.pid), time.monotonic()
        producer.wait(timeout=60)
    finally:
        if producer is not None and producer.poll() is None:
            producer.kill()
            producer.wait()
        stop_worker(worker, timeout=30)
    flush(url, DB_HELD)
    span = t1 - t0
    return (s1 - s0) / span, (w1 - w0) / span, statistics.median(lags), percentile(lags, 0.99)


def median_of(runs):
    """The element-wise median of equal-length tuples."""
    return tuple(statistics.median(col) for col in zip(*runs))


# ---- Dramatiq, another product, for comparison only. ----

DRAMATIQ_MODULE = """
import os
import dramatiq
from dramatiq.brokers.redis import RedisBroker

dramatiq.set_broker(RedisBroker(url=os.environ["BENCH_DRAMATIQ_URL"]))

@dramatiq.actor(max_retries=0)
def noop():
    pass
"""


def dramatiq_throughput(url, jobs):
    try:
        import dramatiq  # noqa: F401
        import redis  # noqa: F401
    except ImportError:
        return None
    flush(url, DB_DRAMATIQ)
    u = db_url(url, DB_DRAMATIQ)
    with tempfile.TemporaryDirectory(prefix="tarvon-redis-bench-dq-") as d:
        Path(d, "bench_dq_tasks.py").write_text(DRAMATIQ_MODULE)
        env = dict(os.environ, BENCH_DRAMATIQ_URL=u, PYTHONPATH=d)
        send = ("import bench_dq_tasks as t\n"
                f"for _ in range({jobs}): t.noop.send()\n")
        subprocess.run([sys.executable, "-c", send], env=env, check=True, cwd=d)
        watch = Redis(url, DB_DRAMATIQ)
        t0 = time.perf_counter()
        proc = subprocess.Popen([sys.executable, "-m", "dramatiq", "bench_dq_tasks", "--processes", "1",
                                 "--threads", "8"], env=env, cwd=d, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 600
        while watch.command("HLEN", "dramatiq:default.msgs") > 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        elapsed = time.perf_counter() - t0
        left = watch.command("HLEN", "dramatiq:default.msgs")
        proc.terminate()
        proc.wait(timeout=60)
    flush(url, DB_DRAMATIQ)
    return (jobs - left) / elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--redis-url")
    ap.add_argument("--jobs", type=int, default=20000)
    ap.add_argument("--backlog", type=int, default=100000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--probes", type=int, default=300)
    ap.add_argument("--gap", type=float, default=5.0)
    ap.add_argument("--held", type=int, default=100000)
    ap.add_argument("--held-seconds", type=float, default=10.0)
    ap.add_argument("--held-only", action="store_true", help="the raw cycle and the held-backlog runs alone")
    args = ap.parse_args()
    with server(args.redis_url) as url:
        raw = raw_cycle(url, args.jobs, args.backlog, args.repeat)
        held_runs = {0: [], args.held: []}
        for _ in range(args.repeat):
            for size, got in held_runs.items():
                got.append(tarvon_held(url, size, args.held_seconds, 5.0))
        held = {size: median_of(got) for size, got in held_runs.items()}
        if args.held_only:
            print_held(args, raw, held)
            return
        runs = {None: [], "blocked": [], "future": []}
        for _ in range(args.repeat):
            for kind, got in runs.items():
                got.append(tarvon_throughput(url, args.jobs, kind, args.backlog))
        rate, done, calls = median_run(runs.pop(None))
        behind = {kind: median_run(got) for kind, got in runs.items()}
        p50, p99 = tarvon_latency(url, args.probes, args.gap)
        dq = dramatiq_throughput(url, args.jobs)
    total = sum(calls.values())
    busiest = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    print(f"redis worker bench: {args.jobs} no-op jobs, one worker process, default settings "
          f"(every throughput: the median of {args.repeat} runs)")
    print(f"  raw cycle (C, hiredis, Lua)   batch 1: {raw[1]:,.0f} jobs/s   batch 8: {raw[8]:,.0f} jobs/s   "
          f"batch 32: {raw[32]:,.0f} jobs/s")
    print(f"  tarvon throughput             {rate:,.0f} jobs/s ({done} completed)   "
          f"= {rate / raw[8]:.2f}x raw batch 8")
    print(f"  tarvon Redis commands/job     {total / max(done, 1):.1f} (incl. the bench's ZCARD polling: "
          f"{calls.get('zcard', 0)} calls)   busiest: "
          + ", ".join(f"{k} {v / max(done, 1):.2f}" for k, v in busiest))
    print(f"  scans/job                     {scans_per_job(calls, done)}")
    labels = {"blocked": f"{args.backlog:,} blocked dependents", "future": f"{args.backlog:,} jobs due in an hour"}
    print(f"  raw cycle with {args.backlog:,} jobs not due   batch 8: {raw['backlog']:,.0f} jobs/s "
          f"= {raw['backlog'] / raw[8]:.2f}x raw batch 8 without them")
    for kind, (b_rate, b_done, b_calls) in behind.items():
        print(f"  tarvon behind {labels[kind]:<28} {b_rate:,.0f} jobs/s ({b_done} completed)   "
              f"= {b_rate / rate:.2f}x the run without them   commands/job "
              f"{sum(b_calls.values()) / max(b_done, 1):.1f}   scans/job {scans_per_job(b_calls, b_done)}")
    print_held(args, raw, held)
    if p50 is None:
        print("  tarvon enqueue-to-start        n/a (no probe ran)")
    else:
        print(f"  tarvon enqueue-to-start       p50 {p50:.2f} ms   p99 {p99:.2f} ms   "
              f"({args.probes} probes, producer in another process, {args.gap} ms apart)")
    if dq is None:
        print("  dramatiq (Redis broker)       n/a (pip install \"dramatiq[redis]\")")
    else:
        print(f"  dramatiq (Redis broker)       {dq:,.0f} jobs/s (1 process, 8 threads)   "
              f"tarvon = {rate / dq:.1f}x")


def print_held(args, raw, held):
    if args.held_only:
        print(f"  raw cycle (C, hiredis, Lua)   batch 1: {raw[1]:,.0f} jobs/s   batch 8: {raw[8]:,.0f} jobs/s   "
              f"batch 32: {raw[32]:,.0f} jobs/s   (the same run's reference)")
    for size, (server_cpu, worker_cpu, p50, p99) in held.items():
        label = f"{size:,} held jobs" if size else "no backlog"
        print(f"  idle worker, {label:<18} redis-server {server_cpu * 100:5.1f}% of a core   worker "
              f"{worker_cpu * 100:5.1f}%   another client's enqueue p50 {p50:.2f} ms  p99 {p99:.2f} ms "
              f"(median of {args.repeat} runs of {args.held_seconds:g} s)")
    base, loaded = held[0], held[args.held]
    print(f"  held backlog / none           enqueue p99 {loaded[3] / base[3]:.2f}x   "
          f"redis-server CPU {loaded[0] * 100:.1f}% vs {base[0] * 100:.1f}%")


if __name__ == "__main__":
    main()
