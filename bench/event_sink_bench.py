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

Usage:
    python3 bench/event_sink_bench.py [--jobs 20000] [--workers 4] [--rounds 3]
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


def start_paused_server(directory):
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
    # Paused for a day: no write of the sink is ever answered during the bench.
    assert redis_command(port, "CLIENT", "PAUSE", "86400000", "ALL") == b"+OK"
    return proc, port


def throughput(path, jobs, workers, sinks):
    options = {}
    if sinks:
        options = {"event_sinks": json.dumps({"sinks": sinks}), "event_sinks_drain": 0.1}
    q = Queue(db_path=path, workers=workers, **options)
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
    q.engine.request_shutdown()
    thread.join()
    stats = q.engine.event_sink_stats()
    return jobs / elapsed, stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvon-sink-bench-") as tmp:
        server, port = start_paused_server(tmp)
        try:
            os.environ[URL_VAR] = f"redis://127.0.0.1:{port}/0"
            sink = {"kind": "redis_streams", "name": "paused", "url_env": URL_VAR, "stream": "bench-events"}
            raw = raw_cycle(os.path.join(tmp, "raw.db"), args.jobs)
            plain, paused, stats = [], [], None
            for r in range(args.rounds):
                plain.append(throughput(os.path.join(tmp, f"plain-{r}.db"), args.jobs, args.workers, [])[0])
                rate, stats = throughput(os.path.join(tmp, f"paused-{r}.db"), args.jobs, args.workers, [sink])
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
