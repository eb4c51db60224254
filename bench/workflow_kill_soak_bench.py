"""Workflow kill soak: how long a workflow run stays "running" with every step ended, while the workers that run its
steps are killed (SIGKILL) at random every 1-12 s and started again, at the workers' default settings (the
reconciliation interval of 60 s among them: no worker lives long enough to make a timed pass, so only the start
passes of the workers started again settle a node whose report was lost with its worker).

For each store given, this process keeps submitting workflow runs through the public API (Queue.submit_workflow),
of these shapes (--shapes) taken in turn at random:
  chain    a -> b -> c;
  fan      a -> b0..b3 -> d (a fan-out and fan-in of the graph itself);
  cancel   a chain a -> b -> c whose run this process cancels (cancel_workflow_run) 0-0.5 s after its submission;
  fail     a chain a -> b -> c whose b raises, with no retry (the run ends "failed", c skipped and its job
           cancelled: a failure's report skips the nodes after it, and a kill may fall inside it);
each step sleeping 0 to --step-ms ms (drawn here, carried in its payload), at most --rate runs a second while fewer
than --in-flight runs are open (a run the watcher finds stranded does not count: the submissions go on beside it).
--workers worker processes (run_worker, the interpreter --python, default settings) run them; each is SIGKILLed
after 1-12 s (uniform) and started again at once, under its own id or a new one, each half the time. Their output,
and each start and kill with its time (Unix ms), go to workers-STORE.log in --log-dir.

The watcher (a thread of this process, its own connection) reads every open run each --sample seconds
(get_workflow_run_detail, then get_job of each node's job): a run that is "running" while every step job has ended
(complete, dead or cancelled, or gone) is stranded from the first sample that finds it so until the first that does
not (the time is at most one sample long too long). It prints a line a minute, one line for each run as soon as it
has been stranded for 30 s (its nodes, their status and their job's), and at the end, per store:
  stranded  the longest time a run stayed stranded, the runs stranded at all, over 5 s and over 30 s, and the runs
            still stranded at the end ("stayed", their longest time so far);
  node      the longest time a running run's node stayed open after its job had ended (every such node, not only
            those of a stranded run: a step whose report was lost holds the steps after it back just as long);
  runs      submitted, completed, failed, cancelled, still open at the end; kills made.
The reference is the same bench with --python (and this process) an older build, in the same window: the bench
measures the workers' build, and this process and the workers should be the same build (an older worker beside a
newer submitter is a roll, and a newer build's schema may not be an older worker's).

Stores (--store, repeatable; they soak at the same time, each with its own workers):
  sqlite | sqlite:PATH   a SQLite file (a new one in a temporary folder, or PATH, which must not exist);
  postgres://...         a new schema, dropped at the end;
  redis://host:port/N    database N, which must be empty (flushed at the end).

Usage:
    python3 bench/workflow_kill_soak_bench.py --store sqlite [--store postgres://...] [--store redis://.../3]
        [--minutes 20] [--python .venv/bin/python] [--seed 1] [--workers 3] [--slots 4] [--rate 4]
        [--in-flight 24] [--step-ms 60] [--shapes chain,fan,cancel,fail] [--sample 1] [--log-dir DIR]
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import cloudpickle

from tarvon import PyWorkflowBuilder, Queue

TASK = "soak.step"
FAIL_TASK = "soak.fail"
ENDED_JOB = ("complete", "dead", "cancelled")
OPEN_NODE = ("pending", "running", "waiting_approval")
ENDED_RUN = ("completed", "failed", "cancelled")
STRANDED_REPORT_S = 30.0

# A worker process: Queue options, worker id and slots as JSON in argv[1]. Default settings otherwise.
WORKER = r"""
import json, sys, time
from tarvon import Queue
cfg = json.loads(sys.argv[1])
q = Queue(workers=cfg["slots"], **cfg["options"])

@q.task(name="soak.step")
def step(ms):
    time.sleep(ms / 1000.0)

@q.task(name="soak.fail")
def fail(ms):
    time.sleep(ms / 1000.0)
    raise RuntimeError("the soak's failing step")

q.run_worker(worker_id=cfg["worker_id"])
"""


def shapes():
    """name -> (dag, step settings, step names) of each shape."""
    out = {}
    chain = PyWorkflowBuilder()
    chain.add_step("a", TASK)
    chain.add_step("b", TASK, after=["a"])
    chain.add_step("c", TASK, after=["b"])
    out["chain"] = chain.serialize() + (["a", "b", "c"],)
    fan = PyWorkflowBuilder()
    fan.add_step("a", TASK)
    middle = [f"b{i}" for i in range(4)]
    for name in middle:
        fan.add_step(name, TASK, after=["a"])
    fan.add_step("d", TASK, after=middle)
    out["fan"] = fan.serialize() + (["a"] + middle + ["d"],)
    out["cancel"] = out["chain"]
    failing = PyWorkflowBuilder()
    failing.add_step("a", TASK)
    failing.add_step("b", FAIL_TASK, after=["a"], max_retries=0)
    failing.add_step("c", TASK, after=["b"])
    out["fail"] = failing.serialize() + (["a", "b", "c"],)
    return out


def store_kind(store):
    return "sqlite" if store.startswith("sqlite") else store.split(":", 1)[0].replace("postgresql", "postgres")


def store_options(store, tmp, index):
    """(label, Queue options, cleanup) for a --store value."""
    if store == "sqlite" or store.startswith("sqlite:"):
        path = store[len("sqlite:"):] or os.path.join(tmp, f"soak-{index}.db")
        if os.path.exists(path):
            sys.exit(f"{path} exists; the soak needs a new SQLite file")
        return "sqlite", {"db_path": path}, lambda: None
    if store.startswith(("postgres://", "postgresql://")):
        schema = f"soak_{uuid.uuid4().hex[:10]}"

        def drop():
            subprocess.run(["psql", store, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           capture_output=True, text=True)

        return "postgres", {"backend": "postgres", "db_url": store, "schema": schema}, drop
    if store.startswith("redis://"):
        size = subprocess.run(["redis-cli", "-u", store, "DBSIZE"], capture_output=True, text=True, check=True)
        if size.stdout.strip() != "0":
            sys.exit(f"{store} is not empty; the soak needs an empty Redis database")

        def flush():
            subprocess.run(["redis-cli", "-u", store, "FLUSHDB"], capture_output=True, text=True)

        return "redis", {"backend": "redis", "db_url": store}, flush
    sys.exit(f"--store {store}: sqlite, sqlite:PATH, a postgres:// URL or a redis:// URL")


class Workers:
    """--workers worker processes, each killed after 1-12 s and started again, under its id or a new one."""

    def __init__(self, args, label, options, rng, log_dir, stop):
        self.args, self.label, self.options, self.stop = args, label, options, stop
        self.rng = random.Random(rng.random())
        self.log = open(os.path.join(log_dir, f"workers-{label}.log"), "ab")
        self.kills = 0
        self.same_id = 0
        self.procs = {}
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._cycle, args=(i,), daemon=True) for i in range(args.workers)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def _spawn(self, worker_id):
        cfg = {"options": self.options, "worker_id": worker_id, "slots": self.args.slots}
        with self.lock:
            self.log.write(f"[soak] {time.time() * 1000:.0f} starting worker {worker_id}\n".encode())
            self.log.flush()
        return subprocess.Popen([self.args.python, "-c", WORKER, json.dumps(cfg)], stdout=self.log,
                                stderr=self.log, cwd=self.args.work_dir, start_new_session=True)

    def _cycle(self, index):
        with self.lock:
            rng = random.Random(self.rng.random())
        worker_id = f"soak-{self.label}-{index}-{uuid.uuid4().hex[:6]}"
        while not self.stop.is_set():
            proc = self._spawn(worker_id)
            with self.lock:
                self.procs[index] = proc
            if self.stop.wait(rng.uniform(1.0, 12.0)):
                break
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            with self.lock:
                self.kills += 1
                # The kills' times beside the workers' lines, to read a stranded run against.
                self.log.write(f"[soak] {time.time() * 1000:.0f} killed worker {worker_id} pid {proc.pid}\n".encode())
                self.log.flush()
            if rng.random() < 0.5:
                with self.lock:
                    self.same_id += 1
            else:
                worker_id = f"soak-{self.label}-{index}-{uuid.uuid4().hex[:6]}"

    def end(self):
        for thread in self.threads:
            thread.join(15)
        with self.lock:
            procs = list(self.procs.values())
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if not self.log.closed:
            self.log.close()


class Soak:
    """One store's soak: the submissions, the workers and the watcher."""

    def __init__(self, args, store, tmp, index, rng):
        self.args = args
        kind, self.options, self.cleanup = store_options(store, tmp, index)
        kinds = [store_kind(other) for other in args.store]
        self.label = kind if kinds.count(kind) == 1 else f"{kind}{index}"
        self.rng = random.Random(rng.random())
        self.stop = threading.Event()
        self.shapes = shapes()
        self.lock = threading.Lock()
        self.open = {}          # run id -> (shape, submitted at)
        self.stranded = {}      # run id -> first sample that found it stranded
        self.reported = set()
        self.episodes = []      # (seconds, run id, shape)
        self.node_open = {}     # (run id, node) -> first sample that found its job ended and the node open
        self.node_longest = (0.0, None)
        self.counts = dict.fromkeys(("submitted", "completed", "failed", "cancelled", "cancels"), 0)
        self.submit_errors = 0
        self.q_submit = Queue(**self.options)
        self.q_watch = Queue(**self.options)
        self.workers = Workers(args, self.label, self.options, self.rng, args.log_dir, self.stop)

    def say(self, text):
        print(f"{self.label:8s} {text}", flush=True)

    def submit_loop(self, end):
        due_cancels = []
        gap = 1.0 / self.args.rate
        nxt = time.monotonic()
        while time.monotonic() < end:
            now = time.monotonic()
            for at, run_id in [c for c in due_cancels if c[0] <= now]:
                due_cancels.remove((at, run_id))
                try:
                    self.q_submit.cancel_workflow_run(run_id)
                    self.counts["cancels"] += 1
                except Exception as exc:
                    self.say(f"cancel of {run_id} failed: {type(exc).__name__}: {exc}")
            with self.lock:
                busy = len(self.open) - len(self.stranded)
            if now < nxt or busy >= self.args.in_flight:
                time.sleep(0.02)
                continue
            nxt = max(nxt + gap, now - 1.0)
            shape = self.rng.choice(self.args.shapes)
            dag, settings, names = self.shapes[shape]
            payloads = {n: cloudpickle.dumps(((self.rng.uniform(0, self.args.step_ms),), {})) for n in names}
            try:
                handle = self.q_submit.submit_workflow(f"soak-{shape}", 1, dag, settings, payloads)
            except Exception as exc:
                self.submit_errors += 1
                if self.submit_errors <= 5:
                    self.say(f"submission failed: {type(exc).__name__}: {exc}")
                time.sleep(0.2)
                continue
            with self.lock:
                self.open[handle.run_id] = (shape, time.monotonic())
                self.counts["submitted"] += 1
            if shape == "cancel":
                due_cancels.append((time.monotonic() + self.rng.uniform(0.0, 0.5), handle.run_id))

    def sample(self):
        """One look at every open run."""
        now = time.monotonic()
        with self.lock:
            runs = list(self.open.items())
        for run_id, (shape, _at) in runs:
            try:
                run, nodes = self.q_watch.get_workflow_run_detail(run_id)
            except Exception as exc:
                self.say(f"read of run {run_id} failed: {type(exc).__name__}: {exc}")
                continue
            jobs = {}
            all_ended = run.state == "running"
            for node in sorted(nodes, key=lambda n: n.status not in OPEN_NODE):
                if node.job_id is None:
                    all_ended = False
                    continue
                if node.status not in OPEN_NODE and not all_ended:
                    continue
                job = self.q_watch.get_job(node.job_id)
                jobs[node.node_name] = job.status if job is not None else "gone"
                ended = jobs[node.node_name] in ENDED_JOB + ("gone",)
                if not ended:
                    all_ended = False
                if run.state == "running" and node.status in OPEN_NODE:
                    key = (run_id, node.node_name)
                    if ended:
                        self.node_open.setdefault(key, now)
                    elif key in self.node_open:
                        self._node_closed(key, now)
            for key in [k for k in self.node_open if k[0] == run_id and
                        (run.state != "running" or
                         not any(n.node_name == k[1] and n.status in OPEN_NODE for n in nodes))]:
                self._node_closed(key, now)
            if run.state in ENDED_RUN:
                with self.lock:
                    del self.open[run_id]
                    self.counts[run.state] += 1
            first = self.stranded.get(run_id)
            if all_ended and first is None:
                with self.lock:
                    self.stranded[run_id] = now
            elif all_ended and now - first >= STRANDED_REPORT_S and run_id not in self.reported:
                self.reported.add(run_id)
                self.say(f"run {run_id} ({shape}) stranded for {now - first:.0f} s: " +
                         ", ".join(f"{n.node_name} {n.status} job {n.job_id} {jobs.get(n.node_name, '-')}"
                                   for n in sorted(nodes, key=lambda n: n.node_name)))
            elif not all_ended and first is not None:
                with self.lock:
                    del self.stranded[run_id]
                self.episodes.append((now - first, run_id, shape))

    def _node_closed(self, key, now):
        took = now - self.node_open.pop(key)
        if took > self.node_longest[0]:
            self.node_longest = (took, key)

    def watch_loop(self, end):
        started = time.monotonic()
        next_line = started + 60
        while time.monotonic() < end:
            at = time.monotonic()
            self.sample()
            if time.monotonic() >= next_line:
                next_line += 60
                self.say(f"t={time.monotonic() - started:5.0f}s {self.figures(time.monotonic())}")
            time.sleep(max(0.0, at + self.args.sample - time.monotonic()))

    def figures(self, now):
        longest = max([e[0] for e in self.episodes] + [now - t for t in self.stranded.values()], default=0.0)
        c = self.counts
        return (f"submitted {c['submitted']} completed {c['completed']} failed {c['failed']} cancelled "
                f"{c['cancelled']} open {len(self.open)} stranded now {len(self.stranded)} longest stranded "
                f"{longest:.1f} s kills {self.workers.kills}")

    def run(self, end):
        self.workers.start()
        submitter = threading.Thread(target=self.submit_loop, args=(end,), daemon=True)
        submitter.start()
        try:
            self.watch_loop(end)
        finally:
            self.stop.set()
            submitter.join(30)
            self.workers.end()

    def summary(self):
        now = time.monotonic()
        self.sample()
        stayed = sorted(((now - t, run_id) for run_id, t in self.stranded.items()), reverse=True)
        times = [e[0] for e in self.episodes] + [s for s, _ in stayed]
        longest = max(self.episodes + [(s, r, self.open.get(r, ("?",))[0]) for s, r in stayed], default=None)
        c = self.counts
        self.say(f"stranded: longest {longest[0]:.1f} s (run {longest[1]}, {longest[2]})" if longest else
                 "stranded: none")
        self.say(f"stranded: {len(times)} runs, over 5 s {sum(t > 5 for t in times)}, over 30 s "
                 f"{sum(t > 30 for t in times)}; stayed stranded at the end {len(stayed)}" +
                 (f" (longest {stayed[0][0]:.1f} s)" if stayed else "") +
                 f"; within 30 s: {'yes' if not times or max(times) <= 30 else 'NO'}")
        for key, first in self.node_open.items():
            if now - first > self.node_longest[0]:
                self.node_longest = (now - first, key)
        took, key = self.node_longest
        self.say(f"node: longest open after its job ended {took:.1f} s" +
                 (f" (run {key[0]} node {key[1]})" if key else ""))
        self.say(f"runs: submitted {c['submitted']}, completed {c['completed']}, failed {c['failed']}, cancelled "
                 f"{c['cancelled']} ({c['cancels']} cancels made), open at the end {len(self.open)}; kills "
                 f"{self.workers.kills} ({self.workers.same_id} restarted under the same id); "
                 f"submission errors {self.submit_errors}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", action="append", required=True,
                        help="sqlite, sqlite:PATH, postgres://... or redis://host:port/N (repeatable)")
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--python", default=sys.executable, help="the interpreter of the workers")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--slots", type=int, default=4, help="jobs a worker runs at once")
    parser.add_argument("--rate", type=float, default=4, help="runs submitted a second at most")
    parser.add_argument("--in-flight", type=int, default=24, help="open runs at most (stranded ones left out)")
    parser.add_argument("--step-ms", type=float, default=60, help="a step sleeps 0 to this many ms")
    parser.add_argument("--shapes", default="chain,fan,cancel,fail",
                        help="the run shapes to submit, comma-separated: chain, fan, cancel, fail")
    parser.add_argument("--sample", type=float, default=1.0, help="seconds between the watcher's looks")
    parser.add_argument("--log-dir", help="where the workers' output goes (default: a temporary folder)")
    args = parser.parse_args()
    args.shapes = args.shapes.split(",")
    unknown = set(args.shapes) - set(shapes())
    if unknown:
        sys.exit(f"--shapes: no shape {', '.join(sorted(unknown))}")
    import tarvon

    print(f"workflow kill soak: {', '.join(args.store)}; {args.minutes:g} min; workers {args.python} x "
          f"{args.workers} ({args.slots} slots), killed every 1-12 s; bench process {sys.executable} "
          f"({os.path.dirname(tarvon.__file__)}); shapes {','.join(args.shapes)}; seed {args.seed}", flush=True)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="tarvon-kill-soak-") as tmp:
        args.work_dir = tmp
        args.log_dir = args.log_dir or tmp
        os.makedirs(args.log_dir, exist_ok=True)
        soaks = [Soak(args, store, tmp, i, rng) for i, store in enumerate(args.store)]
        end = time.monotonic() + args.minutes * 60
        threads = [threading.Thread(target=s.run, args=(end,), daemon=True) for s in soaks]
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for soak in soaks:
                soak.summary()
        finally:
            for soak in soaks:
                soak.stop.set()
                soak.workers.end()
                soak.cleanup()


if __name__ == "__main__":
    main()
