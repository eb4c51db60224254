"""One Redis enqueue a call: what it costs the caller and the server, beside another build in the same run.

Prints, for `engine.enqueue` of a small job one per call on a Redis store (a logical database of its own, flushed
before each round), for this build and the reference build (--reference: a venv, an interpreter or a site dir, as
bench/redis_batch_bench.py takes it), in alternated pairs (A B, A B, ...; each round a process of its own):
  rate         calls per second over --calls calls (after 200 calls to warm the connection and the scripts);
  client us    the calling process's CPU time (user + system) per call;
  server us    redis-server's CPU time per call (from /proc: a server on this machine);
  commands     the server's commands per call (INFO commandstats; commands run by scripts count);
and the median of each pair's ratio (this build / reference). With --instructions the instructions per call of the
calling process (valgrind's callgrind, whole process: a run of --calls calls less one of 200, so that start-up and
import cancel out) for each build.

Without --redis-url the script starts a throw-away server with scripts/test-services.sh and stops it at the end.

Usage:
    python3 bench/redis_enqueue_one_bench.py --reference VENV [--calls 3000] [--pairs 7] [--instructions]
                                             [--redis-url URL]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_services import server_url
from redis_batch_bench import interpreter_of
from redis_worker_bench import Redis

DB = 13
BENCH_DIR = Path(__file__).resolve().parent

ROUND = r"""
import json, resource, sys, time
url, calls, warm, server_pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
from tarvon._tarvon import VeZadad
engine = VeZadad(backend="redis", db_url=url)
for _ in range(warm):
    engine.enqueue("bench.task", b"x" * 64, queue="bench", max_retries=3, timeout=30)
def server_cpu():
    if server_pid <= 0:
        return 0.0
    with open(f"/proc/{server_pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0
def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
print("ready", flush=True)
sys.stdin.readline()
c0, s0, t0 = own_cpu(), server_cpu(), time.perf_counter()
for _ in range(calls):
    engine.enqueue("bench.task", b"x" * 64, queue="bench", max_retries=3, timeout=30)
t1, c1, s1 = time.perf_counter(), own_cpu(), server_cpu()
n = max(calls, 1)
print(json.dumps({"rate": calls / (t1 - t0), "client_us": (c1 - c0) / n * 1e6, "server_us": (s1 - s0) / n * 1e6}),
      flush=True)
"""


def server_pid(admin):
    info = admin.command("INFO", "server").decode()
    m = re.search(r"process_id:(\d+)", info)
    return int(m.group(1)) if m else 0


def commands(admin):
    info = admin.command("INFO", "commandstats").decode()
    return sum(int(m.group(2)) for m in re.finditer(r"cmdstat_(\w+):calls=(\d+)", info)
               if m.group(1) not in ("info", "flushdb", "select"))


def one_round(python, site, url, calls, admin, pid):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    admin.command("FLUSHDB")
    proc = subprocess.Popen([python, "-c", ROUND, url, str(calls), "200", str(pid)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, cwd=tempfile.gettempdir())
    assert proc.stdout.readline().strip() == "ready"
    before = commands(admin)
    proc.stdin.write("go\n")
    proc.stdin.flush()
    result = json.loads(proc.stdout.readline())
    result["commands"] = (commands(admin) - before) / calls
    proc.wait()
    return result


def instructions(python, site, url, calls, admin):
    """Instructions of the whole calling process for `calls` calls less those for 200, per call."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    counts = {}
    for n in (200, 200 + calls):
        admin.command("FLUSHDB")
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "cg.out")
            done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", ROUND,
                                   url, "0", str(n), "0"], env=env, input="go\n", capture_output=True, text=True,
                                  cwd=tempfile.gettempdir())
            m = re.search(r"Collected : (\d+)", done.stderr)
            if not m:
                sys.exit("callgrind gave no count: " + done.stderr[-400:])
            counts[n] = int(m.group(1))
    return (counts[200 + calls] - counts[200]) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, help="the other build (venv, python or site dir)")
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--redis-url")
    args = parser.parse_args()
    builds = [("this build", sys.executable, None), ("reference", *interpreter_of(args.reference))]
    with server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as base:
        url = base.rsplit("/", 1)[0] + f"/{DB}"
        admin = Redis(base, DB)
        pid = server_pid(admin)
        pairs = []
        for _ in range(args.pairs):
            pairs.append({name: one_round(python, site, url, args.calls, admin, pid) for name, python, site in builds})
        counted = {}
        if args.instructions:
            counted = {name: instructions(python, site, url, args.calls, admin) for name, python, site in builds}
        admin.command("FLUSHDB")
    print(f"enqueue one job a call on Redis, {args.calls} calls a round, {args.pairs} alternated pairs; "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    print(f"{'pair':>4} {'build':<11} {'calls/s':>9} {'client us':>10} {'server us':>10} {'commands':>9}")
    for n, pair in enumerate(pairs, 1):
        for name, r in pair.items():
            print(f"{n:>4} {name:<11} {r['rate']:>9.0f} {r['client_us']:>10.1f} {r['server_us']:>10.1f} "
                  f"{r['commands']:>9.2f}")
    for what in ("rate", "client_us", "server_us"):
        ratios = [p["this build"][what] / p["reference"][what] for p in pairs if p["reference"][what]]
        if ratios:
            print(f"median {what} ratio (this build / reference): {statistics.median(ratios):.3f}")
    for name, n in counted.items():
        print(f"instructions a call, {name}: {n:,.0f}")


if __name__ == "__main__":
    main()
