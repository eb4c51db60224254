"""Event-sink benchmark: what a stalled Redis-stream sink costs the job path of one worker.

A no-op task run by `run_worker` on a file-backed SQLite store, in one worker process, measured in the same run:
  raw cycle     the store's floor: jobs/s of a bare claim+complete cycle written directly against SQLite
                (bench/worker_bench.py's reference);
  no sinks      the reference of this bench: jobs/s of the worker without event sinks;
  paused sink   jobs/s of the same worker with one "redis_streams" sink whose server is paused (CLIENT PAUSE for
                longer than the whole run, on a redis-server this bench starts on a free loopback port): every
                delivery waits out the sink's 5 s limit, its buffer fills, and the job path must not wait for it.
The two worker figures alternate over --rounds rounds (fresh store each) and the median of each is printed, with
the ratio and the sink's counters of the last round.

--live measures instead what delivery settings keep a sink up with the job rate: one worker process runs --jobs
pre-enqueued no-op jobs (two events each, job.started and job.completed) with one live sink, and the table gives
per sink and setting the worker's jobs/s, the events the sink was offered per second, the events it delivered per
second while the jobs ran, how many were still queued in the sink when the last job finished ("behind"), and how
the events that were not delivered ended: dropped as buffer full, failed after their attempts, or dropped at the
stop, when event_sinks_drain=--drain seconds had passed. The sinks:
  redis_streams  on a redis-server this bench starts on a free loopback port, beside a worker on a SQLite file and
                 beside a worker whose store is the same Redis server (another logical database);
  http           a webhook on a receiver in a process of its own (Python's http.server, keep-alive), answering
                 204, or 500 to every fourth request (25 % failing, each failure retried after the sink's backoff).
Each setting runs --rounds times; the medians are printed, with the worker's jobs/s without sinks on the same store
as the reference of the same run.

--outage measures what outage of the destination each delivery setting rides out: a webhook receiver (as above)
answers 503 to every request for --outage-secs seconds in the middle of a run while a producer enqueues --rate
no-op jobs a second for --outage-secs + 10 seconds (two events a job), on a SQLite worker; once the jobs are done the
worker stops with event_sinks_drain=30 s, so that what the buffer still holds is delivered. Per delivery setting the
table gives the events offered, the share delivered and how the others ended (given up after max_attempts, dropped
as buffer full, dropped at the stop). The reference of the same run: the default setting without an outage.

Usage:
    python3 bench/event_sink_bench.py [--jobs 20000] [--workers 4] [--rounds 3]
    python3 bench/event_sink_bench.py --live [--jobs 10000] [--workers 4] [--rounds 3] [--drain 2]
    python3 bench/event_sink_bench.py --outage [--outage-secs 10] [--rate 200] [--rounds 2]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cloudpickle

from tarvon import Queue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from worker_bench import raw_cycle  # noqa: E402

URL_VAR = "TARVON_BENCH_STREAM_URL"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_command(port, *args):
    """One command on a fresh connection; the reply's first line."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        out = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a.encode()), a.encode()) for a in args)
        s.sendall(out)
        return s.recv(4096).split(b"\r\n")[0]


def start_server(directory, paused=True):
    port = free_port()
    proc = subprocess.Popen([shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                             "--appendonly", "no", "--dir", directory],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            if redis_command(port, "PING") == b"+PONG":
                break
        except OSError:
            pass
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("redis-server did not start")
        time.sleep(0.02)
    if paused:
        # Paused for a day: no write of the sink is ever answered during the bench.
        assert redis_command(port, "CLIENT", "PAUSE", "86400000", "ALL") == b"+OK"
    return proc, port


def throughput(path, jobs, workers, sinks, store=None, drain=0.1):
    """(jobs/s of a worker run over `jobs` pre-enqueued no-op jobs, the sinks' counters after it, seconds the jobs
    took). `store` holds the queue's store options (a SQLite file at `path` when None)."""
    options = {}
    if sinks:
        options = {"event_sinks": json.dumps({"sinks": sinks}), "event_sinks_drain": drain}
    q = Queue(**(store or {"db_path": path}), workers=workers, **options)
    count = [0]

    @q.task(name="bench.noop")
    def noop():
        count[0] += 1

    q.engine.enqueue_batch(["bench.noop"] * jobs, [cloudpickle.dumps(((), {}))] * jobs)
    thread = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 30}, daemon=True)
    start = time.perf_counter()
    thread.start()
    while count[0] < jobs:
        time.sleep(0.002)
    elapsed = time.perf_counter() - start
    at_end = q.engine.event_sink_stats()
    q.engine.request_shutdown()
    thread.join()
    stats = q.engine.event_sink_stats()
    return jobs / elapsed, stats, elapsed, at_end


RECEIVER = r"""
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

fail_every = int(sys.argv[1])
down_flag = sys.argv[2] if len(sys.argv) > 2 else None  # while this file exists, every request gets 503
count = [0]


class Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        count[0] += 1
        if down_flag and os.path.exists(down_flag):
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        failing = fail_every and count[0] % fail_every == 0
        self.send_response(500 if failing else 204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Hook)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def start_receiver(fail_every, down_flag=None):
    """A webhook receiver in a process of its own answering 500 to every `fail_every`-th request (0: never), and
    503 to every request while the file `down_flag` exists."""
    extra = [down_flag] if down_flag else []
    proc = subprocess.Popen([sys.executable, "-c", RECEIVER, str(fail_every), *extra], stdout=subprocess.PIPE,
                            text=True)
    return proc, int(proc.stdout.readline())


def redis_flush(port, db):
    """Empties logical database `db` of the bench's server (SELECT and FLUSHDB on one connection)."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"*2\r\n$6\r\nSELECT\r\n$%d\r\n%d\r\n*1\r\n$7\r\nFLUSHDB\r\n" % (len(str(db)), db))
        replies = b""
        while replies.count(b"\r\n") < 2:
            replies += s.recv(4096)
        assert replies == b"+OK\r\n+OK\r\n", replies


def live(args):
    """The --live table: one row per sink, store and delivery setting."""
    with tempfile.TemporaryDirectory(prefix="tarvon-sink-bench-") as tmp:
        server, port = start_server(tmp, paused=False)
        receivers = {f: start_receiver(f) for f in (0, 4)}
        try:
            os.environ[URL_VAR] = f"redis://127.0.0.1:{port}/2"
            stores = {"sqlite": None, "redis": {"backend": "redis", "db_url": f"redis://127.0.0.1:{port}/1"}}

            def stream(delivery):
                return {"kind": "redis_streams", "name": "stream", "url_env": URL_VAR, "stream": "bench-events",
                        "max_len": 10_000, "delivery": delivery}

            def hook(fail_every, delivery):
                return {"kind": "http", "name": "hook", "url": f"http://127.0.0.1:{receivers[fail_every][1]}/e",
                        "allow": ["127.0.0.1"], "allow_loopback": True, "delivery": delivery}

            # (sink, store, receiver, delivery, sink config)
            rows = [("redis_streams", s, "", d, stream(d)) for s in stores
                    for d in ({}, {"max_batch": 100}, {"max_batch": 100, "buffer": 100_000})]
            rows += [("http", "sqlite", label, d, hook(f, d)) for f, label in ((0, "204"), (4, "25 % 500"))
                     for d in ({}, {"max_batch": 20}, {"max_batch": 100})]
            base = {s: [] for s in stores}
            got = {i: [] for i in range(len(rows))}
            n = 0

            def run(store_name, sinks):
                nonlocal n
                n += 1
                store = stores[store_name]
                if store is not None:
                    redis_flush(port, 1)
                redis_flush(port, 2)
                return throughput(os.path.join(tmp, f"live-{n}.db"), args.jobs, args.workers, sinks, store,
                                  args.drain)

            for _ in range(args.rounds):
                for s in stores:
                    base[s].append(run(s, [])[0])
                for i, (_, store_name, _, _, sink) in enumerate(rows):
                    got[i].append(run(store_name, [sink]))
        finally:
            for proc, _ in receivers.values():
                proc.kill()
                proc.wait()
            server.send_signal(signal.SIGKILL)
            server.wait()
    print(f"no-op task, one worker process, workers={args.workers}, {args.jobs} jobs per run (2 events each), "
          f"event_sinks_drain={args.drain} s, median of {args.rounds} rounds; load average now "
          f"{os.getloadavg()[0]:.1f}")
    for s in stores:
        print(f"reference: {s} store without sinks  {statistics.median(base[s]):8.0f} jobs/s")
    print(f"{'sink':14} {'store':6} {'receiver':9} {'delivery':37} {'jobs/s':>7} {'offered/s':>9} "
          f"{'deliv./s':>8} {'behind':>7} {'buf.full':>8} {'failed':>6} {'at stop':>7}")
    for i, (kind, store_name, receiver, delivery, _) in enumerate(rows):
        runs = got[i]

        def med(f):
            return statistics.median(f(*r) for r in runs)

        def offered(rate, final, elapsed, at_end):
            s = at_end[0]
            return sum(s[k] for k in ("delivered", "dropped_buffer_full", "dropped_rejected", "dropped_failed",
                                      "dropped_shutdown", "queued")) / elapsed

        print(f"{kind:14} {store_name:6} {receiver:9} {json.dumps(delivery) if delivery else 'defaults':37} "
              f"{med(lambda r, f, e, a: r):7.0f} {med(offered):9.0f} "
              f"{med(lambda r, f, e, a: a[0]['delivered'] / e):8.0f} {med(lambda r, f, e, a: a[0]['queued']):7.0f} "
              f"{med(lambda r, f, e, a: f[0]['dropped_buffer_full']):8.0f} "
              f"{med(lambda r, f, e, a: f[0]['dropped_failed']):6.0f} "
              f"{med(lambda r, f, e, a: f[0]['dropped_shutdown']):7.0f}")


def outage_run(path, port, flag, delivery, args, outage):
    """One --outage run: the sink's counters after the stop, given `delivery`; the receiver answers 503 from 5 s
    into the run for --outage-secs seconds when `outage` is set."""
    sink = {"kind": "http", "name": "hook", "url": f"http://127.0.0.1:{port}/e", "allow": ["127.0.0.1"],
            "allow_loopback": True, "delivery": delivery}
    q = Queue(db_path=path, workers=4, event_sinks=json.dumps({"sinks": [sink]}), event_sinks_drain=30.0)

    @q.task(name="bench.noop")
    def noop():
        pass

    payload = cloudpickle.dumps(((), {}))
    worker = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 30}, daemon=True)
    worker.start()
    # Batches of a tenth of the rate every 100 ms, for 5 s before the outage, through it and 5 s after it.
    per_tick = max(1, args.rate // 10)
    produce_secs = args.outage_secs + 10
    start = time.monotonic()
    ids = []
    down = False
    for tick in range(int(produce_secs * 10)):
        now = time.monotonic() - start
        if outage and not down and now >= 5:
            open(flag, "w").close()
            down, down_at = True, time.monotonic()
        if down and time.monotonic() - down_at >= args.outage_secs:
            os.remove(flag)
            down, outage = False, False
        ids += [j.id for j in q.engine.enqueue_batch(["bench.noop"] * per_tick, [payload] * per_tick)]
        time.sleep(max(0.0, start + (tick + 1) / 10 - time.monotonic()))
    if down:
        os.remove(flag)
    while q.engine.stats().get("pending", 0) or q.engine.stats().get("running", 0):
        time.sleep(0.05)
    q.engine.request_shutdown()
    worker.join()
    return q.engine.event_sink_stats()[0]


def outage_table(args):
    """The --outage table: per delivery setting, how the events offered during a run with an outage ended."""
    settings = [{}, {"max_batch": 20}, {"max_batch": 100}, {"max_attempts": 9}, {"max_batch": 100, "max_attempts": 9},
                {"max_batch": 100, "max_attempts": 10}, {"max_batch": 100, "max_attempts": 10, "buffer": 50_000}]
    with tempfile.TemporaryDirectory(prefix="tarvon-sink-bench-") as tmp:
        flag = os.path.join(tmp, "down")
        receiver, port = start_receiver(0, flag)
        try:
            runs = {"reference": []}
            runs.update({json.dumps(d): [] for d in settings})
            n = 0
            for _ in range(args.rounds):
                n += 1
                runs["reference"].append(outage_run(os.path.join(tmp, f"o-{n}.db"), port, flag, {}, args, False))
                for d in settings:
                    n += 1
                    runs[json.dumps(d)].append(outage_run(os.path.join(tmp, f"o-{n}.db"), port, flag, d, args, True))
        finally:
            receiver.kill()
            receiver.wait()
    print(f"webhook answering 503 for {args.outage_secs:g} s of a {args.outage_secs + 10:g} s run at {args.rate} jobs/s "
          f"(2 events a job), SQLite worker, event_sinks_drain=30 s; median of {args.rounds} rounds; load average now "
          f"{os.getloadavg()[0]:.1f}")
    print(f"{'delivery':58} {'offered':>8} {'delivered':>9} {'failed':>8} {'buf.full':>8} {'at stop':>8}")
    for name, stats in runs.items():
        def med(key):
            return statistics.median(s[key] for s in stats)

        offered = statistics.median(sum(s[k] for k in ("delivered", "dropped_buffer_full", "dropped_rejected",
                                                       "dropped_failed", "dropped_shutdown", "queued"))
                                    for s in stats)
        label = "defaults, no outage (reference)" if name == "reference" else (
            "defaults" if name == "{}" else name)

        def share(key):
            return f"{med(key) / offered * 100:7.2f}%" if offered else "n/a"

        print(f"{label:58} {offered:8.0f} {share('delivered'):>9} {share('dropped_failed'):>8} "
              f"{share('dropped_buffer_full'):>8} {share('dropped_shutdown'):>8}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--live", action="store_true", help="the live sinks table instead of the paused sink")
    parser.add_argument("--drain", type=float, default=2.0, help="event_sinks_drain of the --live runs (seconds)")
    parser.add_argument("--outage", action="store_true", help="the destination outage table")
    parser.add_argument("--outage-secs", type=float, default=10.0)
    parser.add_argument("--rate", type=int, default=200, help="jobs enqueued a second in the --outage runs")
    args = parser.parse_args()
    if args.outage:
        outage_table(args)
        return
    if args.live:
        live(args)
        return
    with tempfile.TemporaryDirectory(prefix="tarvon-sink-bench-") as tmp:
        server, port = start_server(tmp)
        try:
            os.environ[URL_VAR] = f"redis://127.0.0.1:{port}/0"
            sink = {"kind": "redis_streams", "name": "paused", "url_env": URL_VAR, "stream": "bench-events"}
            raw = raw_cycle(os.path.join(tmp, "raw.db"), args.jobs)
            plain, paused, stats = [], [], None
            for r in range(args.rounds):
                plain.append(throughput(os.path.join(tmp, f"plain-{r}.db"), args.jobs, args.workers, [])[0])
                rate, stats, _, _ = throughput(os.path.join(tmp, f"paused-{r}.db"), args.jobs, args.workers, [sink])
                paused.append(rate)
        finally:
            server.send_signal(signal.SIGKILL)
            server.wait()
    base, with_sink = statistics.median(plain), statistics.median(paused)
    print(f"no-op task, file-backed SQLite, one worker process, workers={args.workers}, {args.jobs} jobs per run, "
          f"median of {args.rounds} alternating rounds")
    print(f"raw cycle       {raw:12.0f} jobs/s   (store floor: bare SQLite claim + complete)")
    print(f"no sinks        {base:12.0f} jobs/s   (reference; rounds: {', '.join(f'{x:.0f}' for x in plain)})")
    print(f"paused sink     {with_sink:12.0f} jobs/s   ({with_sink / base:.2f}x no sinks; rounds: "
          f"{', '.join(f'{x:.0f}' for x in paused)})")
    if stats:
        s = stats[0]
        print(f"sink counters   delivered {s['delivered']}, buffer full {s['dropped_buffer_full']}, "
              f"failed {s['dropped_failed']}, shutdown {s['dropped_shutdown']}, queued {s['queued']} (last round)")


if __name__ == "__main__":
    main()
