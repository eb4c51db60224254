"""Fan-in enqueue on Redis: one job that depends on --deps pending jobs, and what other clients meanwhile wait.

Prints, for tarvon on Redis:
  enqueue      the wall time of the one enqueue of the job with its --deps dependencies (all pending, enqueued
               before in batches of 1,000), and the longest single server call it made (SLOWLOG, reset before it);
  meanwhile    two other clients, each in a process of its own, measured during that enqueue and, as their
               baseline, during as long a window just before it: a raw connection sending PING after PING, and a
               tarvon client enqueuing one job after another on another queue; the longest wait of each;
and beside it, measured in the same run on the same server and machine:
  SQLite       tarvon's time for the same fan-in on an SQLite file;
  raw edges    the bare writes of the fan-in's edges on this server: the 2 x --deps SADD commands of its
               dependency sets, pipelined 1,000 at a time on one raw connection;
  raw WATCH    the bare cost of the step the enqueue used to make: one WATCH of two keys per dependency (its live
               and archived documents) on one raw connection, then UNWATCH; skipped with --no-watch (it stalls the
               server for seconds at 20,000).

Without --redis-url the script starts a throw-away server with scripts/test-services.sh and stops it at the end;
it uses a logical database of its own (15), flushed before and after.

Needs the built package (pip install . as in the README).

Usage:
    python3 bench/redis_fan_in_bench.py [--redis-url URL] [--deps 20000] [--no-watch]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_services import server_url
from redis_worker_bench import Redis, db_url, flush

DB = 15
BATCH = 1000

# A client in a process of its own: waits for "go" on stdin, then calls until "stop", recording the longest call
# in each phase ("base", "run", "after"); prints the maxima as JSON.
CLIENT = r"""
import json, os, select, sys, time
kind, url = sys.argv[1], sys.argv[2]
if kind == "ping":
    sys.path.insert(0, sys.argv[3])
    from redis_worker_bench import Redis
    conn = Redis(url, int(sys.argv[4]))
    call = lambda: conn.command("PING")
else:
    from tarvon._tarvon import VeZadad
    q = VeZadad(backend="redis", db_url=url)
    call = lambda: q.enqueue("other.task", b"", queue="other")
call()
print("ready", flush=True)
phases = {"base": 0.0, "run": 0.0, "after": 0.0}
counts = {"base": 0, "run": 0, "after": 0}
phase, pending, stop = None, b"", False
while not stop:
    if select.select([0], [], [], 0)[0]:
        chunk = os.read(0, 1024)
        *words, pending = (pending + chunk).split(b"\n")
        stop = not chunk or b"stop" in words
        if words and not stop:
            phase = words[-1].decode()
        if stop:
            break
    t = time.perf_counter()
    call()
    spent = time.perf_counter() - t
    if phase:
        phases[phase] = max(phases[phase], spent)
        counts[phase] += 1
    time.sleep(0.001)
print(json.dumps({"max": phases, "calls": counts}), flush=True)
"""


def start_client(kind, url, base_url):
    args = [sys.executable, "-c", CLIENT, kind, url if kind == "enqueue" else base_url]
    if kind == "ping":
        args += [str(Path(__file__).resolve().parent), str(DB)]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        sys.exit(f"the {kind} client did not start")
    return proc


def tell(procs, word):
    for p in procs:
        p.stdin.write(word + "\n")
        p.stdin.flush()


def enqueue_deps(q, n):
    ids = []
    for start in range(0, n, BATCH):
        k = min(BATCH, n - start)
        ids += [j.id for j in q.enqueue_batch(["dep.task"] * k, [b""] * k, queues=["deps"] * k)]
    return ids


def tarvon_redis(base, deps):
    from tarvon._tarvon import VeZadad

    flush(base, DB)
    url = db_url(base, DB)
    q = VeZadad(backend="redis", db_url=url)
    ids = enqueue_deps(q, deps)
    admin = Redis(base, DB)
    clients = [start_client("ping", url, base), start_client("enqueue", url, base)]
    try:
        # The baseline window first, as long as the enqueue is expected to take at most.
        tell(clients, "base")
        time.sleep(1.0)
        admin.command("CONFIG", "SET", "slowlog-log-slower-than", "0")
        admin.command("CONFIG", "SET", "slowlog-max-len", "100000")
        admin.command("SLOWLOG", "RESET")
        tell(clients, "run")
        t0 = time.perf_counter()
        job = q.enqueue("fan.in", b"", queue="fan", depends_on=ids).id
        elapsed = time.perf_counter() - t0
        tell(clients, "after")  # reading the slow log back blocks the server too: not counted
        log = admin.command("SLOWLOG", "GET", "-1")
        tell(clients, "stop")
        seen = [json.loads(p.stdout.readline()) for p in clients]
    finally:
        for p in clients:
            p.wait(timeout=30)
    longest = max((e[2] for e in log if e[3][0] not in (b"SLOWLOG", b"CONFIG")), default=0) / 1e6
    waits = admin.command("SCARD", f"tarvon:job:{job}:blocked_by")
    admin.command("CONFIG", "SET", "slowlog-log-slower-than", "10000")
    admin.command("SLOWLOG", "RESET")
    flush(base, DB)
    return elapsed, longest, len(log), waits, seen


def sqlite_fan_in(deps):
    from tarvon._tarvon import VeZadad

    with tempfile.TemporaryDirectory(prefix="tarvon-fan-in-") as work:
        q = VeZadad(os.path.join(work, "fan.db"))
        ids = enqueue_deps(q, deps)
        t0 = time.perf_counter()
        q.enqueue("fan.in", b"", queue="fan", depends_on=ids)
        return time.perf_counter() - t0


def raw_edges(base, deps):
    flush(base, DB)
    conn = Redis(base, DB)
    job = "fan-in-job"
    cmds = []
    for i in range(deps):
        dep = f"dep-{i:08d}"
        cmds.append((b"SADD", f"tarvon:job:{job}:depends_on".encode(), dep.encode()))
        cmds.append((b"SADD", f"tarvon:job:{dep}:dependents".encode(), job.encode()))
    t0 = time.perf_counter()
    for start in range(0, len(cmds), BATCH):
        chunk = cmds[start:start + BATCH]
        out = []
        for c in chunk:
            out.append(b"*%d\r\n" % len(c))
            for a in c:
                out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        conn.sock.sendall(b"".join(out))
        for _ in chunk:
            conn._reply()
    elapsed = time.perf_counter() - t0
    flush(base, DB)
    return elapsed


def raw_watch(base, deps):
    conn = Redis(base, DB)
    keys = []
    for i in range(deps):
        keys += [f"tarvon:job:dep-{i:08d}", f"tarvon:archived:dep-{i:08d}"]
    t0 = time.perf_counter()
    conn.command("WATCH", *keys)
    conn.command("UNWATCH")
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--redis-url")
    ap.add_argument("--deps", type=int, default=20000)
    ap.add_argument("--no-watch", action="store_true")
    a = ap.parse_args()
    with server_url(a.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as base:
        elapsed, longest, calls, waits, seen = tarvon_redis(base, a.deps)
        sqlite = sqlite_fan_in(a.deps)
        edges = raw_edges(base, a.deps)
        watch = None if a.no_watch else raw_watch(base, a.deps)
    ping, other = seen
    print(f"fan-in of {a.deps} dependencies, tarvon on Redis")
    print(f"  enqueue                       {elapsed:8.3f} s   (the job waits for {waits})")
    print(f"  longest server call           {longest:8.4f} s   (any client's; {calls} calls in the slow log)")
    print(f"  PING meanwhile, max           {ping['max']['run']:8.4f} s   "
          f"(baseline window {ping['max']['base']:.4f} s; {ping['calls']['run']} calls)")
    print(f"  other enqueue meanwhile, max  {other['max']['run']:8.4f} s   "
          f"(baseline window {other['max']['base']:.4f} s; {other['calls']['run']} calls)")
    print("reference, same run")
    print(f"  SQLite fan-in, tarvon         {sqlite:8.3f} s")
    print(f"  raw edges, pipelined SADD     {edges:8.3f} s   ({2 * a.deps} commands)")
    if watch is not None:
        print(f"  raw WATCH of {2 * a.deps} keys     {watch:8.3f} s   (the former enqueue step's WATCH alone)")


if __name__ == "__main__":
    main()
