"""Redis open benchmark: how long a process waits, from `Queue(backend="redis", ...)` to the answer of its first
call, on a store of many keys, with the open's upkeep lease free (the first process to open the store in ten
minutes) and held (every other one).

The store holds --keys keys (archived job documents; --unique of them unique-key entries an older build left behind
as its jobs ended), on a Redis database of its own. Each measure is one process of its own, run from a folder of
its own so that the package of the build named is measured (not a checkout's sources), and times, inside the
process, the Queue() and one get_result() of an unknown job. Printed beside a reference measured in the same run on
the same store: the same process of another build (--ref-python, e.g. a release build of an earlier commit); the
two builds take turns.

Without --redis-url the script starts a throw-away server with scripts/test-services.sh and stops it at the end.

Usage:
    python3 bench/redis_open_bench.py --ref-python /path/to/ref/.venv/bin/python [--keys 500000] [--repeat 7]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile

from bench_services import server_url
from redis_worker_bench import Redis, db_url

DB = 9
PREFIX = "tarvon:"

CHILD = """
import sys, time
t0 = time.perf_counter()
from tarvon import Queue
t1 = time.perf_counter()
q = Queue(backend="redis", db_url=sys.argv[1])
assert q.get_result("0190a3b4-0000-7000-8000-000000000001") is None
t2 = time.perf_counter()
print((t2 - t1) * 1000.0)
"""


def fill(conn, keys, unique):
    """`keys` keys: archived documents, `unique` of them unique-key entries naming jobs the store no longer holds."""
    conn.command("FLUSHDB")
    chunk = 1000
    for start in range(0, keys, chunk):
        args = ["MSET"]
        for i in range(start, min(keys, start + chunk)):
            if i < unique:
                args += [f"{PREFIX}jobs:unique:bench-{i}", f"0190a3b4-0000-7000-8000-{i:012d}"]
            else:
                args += [f"{PREFIX}archived:bench-{i}", "{}"]
        conn.command(*args)


def open_ms(python, url, folder):
    out = subprocess.run([python, "-c", CHILD, url], capture_output=True, text=True, timeout=600, cwd=folder)
    if out.returncode != 0:
        sys.exit(f"redis_open_bench: {python} failed:\n{out.stderr}")
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--redis-url")
    parser.add_argument("--python", default=sys.executable, help="the build measured (its interpreter)")
    parser.add_argument("--ref-python", required=True, help="the reference build (its interpreter)")
    parser.add_argument("--keys", type=int, default=500_000)
    parser.add_argument("--unique", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    with server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as url, \
            tempfile.TemporaryDirectory(prefix="tarvon-open-bench-") as folder:
        conn = Redis(url, DB)
        store = db_url(url, DB)
        builds = {"this build": args.python, "reference": args.ref_python}
        times = {(build, lease): [] for build in builds for lease in ("free", "held")}
        for _ in range(args.repeat):
            for build, python in builds.items():
                for lease in ("free", "held"):
                    # A fresh store each time: what an earlier open left swept is back.
                    fill(conn, args.keys, args.unique)
                    conn.command("SET", f"{PREFIX}keyspace:version", "4")
                    conn.command("SET", f"{PREFIX}jobs:by_ns:backfilled", "1")
                    if lease == "held":
                        conn.command("SET", f"{PREFIX}keyspace:upkeep", "1", "PX", "600000")
                    times[(build, lease)].append(open_ms(python, store, folder))
        conn.command("FLUSHDB")
        print(f"Redis open, {args.keys:,} keys ({args.unique:,} unique-key entries of ended jobs), "
              f"Queue() to the first call's answer, median of {args.repeat} (ms):")
        print(f"{'upkeep lease':<14}{'this build':>12}{'reference':>12}")
        for lease in ("free", "held"):
            mine = statistics.median(times[("this build", lease)])
            ref = statistics.median(times[("reference", lease)])
            print(f"{lease:<14}{mine:>12.1f}{ref:>12.1f}")


if __name__ == "__main__":
    main()
