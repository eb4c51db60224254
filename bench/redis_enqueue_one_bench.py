"""One enqueue a call: what it costs the caller and the server, beside another build and the peer in the same run.

Prints, for a small job enqueued one per call (task "bench.task", queue "bench", 3 retries, a 30 s timeout) through
each of two calls:
  engine       the engine's own call, `VeZadad.enqueue`, with a ready 64-byte payload;
  delay        the task's call as the README's examples make it, `task.delay(b"x" * 64)` of a task registered with
               those settings (with --keyed `task.apply_async(..., unique_key=...)`): the arguments checked against
               the function and pickled, then the same engine call;
for this build and the reference build (--reference: a venv, an interpreter or a site dir, as
bench/redis_batch_bench.py takes it) and, unless --no-peer, the peer on the same store (Huey's own task call with the
same argument: RedisHuey on the same Redis server, SqliteHuey on a file of its own; --peer-python names an
interpreter that has huey and redis installed, by default this one), in alternated rounds (A-engine B-engine A-delay
B-delay P, ...; each round a process of its own, on a fresh store):
  rate         calls per second over --calls calls (after 200 calls to warm the connection and the scripts);
  client us    the calling process's CPU time (user + system) per call;
and, on Redis:
  server us    redis-server's CPU time per call (from /proc: a server on this machine);
  commands     the server's commands per call (INFO commandstats; commands run by scripts count);
  trips        the server's socket writes per call (from /proc: one per round trip of one client);
and the median of each pair's ratio (each call of this build / the same call of the reference, and / the peer).
--keyed gives every job a unique key of its own (a key that is free; the peer has no such call and is left out). With
--instructions the instructions per call of the calling process (valgrind's callgrind, whole process: a run of --calls calls less one of 200, so that
start-up and import cancel out) for each build; on SQLite that includes the checkpointer's thread, whose share moves
with how valgrind schedules the threads. With --server-instructions, on Redis, the server's instructions per
call for each build and the peer (a server of its own under callgrind on a free loopback port, taking 1,300 calls
less one taking 300): a figure the machine's load does not move, as the CPU times above are moved on a busy host.

--store sqlite (a file in a temporary folder) and --store postgres (a schema of its own on --pg-url, fsync as the
server has it; no peer) measure the same call on the other stores. Without --redis-url / --pg-url the script starts
throw-away servers with scripts/test-services.sh and stops them at the end.

Usage:
    python3 bench/redis_enqueue_one_bench.py --reference VENV [--store redis|sqlite|postgres] [--calls 3000]
                                             [--pairs 7] [--keyed] [--no-peer] [--peer-python PYTHON]
                                             [--instructions] [--server-instructions] [--redis-url URL]
                                             [--pg-url URL]
"""

import argparse
import contextlib
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_services import server_url
from redis_batch_bench import interpreter_of
from redis_worker_bench import Redis

DB = 13
PEER_DB = 14
BENCH_DIR = Path(__file__).resolve().parent

# Shared by every round: the counters read before and after the timed calls.
MEASURE = r"""
import json, resource, sys, time
def server_cpu(pid):
    if pid <= 0:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0
def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
def timed(call, calls, server_pid):
    print("ready", flush=True)
    sys.stdin.readline()
    c0, s0, t0 = own_cpu(), server_cpu(server_pid), time.perf_counter()
    for i in range(calls):
        call(i)
    t1, c1, s1 = time.perf_counter(), own_cpu(), server_cpu(server_pid)
    n = max(calls, 1)
    print(json.dumps({"rate": calls / (t1 - t0), "client_us": (c1 - c0) / n * 1e6, "server_us": (s1 - s0) / n * 1e6}),
          flush=True)
"""

ROUND = MEASURE + r"""
options, calls, warm, server_pid, keyed = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5] == "1"
from tarvon._tarvon import VeZadad
engine = VeZadad(**options)
def call(i):
    engine.enqueue("bench.task", b"x" * 64, queue="bench", max_retries=3, timeout=30,
                   unique_key=f"key-{i}" if keyed else None)
for i in range(warm):
    call(-1 - i)
timed(call, calls, server_pid)
"""

DELAY_ROUND = MEASURE + r"""
options, calls, warm, server_pid, keyed = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), sys.argv[5] == "1"
import tarvon
queue = tarvon.Queue(**options)
@queue.task(name="bench.task", queue="bench", max_retries=3, timeout=30)
def task(payload):
    pass
def call(i):
    if keyed:
        task.apply_async((b"x" * 64,), unique_key=f"key-{i}")
    else:
        task.delay(b"x" * 64)
for i in range(warm):
    call(-1 - i)
timed(call, calls, server_pid)
"""

# The two calls of tarvon a round times: (name, script).
CALLS = (("engine", ROUND), ("delay", DELAY_ROUND))

PEER_ROUND = MEASURE + r"""
options, calls, warm, server_pid = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
if "url" in options:
    from huey import RedisHuey
    huey = RedisHuey("bench", url=options["url"])
else:
    from huey import SqliteHuey
    huey = SqliteHuey("bench", filename=options["path"])
@huey.task()
def task(payload):
    pass
def call(i):
    task(b"x" * 64)
for i in range(warm):
    call(i)
timed(call, calls, server_pid)
"""


def server_pid(admin):
    info = admin.command("INFO", "server").decode()
    m = re.search(r"process_id:(\d+)", info)
    return int(m.group(1)) if m else 0


def commands(admin):
    info = admin.command("INFO", "commandstats").decode()
    return sum(int(m.group(2)) for m in re.finditer(r"cmdstat_(\w+):calls=(\d+)", info)
               if m.group(1) not in ("info", "flushdb", "select"))


def server_writes(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(re.search(r"syscw: (\d+)", f.read()).group(1))


def env_of(site):
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH")) if p)
    return env


def one_round(python, site, script, options, calls, redis, keyed=False):
    """One timed round in a process of its own; `redis` is (admin, pid) on Redis, where the server's counts are
    read around the timed calls."""
    argv = [python, "-c", script, json.dumps(options), str(calls), "200", str(redis[1] if redis else 0)]
    if script is not PEER_ROUND:
        argv.append("1" if keyed else "0")
    proc = subprocess.Popen(argv, env=env_of(site), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            cwd=tempfile.gettempdir())
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.wait()
        sys.exit(f"a round of {python} did not start (see its error above)")
    if redis:
        before, writes = commands(redis[0]), server_writes(redis[1])
    proc.stdin.write("go\n")
    proc.stdin.flush()
    result = json.loads(proc.stdout.readline())
    if redis:
        result["commands"] = (commands(redis[0]) - before) / calls
        result["trips"] = (server_writes(redis[1]) - writes) / calls
    proc.wait()
    return result


def instructions(python, site, script, fresh, calls):
    """Instructions of the whole calling process for `calls` calls of `script` less those for 200, per call; each
    run on a store of its own (`fresh()`: its options)."""
    counts = {}
    for n in (200, 200 + calls):
        options = fresh()
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "cg.out")
            done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", script,
                                   json.dumps(options), "0", str(n), "0", "0"], env=env_of(site), input="go\n",
                                  capture_output=True, text=True, cwd=tempfile.gettempdir())
            m = re.search(r"Collected : (\d+)", done.stderr)
            if not m:
                sys.exit("callgrind gave no count: " + done.stderr[-400:])
            counts[n] = int(m.group(1))
    return (counts[200 + calls] - counts[200]) / calls


def server_instructions(python, site, script, keyed):
    """Instructions of a redis-server under callgrind serving 1,300 calls less those of one serving 300, per call."""
    counts = {}
    for n in (300, 1300):
        with tempfile.TemporaryDirectory() as folder, socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            out = os.path.join(folder, "cg.out")
            server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "redis-server",
                                       "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            url = f"redis://127.0.0.1:{port}/0"
            admin = None
            for _ in range(600):
                try:
                    admin = Redis(url, 0)
                    break
                except OSError:
                    time.sleep(0.1)
            if admin is None:
                server.kill()
                sys.exit("the server under callgrind did not start: " + server.communicate()[1][-400:])
            options = {"url": url} if script is PEER_ROUND else {"backend": "redis", "db_url": url}
            argv = [python, "-c", script, json.dumps(options), "0", str(n), "0"] + (["1" if keyed else "0"]
                                                                                   if script is not PEER_ROUND else [])
            subprocess.run(argv, env=env_of(site), input="go\n", check=True, capture_output=True, text=True,
                           cwd=tempfile.gettempdir())
            try:
                admin.command("SHUTDOWN", "NOSAVE")
            except ConnectionError:
                pass
            m = re.search(r"Collected : (\d+)", server.communicate()[1])
            if not m:
                sys.exit("callgrind gave no count for the server")
            counts[n] = int(m.group(1))
    return (counts[1300] - counts[300]) / 1000


class Stores:
    """A fresh store of the chosen kind for each round: options for VeZadad and for the peer, and the Redis admin
    connection and server pid whose counts the rounds read (none on the other stores)."""

    def __init__(self, kind, url, folder):
        self.kind, self.url, self.folder, self.rounds = kind, url, folder, 0
        self.admin = self.peer_admin = None
        self.redis = None
        if kind == "redis":
            self.admin, self.peer_admin = Redis(url, DB), Redis(url, PEER_DB)
            self.redis = (self.admin, server_pid(self.admin))

    def url_of(self, db):
        return self.url.rsplit("/", 1)[0] + f"/{db}"

    def fresh(self):
        self.rounds += 1
        if self.kind == "redis":
            self.admin.command("FLUSHDB")
            return {"backend": "redis", "db_url": self.url_of(DB)}
        if self.kind == "sqlite":
            return {"db_path": os.path.join(self.folder, f"tarvon-{self.rounds}.db")}
        return {"backend": "postgres", "db_url": self.url, "schema": f"bench_one_{os.getpid()}_{self.rounds}"}

    def fresh_peer(self):
        self.rounds += 1
        if self.kind == "redis":
            self.peer_admin.command("FLUSHDB")
            return {"url": self.url_of(PEER_DB)}
        return {"path": os.path.join(self.folder, f"huey-{self.rounds}.db")}

    def drop(self):
        if self.kind == "redis":
            self.admin.command("FLUSHDB")
            self.peer_admin.command("FLUSHDB")
        elif self.kind == "postgres":
            schemas = [f"bench_one_{os.getpid()}_{n}" for n in range(1, self.rounds + 1)]
            sql = "".join(f'DROP SCHEMA IF EXISTS "{s}" CASCADE;' for s in schemas)
            subprocess.run(["psql", "-q", self.url, "-c", sql], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reference", required=True, help="the other build (venv, python or site dir)")
    parser.add_argument("--store", choices=("redis", "sqlite", "postgres"), default="redis")
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--keyed", action="store_true", help="every job a unique key of its own, free")
    parser.add_argument("--no-peer", action="store_true")
    parser.add_argument("--peer-python", default=sys.executable, help="an interpreter with huey (and redis)")
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--server-instructions", action="store_true")
    parser.add_argument("--redis-url")
    parser.add_argument("--pg-url")
    args = parser.parse_args()
    builds = [("this build", sys.executable, None), ("reference", *interpreter_of(args.reference))]
    peer = not args.no_peer and not args.keyed and args.store != "postgres"
    with contextlib.ExitStack() as stack:
        if args.store == "redis":
            url = stack.enter_context(server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis"))
        elif args.store == "postgres":
            url = stack.enter_context(server_url(args.pg_url, "TARVON_TEST_PG_URL", "PostgreSQL"))
        else:
            url = None
        folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="tarvon-bench-one-"))
        stores = Stores(args.store, url, folder)
        pairs = []
        for _ in range(args.pairs):
            pair = {}
            for call, script in CALLS:
                for build, python, site in builds:
                    pair[f"{build}, {call}"] = one_round(python, site, script, stores.fresh(), args.calls,
                                                        stores.redis, args.keyed)
            if peer:
                pair["Huey"] = one_round(args.peer_python, None, PEER_ROUND, stores.fresh_peer(), args.calls,
                                         stores.redis and (stores.peer_admin, stores.redis[1]))
            pairs.append(pair)
        counted = {}
        if args.instructions:
            counted = {f"{build}, {call}": instructions(python, site, script, stores.fresh, args.calls)
                       for call, script in CALLS for build, python, site in builds}
        stores.drop()
    served = {}
    if args.server_instructions and args.store == "redis":
        served = {f"{build}, {call}": server_instructions(python, site, script, args.keyed)
                  for call, script in CALLS for build, python, site in builds}
        if peer:
            served["Huey"] = server_instructions(args.peer_python, None, PEER_ROUND, False)
    what = "a job with a free unique key" if args.keyed else "one job"
    print(f"enqueue {what} a call on {args.store}, {args.calls} calls a round, {args.pairs} alternated rounds; "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    redis = args.store == "redis"
    print(f"{'pair':>4} {'build, call':<22} {'calls/s':>9} {'client us':>10}" +
          (f" {'server us':>10} {'commands':>9} {'trips':>6}" if redis else ""))
    for n, pair in enumerate(pairs, 1):
        for name, r in pair.items():
            print(f"{n:>4} {name:<22} {r['rate']:>9.0f} {r['client_us']:>10.1f}" +
                  (f" {r['server_us']:>10.1f} {r['commands']:>9.2f} {r['trips']:>6.2f}" if redis else ""))
    figures = ("rate", "client_us", "server_us") if redis else ("rate", "client_us")
    for call, _ in CALLS:
        mine = f"this build, {call}"
        for other in (f"reference, {call}", "Huey") if peer else (f"reference, {call}",):
            for what in figures:
                ratios = [p[mine][what] / p[other][what] for p in pairs if p[other][what]]
                if ratios:
                    print(f"median {what} ratio ({mine} / {other}): {statistics.median(ratios):.3f}")
    for name in pairs[0]:
        print(f"median {name}: calls/s {statistics.median(p[name]['rate'] for p in pairs):.0f}, "
              f"client us {statistics.median(p[name]['client_us'] for p in pairs):.1f}" +
              (f", server us {statistics.median(p[name]['server_us'] for p in pairs):.1f}, "
               f"commands {statistics.median(p[name]['commands'] for p in pairs):.2f}, "
               f"trips {statistics.median(p[name]['trips'] for p in pairs):.2f}" if redis else ""))
    for name, n in counted.items():
        print(f"instructions a call, {name}: {n:,.0f}")
    for name, n in served.items():
        print(f"server instructions a call, {name}: {n:,.0f}")
    for call, _ in CALLS:
        if f"reference, {call}" in served:
            print(f"server instructions, this build / reference, {call}: "
                  f"{served[f'this build, {call}'] / served[f'reference, {call}']:.3f}")


if __name__ == "__main__":
    main()
