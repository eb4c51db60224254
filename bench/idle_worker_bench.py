"""Idle worker benchmark: the CPU an idle `run_worker` spends, on every store, push dispatch on and off.

Each case runs one worker in a process of its own, with nothing to do (no job enqueued), and measures the CPU time
(user + system) of that whole process over --seconds after a warm-up of --warmup seconds, as a share of one core;
the busiest thread of the process is named beside it. Printed beside a reference measured in the same run: a bare
interpreter in the same kind of process that only sleeps (what any Python process costs at rest).

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh and stops them at
the end.

Needs the built package (pip install . as in the README).

Usage:
    python3 bench/idle_worker_bench.py [--seconds 10] [--warmup 3] [--pg-url URL] [--redis-url URL]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

from bench_services import server_url

# One measured process: opens the store, starts the worker in a thread, waits out the warm-up, then reads its own
# CPU time and its threads' ticks before and after the measured window and prints them.
CHILD = textwrap.dedent("""
    import os, sys, threading, time
    store, url, push, warmup, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])

    def threads():
        out = {}
        for tid in os.listdir("/proc/self/task"):
            try:
                name = open(f"/proc/self/task/{tid}/comm").read().strip()
                stat = open(f"/proc/self/task/{tid}/stat").read().rsplit(")", 1)[1].split()
                out[tid] = (name, int(stat[11]) + int(stat[12]))
            except OSError:
                pass
        return out

    run = None
    if store != "none":
        from tarvon import Queue
        options = {"push_dispatch": push == "on"}
        if store == "sqlite":
            q = Queue(db_path=url, **options)
        else:
            q = Queue(backend=store, db_url=url, **options)

        @q.task(name="bench.noop")
        def noop():
            pass

        run = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 1}, name="bench-worker")
        run.start()
    time.sleep(warmup)
    before, t0, w0 = threads(), os.times(), time.monotonic()
    time.sleep(seconds)
    after, t1, w1 = threads(), os.times(), time.monotonic()
    share = (t1.user + t1.system - t0.user - t0.system) / (w1 - w0)
    busiest = max(after.items(), key=lambda kv: kv[1][1] - before.get(kv[0], (None, 0))[1])
    ticks = busiest[1][1] - before.get(busiest[0], (None, 0))[1]
    print(f"{share} {busiest[1][0]} {ticks / os.sysconf('SC_CLK_TCK') / (w1 - w0)}", flush=True)
    if run is not None:
        q.engine.request_shutdown()
        run.join()
""")


def measure(store, url, push, args, folder):
    # Run from a folder of its own, so that the installed package is measured, not a checkout's sources.
    out = subprocess.run([sys.executable, "-c", CHILD, store, url, push, str(args.warmup), str(args.seconds)],
                         capture_output=True, text=True, timeout=args.warmup + args.seconds + 120, cwd=folder)
    if out.returncode != 0:
        sys.exit(f"idle_worker_bench: the {store} run failed:\n{out.stderr}")
    share, thread, thread_share = out.stdout.split()
    return float(share), thread, float(thread_share)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--pg-url")
    parser.add_argument("--redis-url")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tarvon-idle-") as folder, \
            server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL") as pg, \
            server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as redis:
        reference = measure("none", "", "off", args, folder)
        print(f"idle worker CPU over {args.seconds:g} s (share of one core; whole process)")
        print(f"{'case':<26} {'CPU':>7}   busiest thread")
        print(f"{'reference: bare sleeper':<26} {reference[0] * 100:6.2f}%")
        for store, url in (("sqlite", str(Path(folder) / "idle.db")), ("postgres", pg), ("redis", redis)):
            for push in ("on", "off"):
                share, thread, thread_share = measure(store, url, push, args, folder)
                print(f"{store + ', push ' + push:<26} {share * 100:6.2f}%   {thread} {thread_share * 100:.2f}%")


if __name__ == "__main__":
    main()
