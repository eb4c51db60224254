"""A Redis store shared by a fleet of two builds: this one (the interpreter running the bench, or --python) and the
previous release (--ref-python, a venv with that release installed), each step measured for both in the same run on
the same server.

Parts (--parts, default all):
  roll      a rolling upgrade and its rollback on one database: a process of the previous release opens the store
            after this build has opened it (and after a store marked 5 by an earlier build of this series was opened
            by this build); then workers are replaced one at a time, old -> new -> old, each round with producers of
            both builds enqueuing --roll-jobs jobs; every job must run exactly once and nothing be left pending.
  start     a worker's start in a namespace that holds no run, beside --runs ended runs of another namespace: the
            Redis commands of its has-a-run read (`list_workflow_runs(None, None, 1, 0)`), and the commands 30 such
            workers started at once send in their first --start-secs seconds, beside --wide-runs ended runs.
  page      how long another client waits while a page of --page-runs runs with params of --page-kb KB each is
            listed (`list_workflow_runs(None, None, N, 0)`), the longest PING of a client in a process of its own.
  wide      a run root -> --width parallel steps -> join, run by one worker: how long after its last step's job
            ended the run left "running" (the run's completed_at less the join job's completed_at, ms), the
            run's time, and the Redis commands per node, by command; --repeat pairs, medians.
  chain     a chain of --chain steps run by one worker: the Redis commands per node, by command; --repeat pairs.
  hold      beside --hold-runs ended runs of one namespace (and --hold-sparse compensated runs of another), another
            client's longest wait (a PING client in a process of its own) during a state-filtered listing scoped to
            the namespace (`list_workflow_runs(None, state, 10, 0)`: the completed runs, and the compensated ones that
            only the other namespace holds), a worker's first --hold-secs seconds there (its start pass), an
            open of the store that takes the upkeep lease, and a scoped listing after an older build wrote a run
            (then this build one more); --repeat of each per build. The runs are copies of
            one run each build ran, written straight into the store's keys as this build writes them.
  pg-wide   (not in the default) the same run on PostgreSQL (--pg-url, a server of the bench's own: it turns
            log_statement on for the run) and the statements it ran per node, counted in its log (--pg-log).

Needs the built package (pip install . as in the README) and the previous release in --ref-python's environment.
Without --redis-url a throw-away server is started with scripts/test-services.sh.

Usage:
    python3 bench/redis_fleet_bench.py --ref-python /path/to/ref/.venv/bin/python [--redis-url URL]
        [--parts roll,start,page,wide,chain,hold] [--runs 5000] [--wide-runs 10000] [--width 1000] [--repeat 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_services import server_url
from redis_worker_bench import Redis, db_url, flush

BENCH = str(Path(__file__).resolve().parent)
DB = 14

# Run by either build's interpreter: `python -c CHILD <bench dir> <mode> <url> args...`; prints one JSON line.
CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
mode, url, args = sys.argv[2], sys.argv[3], sys.argv[4:]
import cloudpickle
from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder
PAYLOAD = cloudpickle.dumps(((), {}))

def queue(ns=None):
    q = Queue(backend="redis", db_url=url, namespace=ns, workers=4)
    @q.task(name="bench.noop")
    def noop():
        pass
    return q

def one_step_runs(q, n, params=None):
    b = PyWorkflowBuilder()
    b.add_step("a", "bench.noop")
    dag, meta = b.serialize()
    return [q.engine.submit_workflow("fleet-one", 1, dag, meta, {"a": PAYLOAD}, params_json=params).run_id
            for _ in range(n)]

def run_until(q, done, secs=600):
    t = threading.Thread(target=q.run_worker, kwargs={"drain_timeout_secs": 30}, daemon=True)
    t.start()
    end = time.time() + secs
    while not done() and time.time() < end:
        time.sleep(0.01)
    q.engine.request_shutdown()
    t.join()

def no_open_runs(q):
    return not q.engine.list_workflow_runs(None, "running", 1, 0) and \
        not q.engine.list_workflow_runs(None, "pending", 1, 0)

if mode == "open":
    q = Queue(backend="redis", db_url=url)
    print(json.dumps({"job": q.engine.enqueue("fleet.mark", b"", queue="fleet").id}))
elif mode == "produce":
    q = Queue(backend="redis", db_url=url)
    n, tag = int(args[0]), args[1]
    marked = cloudpickle.dumps(((tag,), {}))
    ids = [q.engine.enqueue("fleet.mark", marked, queue="fleet").id for _ in range(n)]
    print(json.dumps({"ids": len(ids)}))
elif mode == "work":
    from redis_worker_bench import Redis
    secs, build, db = float(args[0]), args[1], int(args[2])
    q = Queue(backend="redis", db_url=url, workers=4)
    local = threading.local()
    @q.task(name="fleet.mark")
    def mark(*a, **k):
        if not hasattr(local, "conn"):
            local.conn = Redis(url, db)
        from tarvon import current_job
        local.conn.command("RPUSH", "bench:fleet:ran", current_job().job_id + " " + build)
    t = threading.Thread(target=q.run_worker, kwargs={"queues": ["fleet"], "drain_timeout_secs": 30}, daemon=True)
    t.start()
    time.sleep(secs)
    q.engine.request_shutdown()
    t.join()
    print(json.dumps({"stopped": build}))
elif mode == "seed":
    ns, n = args[0], int(args[1])
    q = queue(ns)
    one_step_runs(q, n)
    run_until(q, lambda: no_open_runs(q))
    print(json.dumps({"seeded": n}))
elif mode == "has-run":
    q = Queue(backend="redis", db_url=url, namespace=args[0])
    print("ready", flush=True)
    sys.stdin.readline()
    found = q.engine.list_workflow_runs(None, None, 1, 0)
    print(json.dumps({"found": len(found)}), flush=True)
elif mode == "start":
    q = queue(args[0])
    print("ready", flush=True)
    sys.stdin.readline()
    run_until(q, lambda: False, secs=float(args[1]))
    print(json.dumps({"started": True}), flush=True)
elif mode == "seed-page":
    n, kb = int(args[0]), int(args[1])
    q = queue()
    one_step_runs(q, n, json.dumps({"blob": "x" * (kb * 1024)}))
    print(json.dumps({"seeded": n}))
elif mode == "page":
    q = Queue(backend="redis", db_url=url)
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    got = q.engine.list_workflow_runs(None, None, int(args[0]), 0)
    print(json.dumps({"runs": len(got), "secs": time.perf_counter() - t0}), flush=True)
elif mode == "list-scoped":
    q = Queue(backend="redis", db_url=url, namespace=args[0])
    q.engine.list_workflow_runs(None, None, 1, 0)
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    got = q.engine.list_workflow_runs(None, args[1], 10, 0)
    print(json.dumps({"runs": len(got), "secs": time.perf_counter() - t0}), flush=True)
elif mode == "open-scoped":
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    q = Queue(backend="redis", db_url=url, namespace=args[0])
    got = q.engine.list_workflow_runs(None, None, 1, 0)
    print(json.dumps({"runs": len(got), "secs": time.perf_counter() - t0}), flush=True)
elif mode == "chain":
    length = int(args[0])
    q = queue()
    b = PyWorkflowBuilder()
    names = [f"c{i}" for i in range(length)]
    for i, name in enumerate(names):
        b.add_step(name, "bench.noop", after=[names[i - 1]] if i else [])
    dag, meta = b.serialize()
    run_id = q.engine.submit_workflow("fleet-chain", 1, dag, meta, {n: PAYLOAD for n in names}).run_id
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    run_until(q, lambda: q.engine.list_workflow_runs(None, "completed", 1, 0) or
              q.engine.list_workflow_runs(None, "failed", 1, 0))
    run, _ = q.engine.get_workflow_run_detail(run_id)
    print(json.dumps({"state": run.state, "lag_ms": 0, "secs": time.perf_counter() - t0}), flush=True)
elif mode in ("wide", "pg-wide"):
    width = int(args[0])
    if mode == "wide":
        q = queue()
    else:
        q = Queue(backend="postgres", db_url=url, schema=args[1], workers=4)
        @q.task(name="bench.noop")
        def noop():
            pass
    b = PyWorkflowBuilder()
    b.add_step("root", "bench.noop")
    names = [f"n{i}" for i in range(width)]
    for name in names:
        b.add_step(name, "bench.noop", after=["root"])
    b.add_step("join", "bench.noop", after=names)
    dag, meta = b.serialize()
    run_id = q.engine.submit_workflow("fleet-wide", 1, dag, meta,
                                      {n: PAYLOAD for n in ["root", "join"] + names}).run_id
    print("ready", flush=True)
    sys.stdin.readline()
    t0 = time.perf_counter()
    run_until(q, lambda: q.engine.list_workflow_runs(None, "completed", 1, 0) or
              q.engine.list_workflow_runs(None, "failed", 1, 0))
    elapsed = time.perf_counter() - t0
    run, nodes = q.engine.get_workflow_run_detail(run_id)
    join = [n for n in nodes if n.node_name == "join"][0]
    job = q.engine.get_job(join.job_id)
    print(json.dumps({"state": run.state, "lag_ms": run.completed_at - job.completed_at, "secs": elapsed}),
          flush=True)
"""

# The longest wait of a PING client in a process of its own, between "go" and "stop" on its stdin.
PINGER = r"""
import json, os, select, sys, time
sys.path.insert(0, sys.argv[1])
from redis_worker_bench import Redis
conn = Redis(sys.argv[2], int(sys.argv[3]))
print("ready", flush=True)
longest, on = 0.0, False
while True:
    if select.select([0], [], [], 0)[0]:
        word = sys.stdin.readline().strip()
        if word == "stop":
            break
        on = word == "go"
    t = time.perf_counter()
    conn.command("PING")
    if on:
        longest = max(longest, time.perf_counter() - t)
    time.sleep(0.0005)
print(json.dumps({"longest": longest}), flush=True)
"""


# Copies of one run's hash as new runs, written as this build writes a run: the hash and its indexes (or, with
# older "1", as a build without the namespace index writes one: no namespace index, nor ns_indexed).
# KEYS: template hash; ARGV: namespace (or ""), state, first number, count, first created_at, older.
CLONE = r"""
local t = redis.call('HGETALL', KEYS[1])
local ns, state, first, count, at = ARGV[1], ARGV[2], tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
local fields = {}
for i = 1, #t, 2 do fields[t[i]] = t[i + 1] end
local def = fields['definition_id']
for n = first, first + count - 1 do
  local id = string.format('0190a8c4-0000-7000-8000-%012x', n)
  local created = string.format('%d', at + n)
  local h = {}
  for k, v in pairs(fields) do
    if k == 'id' then v = id elseif k == 'created_at' or k == 'started_at' then v = created
    elseif k == 'state' then v = state elseif k == 'namespace' then v = ns end
    h[#h + 1] = k
    h[#h + 1] = v
  end
  if ns ~= '' and not fields['namespace'] then h[#h + 1] = 'namespace'; h[#h + 1] = ns end
  redis.call('HSET', 'tarvon:wf:run:' .. id, unpack(h))
  redis.call('ZADD', 'tarvon:wf:runs:all', created, id)
  if ARGV[6] ~= '1' then
    redis.call('ZADD', 'tarvon:wf:runs:ns_indexed', created, id)
    if ns ~= '' then redis.call('ZADD', 'tarvon:wf:runs:by_ns:' .. #ns .. ':' .. ns, created, id) end
  end
  redis.call('ZADD', 'tarvon:wf:runs:by_state:' .. state, created, id)
  redis.call('ZADD', 'tarvon:wf:runs:by_def:' .. def, created, id)
end
return count
"""


class Bench:
    def __init__(self, base, builds):
        self.base, self.builds = base, builds
        self.url = db_url(base, DB)
        self.admin = Redis(base, DB)

    def child(self, build, mode, *args, wait=True):
        argv = [self.builds[build], "-c", CHILD, BENCH, mode, self.url, *map(str, args)]
        if not wait:
            return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        done = subprocess.run(argv, capture_output=True, text=True, cwd="/")
        if done.returncode != 0:
            raise RuntimeError(f"{build} {mode} failed: {done.stderr[-3000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def calls(self):
        return sum(self.admin.commandstats().values())

    def fresh(self):
        flush(self.base, DB)
        self.admin.command("CONFIG", "RESETSTAT")

    # ---- roll ----
    def roll(self, jobs):
        print("roll: a fleet of two builds on one store")
        for marker in (None, "5"):
            self.fresh()
            if marker:
                self.admin.command("SET", "tarvon:keyspace:version", marker)
            self.child("new", "open")
            seen = self.admin.command("GET", "tarvon:keyspace:version").decode()
            self.child("ref", "open")
            label = "empty store" if marker is None else "store marked 5"
            print(f"  {label:16s} this build opened it (marker {seen}); the previous release then opened it: ok")
        self.fresh()
        # Each worker lives two rounds, so two of them overlap at every moment: the fleet's previous-release
        # workers replaced by this build's one at a time, then this build's by the previous release's again.
        rounds = ["ref", "ref", "new", "new", "ref", "ref"]
        enqueued, workers = 0, []
        for i, build in enumerate(rounds):
            workers.append(self.child(build, "work", 8, build, DB, wait=False))
            t0 = time.monotonic()
            for producer in ("ref", "new"):
                self.child(producer, "produce", jobs, f"{producer}-{i}")
                enqueued += jobs
            time.sleep(max(0.0, 4 - (time.monotonic() - t0)))
        for worker in workers:
            worker.wait(timeout=120)
        # The last worker drains what is left.
        self.child("ref", "work", 6, "ref", DB)
        ran = [r.decode().split() for r in self.admin.command("LRANGE", "bench:fleet:ran", 0, -1)]
        ids = [r[0] for r in ran]
        twice = len(ids) - len(set(ids))
        by = {b: sum(1 for r in ran if r[1] == b) for b in ("ref", "new")}
        pending = self.admin.command("SCARD", "tarvon:jobs:status:pending") or 0
        print(f"  roll ref -> new -> ref, two workers at a time: {enqueued} jobs enqueued by both builds, {len(set(ids))} ran "
              f"({by['ref']} by the previous release, {by['new']} by this build), {twice} twice, "
              f"{pending} left pending")

    # ---- start ----
    def has_run_read(self, build, runs):
        proc = self.child(build, "has-run", "empty", wait=False)
        assert proc.stdout.readline().strip() == "ready"
        before = self.calls()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out = json.loads(proc.stdout.readline())
        used = self.calls() - before - 1  # less the INFO of `before`
        proc.wait()
        return used, out["found"]

    def start(self, runs, wide_runs, secs):
        print(f"start: a worker in a namespace that holds no run, beside ended runs of another")
        self.fresh()
        self.child("new", "seed", "busy", runs)
        for build in ("ref", "new"):
            used, found = self.has_run_read(build, runs)
            print(f"  {build:3s} has-a-run read beside {runs} runs: {used:6d} commands (found {found})")
        self.fresh()
        self.child("new", "seed", "busy", wide_runs)
        for build in ("ref", "new"):
            procs = [self.child(build, "start", "empty", secs, wait=False) for _ in range(30)]
            for p in procs:
                assert p.stdout.readline().strip() == "ready"
            before = self.calls()
            for p in procs:
                p.stdin.write("go\n")
                p.stdin.flush()
            for p in procs:
                p.wait(timeout=secs + 120)
            print(f"  {build:3s} 30 workers started at once beside {wide_runs} runs, first {secs:.0f} s: "
                  f"{self.calls() - before:8d} commands")

    def longest_wait(self, build, mode, *args):
        """Another client's longest PING (ms) while `build` runs `mode` (a child that says ready, then acts on go),
        and the child's answer."""
        pinger = subprocess.Popen([sys.executable, "-c", PINGER, BENCH, self.base, str(DB)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert pinger.stdout.readline().strip() == "ready"
        proc = self.child(build, mode, *args, wait=False)
        assert proc.stdout.readline().strip() == "ready"
        pinger.stdin.write("go\n")
        pinger.stdin.flush()
        time.sleep(0.1)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out = json.loads(proc.stdout.readline())
        proc.wait(timeout=600)
        pinger.stdin.write("stop\n")
        pinger.stdin.flush()
        longest = json.loads(pinger.stdout.readline())["longest"]
        pinger.wait()
        return longest * 1000, out

    # ---- page ----
    def page(self, runs, kb):
        print(f"page: a page of {runs} runs of {kb} KB params, another client's longest wait")
        self.fresh()
        self.child("new", "seed-page", runs, kb)
        for build in ("ref", "new"):
            longest, out = self.longest_wait(build, "page", runs)
            print(f"  {build:3s} listed {out['runs']} runs in {out['secs'] * 1000:7.1f} ms; "
                  f"PING meanwhile, longest {longest:6.1f} ms")

    # ---- hold ----
    def seed_copies(self, ns, state, first, count, older=False):
        template = self.admin.command("ZREVRANGE", "tarvon:wf:runs:all", 0, 0)[0].decode()
        for at in range(first, first + count, 2000):
            self.admin.command("EVAL", CLONE, 1, "tarvon:wf:run:" + template, ns, state, at,
                               min(2000, first + count - at), 1_000_000_000_000, "1" if older else "0")

    def hold(self, runs, sparse, secs, repeat):
        print(f"hold: beside {runs} ended runs of one namespace ({sparse} compensated runs of another), another "
              f"client's longest wait, ms ({repeat} of each per build)")
        self.fresh()
        self.child("new", "seed", "busy", 1)
        # The ended runs of the namespace: 60 % completed, 30 % failed, 10 % cancelled.
        shares = [("completed", runs * 6 // 10), ("failed", runs * 3 // 10)]
        shares.append(("cancelled", runs - sum(n for _, n in shares)))
        at = 0
        for state, n in shares:
            self.seed_copies("busy", state, at, n)
            at += n
        self.seed_copies("other", "compensated", at, sparse)
        at += sparse
        lease = "tarvon:keyspace:upkeep"
        steps = [("completed runs listed", "list-scoped", ("busy", "completed"), True),
                 ("compensated runs listed (only another ns's)", "list-scoped", ("busy", "compensated"), True),
                 (f"a worker's first {secs:.0f} s", "start", ("busy", secs), True),
                 ("an open that takes the upkeep lease", "open-scoped", ("busy",), False),
                 ("a scoped read after an older build's run", "list-scoped", ("busy", "completed"), True)]
        # The longest single command the server ran meanwhile (a script is one), from its slow log: the hold
        # itself, whatever the machine's other load adds to the PING client's wait.
        self.admin.command("CONFIG", "SET", "slowlog-log-slower-than", 1000)
        self.admin.command("CONFIG", "SET", "slowlog-max-len", 1024)
        try:
            for label, mode, args, leased in steps:
                got = {"ref": [], "new": []}
                held = {"ref": [], "new": []}
                for _ in range(repeat):
                    for build in ("ref", "new"):
                        if leased:
                            self.admin.command("SET", lease, "1", "PX", 600000)
                        else:
                            self.admin.command("DEL", lease)
                        if label.startswith("a scoped read after"):
                            # An older build's run, then one of this build's after it: the newest runs agree,
                            # the counts do not.
                            self.seed_copies("busy", "completed", at, 1, older=True)
                            self.seed_copies("busy", "completed", at + 1, 1)
                            at += 2
                        self.admin.command("SLOWLOG", "RESET")
                        longest, _ = self.longest_wait(build, mode, *args)
                        got[build].append(longest)
                        slow = self.admin.command("SLOWLOG", "GET", 1024) or []
                        held[build].append(max([e[2] for e in slow], default=0) / 1000)
                print(f"  {label:44s} PING " + "; ".join(
                    f"{build} {min(v):6.1f}-{max(v):6.1f}" for build, v in got.items()) + "  longest command "
                    + "; ".join(f"{build} {max(v):6.1f}" for build, v in held.items()), flush=True)
        finally:
            self.admin.command("CONFIG", "SET", "slowlog-log-slower-than", 10000)

    # ---- pg-wide ----
    def pg_wide(self, pg_url, pg_log, width, repeat):
        """The same wide run on PostgreSQL: the statements the server ran per node (log_statement = all, counted
        in the server's log `pg_log`), median of `repeat` pairs."""
        def psql(sql):
            subprocess.run(["psql", pg_url, "-X", "-q", "-c", sql], check=True, capture_output=True, text=True)
        print(f"pg-wide: root -> {width} steps -> join on PostgreSQL, {repeat} pairs")
        got = {"ref": [], "new": []}
        psql("ALTER SYSTEM SET log_statement = 'all'")
        psql("SELECT pg_reload_conf()")
        try:
            for i in range(repeat):
                for build in ("ref", "new"):
                    schema = f"bench_fleet_{build}_{os.getpid()}_{i}"
                    argv = [self.builds[build], "-c", CHILD, BENCH, "pg-wide", pg_url, str(width), schema]
                    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
                    assert proc.stdout.readline().strip() == "ready"
                    time.sleep(0.5)
                    start = os.path.getsize(pg_log)
                    proc.stdin.write("go\n")
                    proc.stdin.flush()
                    out = json.loads(proc.stdout.readline())
                    proc.wait()
                    time.sleep(0.5)
                    with open(pg_log, "rb") as log:
                        log.seek(start)
                        text = log.read().decode(errors="replace")
                    statements = sum(1 for line in text.splitlines()
                                     if "LOG:  execute" in line or "LOG:  statement:" in line)
                    psql(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
                    per = statements / (width + 2)
                    got[build].append(per)
                    print(f"  {build:3s} {per:.2f} statements a node; ended {out['lag_ms']} ms after its last step; "
                          f"run {out['secs']:.3f} s", flush=True)
        finally:
            psql("ALTER SYSTEM RESET log_statement")
            psql("SELECT pg_reload_conf()")
        for build in ("ref", "new"):
            print(f"  {build:3s} median {statistics.median(got[build]):.2f} statements a node")

    # ---- wide ----
    def wide_one(self, build, width, mode="wide"):
        self.fresh()
        proc = self.child(build, mode, width, wait=False)
        assert proc.stdout.readline().strip() == "ready"
        before = self.admin.commandstats()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out = json.loads(proc.stdout.readline())
        proc.wait()
        after = self.admin.commandstats()
        delta = {k: v - before.get(k, 0) for k, v in after.items() if v - before.get(k, 0) > 0}
        out["per_node"] = {k: v / (width + 2) for k, v in delta.items()}
        return out

    def wide(self, width, repeat, mode="wide"):
        if mode == "wide":
            print(f"wide: root -> {width} steps -> join, {repeat} pairs")
        else:
            print(f"chain: {width} steps one after another, {repeat} pairs")
        nodes = width + 2 if mode == "wide" else width
        got = {"ref": [], "new": []}
        for _ in range(repeat):
            for build in ("ref", "new"):
                out = self.wide_one(build, width, mode)
                out["per_node"] = {k: v * (width + 2) / nodes for k, v in out["per_node"].items()}
                assert out["state"] == "completed", out
                got[build].append(out)
                print(f"  {build:3s} ended {out['lag_ms']:5d} ms after its last step; run {out['secs']:.3f} s; "
                      f"{sum(out['per_node'].values()):.2f} commands a node", flush=True)
        for build in ("ref", "new"):
            runs = got[build]
            per = {}
            for r in runs:
                for k, v in r["per_node"].items():
                    per.setdefault(k, []).append(v)
            total = statistics.median(sum(r["per_node"].values()) for r in runs)
            top = sorted(((statistics.median(v), k) for k, v in per.items()), reverse=True)[:16]
            print(f"  {build:3s} median: end lag {statistics.median(r['lag_ms'] for r in runs)} ms, run "
                  f"{statistics.median(r['secs'] for r in runs):.3f} s, {total:.2f} commands a node ("
                  + ", ".join(f"{k} {v:.2f}" for v, k in top) + ")")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--redis-url")
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--ref-python", required=True)
    ap.add_argument("--parts", default="roll,start,page,wide,chain,hold")
    ap.add_argument("--roll-jobs", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5000)
    ap.add_argument("--wide-runs", type=int, default=10000)
    ap.add_argument("--start-secs", type=float, default=15)
    ap.add_argument("--page-runs", type=int, default=500)
    ap.add_argument("--page-kb", type=int, default=100)
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--chain", type=int, default=50)
    ap.add_argument("--hold-runs", type=int, default=200000)
    ap.add_argument("--hold-sparse", type=int, default=20000)
    ap.add_argument("--hold-secs", type=float, default=5)
    ap.add_argument("--pg-url", help="for --parts pg-wide: a PostgreSQL server the bench may set log_statement on")
    ap.add_argument("--pg-log", help="for --parts pg-wide: that server's log file")
    a = ap.parse_args()
    parts = a.parts.split(",")
    with server_url(a.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as base:
        b = Bench(base, {"new": a.python, "ref": a.ref_python})
        if "roll" in parts:
            b.roll(a.roll_jobs)
        if "start" in parts:
            b.start(a.runs, a.wide_runs, a.start_secs)
        if "page" in parts:
            b.page(a.page_runs, a.page_kb)
        if "wide" in parts:
            b.wide(a.width, a.repeat)
        if "chain" in parts:
            b.wide(a.chain, a.repeat, "chain")
        if "hold" in parts:
            b.hold(a.hold_runs, a.hold_sparse, a.hold_secs, a.repeat)
        if "pg-wide" in parts:
            b.pg_wide(a.pg_url, a.pg_log, a.width, a.repeat)
        flush(base, DB)


if __name__ == "__main__":
    main()
