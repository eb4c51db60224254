"""A large batch enqueue on Redis: how long it holds the server, its longest single command, and the caller's memory.

Prints, for one `engine.enqueue_batch` of --jobs small jobs on Redis (each round on a flushed database):
  whole        the wall time of the call, and per job;
  longest      the longest single command the server ran for it (SLOWLOG, reset before the call): a script longer
               than the server's busy threshold (5 s by default) makes the server answer BUSY to every other client;
  held         the longest wait of another client, in a process of its own, sending PING after PING during the call:
               how long the batch kept the server from others (a transaction holds it for its whole EXEC);
  peak memory  the calling process's peak resident memory above what it held just before the call (its lists of
               task names and payloads built already).

With --reference SITE (a directory holding another build of the package, e.g. one installed with
`pip install --no-deps --target SITE .` from an older commit), the same rounds run with that build too, in turn with
this one, on the same server in the same run.

Without --redis-url the script starts a throw-away server with scripts/test-services.sh and stops it at the end; it
uses a logical database of its own (14), flushed before each round and at the end.

Needs the built package (pip install . as in the README).

Usage:
    python3 bench/redis_batch_bench.py [--redis-url URL] [--jobs 200000] [--rounds 2] [--reference SITE]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_services import server_url
from redis_worker_bench import Redis, db_url, flush

DB = 14
BENCH_DIR = Path(__file__).resolve().parent

# One round in a process of its own (its peak memory is the call's): builds the batch's lists, starts the PING client,
# resets SLOWLOG, makes the one call, and prints what it measured as JSON.
ROUND = r"""
import json, resource, subprocess, sys, time
url, db, jobs, bench_dir, ping = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
sys.path.insert(0, bench_dir)
from redis_worker_bench import Redis, db_url
from tarvon._tarvon import VeZadad

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

engine = VeZadad(backend="redis", db_url=db_url(url, db))
engine.enqueue("warm.task", b"", queue="warm")
tasks = ["bench.task"] * jobs
payloads = [b"%08d" % i for i in range(jobs)]
admin = Redis(url, db)
admin.command("CONFIG", "SET", "slowlog-log-slower-than", "1000")
admin.command("CONFIG", "SET", "slowlog-max-len", "100000")
admin.command("SLOWLOG", "RESET")
pinger = subprocess.Popen([sys.executable, "-c", ping, url, bench_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
assert pinger.stdout.readline().strip() == "ready"
before = rss_kib()
peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
began = time.perf_counter()
out = engine.enqueue_batch(tasks, payloads)
whole = time.perf_counter() - began
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
pinger.stdin.write("stop\n")
pinger.stdin.flush()
held = float(pinger.stdout.readline())
pinger.wait()
assert len(out) == jobs
entries = admin.command("SLOWLOG", "GET", "-1")
longest = max(entries, key=lambda e: int(e[2])) if entries else None
print(json.dumps({
    "whole": whole, "held": held, "stored": int(admin.command("ZCARD", "tarvon:jobs:all") or 0) - 1,
    "longest_ms": int(longest[2]) / 1000 if longest else 0.0,
    "longest_cmd": (longest[3][0].decode() if longest else ""),
    "peak_mib": (max(peak, peak_before) - before) / 1024,
}))
"""

# The other client: PING after PING until "stop" on stdin, then prints its longest wait in seconds.
PING = r"""
import select, sys, time
url, bench_dir = sys.argv[1], sys.argv[2]
sys.path.insert(0, bench_dir)
from redis_worker_bench import Redis
conn = Redis(url, 0)
print("ready", flush=True)
longest = 0.0
while not select.select([sys.stdin], [], [], 0)[0]:
    t = time.perf_counter()
    conn.command("PING")
    longest = max(longest, time.perf_counter() - t)
    time.sleep(0.001)
print(longest, flush=True)
"""


def one_round(url, jobs, site):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    flush(url, DB)
    done = subprocess.run([sys.executable, "-c", ROUND, url, str(DB), str(jobs), str(BENCH_DIR), PING], env=env,
                          capture_output=True, text=True, cwd=tempfile.gettempdir())
    if done.returncode != 0:
        sys.exit(f"a round failed ({site or 'this build'}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--redis-url")
    parser.add_argument("--jobs", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--reference", help="a directory holding another build of the package to compare with")
    args = parser.parse_args()
    builds = [("this build", None)] + ([(f"reference ({args.reference})", args.reference)] if args.reference else [])
    with server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as url:
        version = Redis(url, 0).command("INFO", "server").decode().split("redis_version:")[1].split()[0]
        runs = {name: [] for name, _ in builds}
        try:
            for _ in range(args.rounds):
                for name, site in builds:
                    runs[name].append(one_round(url, args.jobs, site))
        finally:
            flush(url, DB)
    print(f"enqueue_batch of {args.jobs:,} small jobs on Redis {version}, {args.rounds} round(s) each, in turn "
          f"(load average {os.getloadavg()[0]:.1f} at the end)")
    print(f"{'build':<40} {'whole s':>9} {'us/job':>7} {'longest command':>22} {'others held s':>14} "
          f"{'peak MiB':>9}")
    for name, rs in runs.items():
        for r in rs:
            assert r["stored"] == args.jobs, r
            print(f"{name:<40} {r['whole']:>9.2f} {r['whole'] / args.jobs * 1e6:>7.1f} "
                  f"{r['longest_cmd'] + ' ' + format(r['longest_ms'], '.0f') + ' ms':>22} {r['held']:>14.2f} "
                  f"{r['peak_mib']:>9.0f}")
        print(f"{name + ' (median)':<40} {statistics.median(r['whole'] for r in rs):>9.2f}")


if __name__ == "__main__":
    main()
