"""A large batch enqueue: the caller's peak memory and time on each store, and on Redis how long it holds the server.

Prints, for one `engine.enqueue_batch` of N small jobs (--jobs, one or more sizes), on each store of --stores (each round
in a process of its own, on a fresh store):
  whole        the wall time of the call, and per job;
  peak memory  the calling process's peak resident memory above what it held just before the call (its lists of
               task names and payloads built already): what the call holds, the returned jobs among it;
and on Redis also:
  longest      the longest single command the server ran for it (SLOWLOG, reset before the call): a script longer
               than the server's busy threshold (5 s by default) makes the server answer BUSY to every other client;
  held         the longest wait of another client, in a process of its own, sending PING after PING during the call:
               how long the batch kept the server from others (a transaction holds it for its whole EXEC);
  producer     another producer, in a process of its own, enqueueing a job on another queue every 0.2 s during the
               call: its calls that raised, of all it made, and its longest call.

With --keyed each size also runs with a unique key per job (`unique_keys`), beside the same batch without keys in the
same run, and the keyed call's time is printed as a ratio of the plain one's.

With --reference (another build of the package: a directory holding it, e.g. one installed with `pip install --no-deps
--target SITE .`, or a Python interpreter, or a venv, whose own install is used), the same rounds run with that build
too, in turn with this one (A B A B), on the same servers in the same run; medians are printed for each.

Without --redis-url / --pg-url the script starts throw-away servers with scripts/test-services.sh and stops them at
the end; on Redis it uses a logical database of its own (14), flushed before each round and at the end; on PostgreSQL
a schema per round, dropped at the end; on SQLite a file per round in a temporary directory.

Needs the built package (pip install . as in the README). --busy K starts K CPU-bound processes for the run (the
figures are then those of a loaded host).

Usage:
    python3 bench/redis_batch_bench.py [--stores redis,sqlite,postgres] [--jobs 200000,1000000] [--rounds 2]
                                       [--reference SITE|PYTHON|VENV] [--busy 0] [--redis-url URL] [--pg-url URL]
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_services import RunStores, server_url
from redis_worker_bench import Redis

DB = 14
BENCH_DIR = Path(__file__).resolve().parent

# One round in a process of its own (its peak memory is the call's): opens the store, builds the batch's lists, on
# Redis starts the PING client and resets SLOWLOG, makes the one call, and prints what it measured as JSON.
ROUND = r"""
import json, resource, subprocess, sys, time
options, jobs, bench_dir, ping, producer, keyed = (json.loads(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                   sys.argv[4], sys.argv[5], sys.argv[6] == "1")
sys.path.insert(0, bench_dir)
from tarvon._tarvon import VeZadad

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

redis = options.get("backend") == "redis"
engine = VeZadad(**options)
engine.enqueue("warm.task", b"", queue="warm")
tasks = ["bench.task"] * jobs
payloads = [b"%08d" % i for i in range(jobs)]
if redis:
    from redis_worker_bench import Redis
    url, db = options["db_url"].rsplit("/", 1)
    admin = Redis(url + "/0", int(db))
    admin.command("CONFIG", "SET", "slowlog-log-slower-than", "1000")
    admin.command("CONFIG", "SET", "slowlog-max-len", "100000")
    admin.command("SLOWLOG", "RESET")
    pinger = subprocess.Popen([sys.executable, "-c", ping, url + "/0", bench_dir], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert pinger.stdout.readline().strip() == "ready"
    other = subprocess.Popen([sys.executable, "-c", producer, json.dumps(options)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline().strip() == "ready"
keys = {"unique_keys": ["key-%08d" % i for i in range(jobs)]} if keyed else {}
before = rss_kib()
peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
began = time.perf_counter()
out = engine.enqueue_batch(tasks, payloads, **keys)
whole = time.perf_counter() - began
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert len(out) == jobs
result = {"whole": whole, "peak_mib": (max(peak, peak_before) - before) / 1024}
if redis:
    pinger.stdin.write("stop\n")
    pinger.stdin.flush()
    result["held"] = float(pinger.stdout.readline())
    pinger.wait()
    other.stdin.write("stop\n")
    other.stdin.flush()
    result["producer"] = json.loads(other.stdout.readline())
    other.wait()
    entries = admin.command("SLOWLOG", "GET", "-1")
    longest = max(entries, key=lambda e: int(e[2])) if entries else None
    result["longest_ms"] = int(longest[2]) / 1000 if longest else 0.0
    result["longest_cmd"] = longest[3][0].decode() if longest else ""
result["stored"] = sum(engine.stats_by_queue("default").values())
print(json.dumps(result))
"""

# Another producer: an enqueue on another queue every 0.2 s until "stop" on stdin, then prints its calls, the calls
# that raised and its longest call (seconds) as JSON.
PRODUCER = r"""
import json, select, sys, time
from tarvon._tarvon import VeZadad
engine = VeZadad(**json.loads(sys.argv[1]))
print("ready", flush=True)
calls = failed = 0
longest = 0.0
while not select.select([sys.stdin], [], [], 0.2)[0]:
    t = time.perf_counter()
    calls += 1
    try:
        engine.enqueue("other.task", b"", queue="other")
    except Exception:
        failed += 1
    longest = max(longest, time.perf_counter() - t)
print(json.dumps({"calls": calls, "failed": failed, "longest": longest}), flush=True)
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


def interpreter_of(reference):
    """(python, site dir or None) that runs the reference build: a venv's or an interpreter's own install, or this
    interpreter with a directory holding the package put first on its path."""
    path = Path(reference)
    if path.is_dir() and (path / "bin" / "python").exists():
        return str(path / "bin" / "python"), None
    if path.is_file() and os.access(path, os.X_OK):
        return str(path), None
    return sys.executable, str(path)


def one_round(options, jobs, python, site, keyed):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    done = subprocess.run([python, "-c", ROUND, json.dumps(options), str(jobs), str(BENCH_DIR), PING, PRODUCER,
                           "1" if keyed else "0"], env=env, capture_output=True, text=True, cwd=tempfile.gettempdir())
    if done.returncode != 0:
        # A failed call is a figure too (a build whose large batch times out): its error is printed in its row.
        errors = [line for line in done.stderr.splitlines() if "Error" in line]
        return {"failed": errors[0] if errors else done.stderr[-400:]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def busy_loops(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stores", default="redis,sqlite,postgres")
    parser.add_argument("--jobs", default="200000")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--reference", help="another build of the package to compare with (site dir, python, venv)")
    parser.add_argument("--busy", type=int, default=0, help="CPU-bound processes to run beside the rounds")
    parser.add_argument("--keyed", action="store_true", help="also each size with a unique key per job")
    parser.add_argument("--redis-url")
    parser.add_argument("--pg-url")
    args = parser.parse_args()
    stores = args.stores.split(",")
    sizes = [int(n) for n in args.jobs.split(",")]
    builds = [("this build", sys.executable, None)]
    if args.reference:
        builds.append(("reference", *interpreter_of(args.reference)))
    with contextlib.ExitStack() as stack:
        urls = {}
        if "redis" in stores:
            urls["redis"] = stack.enter_context(server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis"))
        if "postgres" in stores:
            urls["postgres"] = stack.enter_context(server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL"))
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="tarvon-batch-bench-"))
        busy = busy_loops(args.busy)
        runs = {}
        try:
            for store in stores:
                made = RunStores(store, urls.get(store), tmp, "batch", DB)
                stack.callback(made.drop)
                for jobs in sizes:
                    for _ in range(args.rounds):
                        for keyed in ([False, True] if args.keyed else [False]):
                            for name, python, site in builds:
                                options = made.fresh()
                                label = name + (" keyed" if keyed else "")
                                runs.setdefault((store, jobs, label), []).append(
                                    one_round(options, jobs, python, site, keyed))
                                if store == "sqlite":
                                    os.remove(options["db_path"])
        finally:
            for p in busy:
                p.kill()
                p.wait()
        load = os.getloadavg()[0]
    print(f"enqueue_batch of small jobs, {args.rounds} round(s) each, builds in turn; {args.busy} CPU-bound processes "
          f"beside; load average {load:.1f} at the end")
    print(f"{'store':<9} {'jobs':>9} {'build':<18} {'whole s':>9} {'us/job':>7} {'peak MiB':>9} {'KiB/job':>8} "
          f"{'longest command':>22} {'others held s':>14} {'producer failed/calls, longest s':>33}")
    medians = {}
    for (store, jobs, name), every in runs.items():
        for r in every:
            if "failed" in r:
                print(f"{store:<9} {jobs:>9,} {name:<18} failed: {r['failed']}")
        rs = [r for r in every if "failed" not in r]
        if not rs:
            continue
        for r in rs:
            assert r["stored"] == jobs, r
        whole = statistics.median(r["whole"] for r in rs)
        peak = statistics.median(r["peak_mib"] for r in rs)
        medians[(store, jobs, name)] = whole
        longest = held = producer = ""
        if store == "redis":
            top = max(rs, key=lambda r: r["longest_ms"])
            longest = f"{top['longest_cmd']} {top['longest_ms']:.0f} ms"
            held = f"{statistics.median(r['held'] for r in rs):.2f}"
            producer = (f"{sum(r['producer']['failed'] for r in rs)}/{sum(r['producer']['calls'] for r in rs)}, "
                        f"{max(r['producer']['longest'] for r in rs):.2f}")
        print(f"{store:<9} {jobs:>9,} {name:<18} {whole:>9.2f} {whole / jobs * 1e6:>7.1f} {peak:>9.0f} "
              f"{peak * 1024 / jobs:>8.2f} {longest:>22} {held:>14} {producer:>33}")
        print(f"{'':<9} {'':>9} {'':<18} rounds: " + ", ".join(f"{r['whole']:.2f} s {r['peak_mib']:.0f} MiB"
                                                              for r in rs))
        plain = medians.get((store, jobs, name.removesuffix(" keyed")))
        if name.endswith(" keyed") and plain:
            print(f"{'':<9} {'':>9} {'':<18} keyed / plain: {whole / plain:.2f}")


if __name__ == "__main__":
    main()
