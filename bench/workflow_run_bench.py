"""Workflow run benchmark: three-step chains run to their end by `run_worker` in one worker process, whose
workflow tracker reports every node job's outcome and ends each run.

Prints, beside a reference measured in the same run on the same store:
  plain chains   the reference: jobs/s of --runs chains of three no-op jobs linked with `depends_on`, from the
                 start of the worker until the last job has completed;
  workflow runs  node jobs/s of --runs submitted runs of a three-step chain (a -> b -> c, the same no-op task),
                 from the start of the worker until every run has ended (completed);
  ratio          workflow runs / plain chains.

With --fan-out N it measures one wide run instead, beside its reference in the same run:
  plain fan-out  the reference: seconds for N no-op jobs and one job depending on all of them, from the start of
                 the worker until that last job has completed;
  workflow run   seconds for one submitted run of N parallel steps and one step after them all, until the run
                 has ended (completed);
  ratio          workflow run / plain fan-out (time: lower is better).

--repeat R alternates plain and workflow R times (a fresh store each time) and prints each pair and the median of
the ratios, its lowest and highest.

On Redis (--redis-url, a database that must be empty) the workflow runs take the next database number, which must
be empty too.

Usage:
    python3 bench/workflow_run_bench.py [--runs 2000] [--workers 4] [--fan-out N] [--repeat R]
                                        [--pg-url postgres://...] [--redis-url redis://host:port/db]
                                        [--stores sqlite,postgres,redis]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import cloudpickle

from bench_worker_runs import run_until
from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder

PAYLOAD = cloudpickle.dumps(((), {}))


def open_queue(store, workers):
    q = Queue(workers=workers, **store)

    @q.task(name="bench.noop")
    def noop():
        pass

    return q


def plain_chains(store, runs, workers):
    q = open_queue(store, workers)
    last = []
    for _ in range(runs):
        a = q.engine.enqueue("bench.noop", PAYLOAD).id
        b = q.engine.enqueue("bench.noop", PAYLOAD, depends_on=[a]).id
        last.append(q.engine.enqueue("bench.noop", PAYLOAD, depends_on=[b]).id)

    # A chain has ended when its last job has completed; chains end in about the order they were enqueued.
    def done():
        while last and q.engine.get_job(last[-1]).status == "complete":
            last.pop()
        return not last

    last.reverse()

    return 3 * runs / run_until(q, done, poll_secs=0.01, drain_timeout_secs=30)


def workflow_runs(store, runs, workers):
    q = open_queue(store, workers)
    b = PyWorkflowBuilder()
    b.add_step("a", "bench.noop")
    b.add_step("b", "bench.noop", after=["a"])
    b.add_step("c", "bench.noop", after=["b"])
    dag, meta = b.serialize()
    for _ in range(runs):
        q.engine.submit_workflow("bench-chain", 1, dag, meta, {"a": PAYLOAD, "b": PAYLOAD, "c": PAYLOAD})

    def done():
        return not q.engine.list_workflow_runs(None, "running", 1, 0) and \
            not q.engine.list_workflow_runs(None, "pending", 1, 0)

    elapsed = run_until(q, done, poll_secs=0.01, drain_timeout_secs=30)
    failed = q.engine.list_workflow_runs(None, "failed", 1, 0)
    assert not failed, "a run failed"
    return 3 * runs / elapsed


def plain_fan_out(store, width, workers):
    q = open_queue(store, workers)
    ids = [j.id for j in q.engine.enqueue_batch(["bench.noop"] * width, [PAYLOAD] * width)]
    last = q.engine.enqueue("bench.noop", PAYLOAD, depends_on=ids).id
    return run_until(q, lambda: q.engine.get_job(last).status == "complete", poll_secs=0.01,
                     drain_timeout_secs=30)


def workflow_fan_out(store, width, workers):
    q = open_queue(store, workers)
    b = PyWorkflowBuilder()
    names = [f"n{i}" for i in range(width)]
    for name in names:
        b.add_step(name, "bench.noop")
    b.add_step("after", "bench.noop", after=names)
    dag, meta = b.serialize()
    payloads = {name: PAYLOAD for name in names + ["after"]}
    handle = q.engine.submit_workflow("bench-fan-out", 1, dag, meta, payloads)
    run_id = handle.run_id

    # A state listing, not the run's status: that reads every node of the run.
    def done():
        return not q.engine.list_workflow_runs(None, "running", 1, 0) and \
            not q.engine.list_workflow_runs(None, "pending", 1, 0)

    elapsed = run_until(q, done, poll_secs=0.01, drain_timeout_secs=30)
    state = q.engine.get_workflow_run_status(run_id).state
    assert state == "completed", f"the run ended {state}"
    return elapsed


def fresh(store, tmp):
    """The same store, emptied: a new SQLite file, a new PostgreSQL schema, a flushed Redis database."""
    if "db_path" in store:
        return {"db_path": f"{tmp}/{uuid.uuid4().hex}.db"}
    if store.get("backend") == "postgres":
        return dict(store, schema=f"bench_{uuid.uuid4().hex[:12]}")
    subprocess.run(["redis-cli", "-u", store["db_url"], "FLUSHDB"], capture_output=True, check=True)
    return store


def compare(name, plain_store, wf_store, args, tmp):
    ratios = []
    for _ in range(args.repeat):
        if args.fan_out:
            plain = plain_fan_out(fresh(plain_store, tmp), args.fan_out, args.workers)
            wf = workflow_fan_out(fresh(wf_store, tmp), args.fan_out, args.workers)
            ratios.append(wf / plain)
            print(f"{name:8s} plain fan-out {plain:8.2f} s   workflow run {wf:8.2f} s   ratio {wf / plain:.2f}",
                  flush=True)
        else:
            plain = plain_chains(fresh(plain_store, tmp), args.runs, args.workers)
            wf = workflow_runs(fresh(wf_store, tmp), args.runs, args.workers)
            ratios.append(wf / plain)
            print(f"{name:8s} plain chains {plain:9.0f} jobs/s   workflow runs {wf:9.0f} node jobs/s   "
                  f"ratio {wf / plain:.2f}", flush=True)
    if args.repeat > 1:
        print(f"{name:8s} median ratio {statistics.median(ratios):.2f} (lowest {min(ratios):.2f}, "
              f"highest {max(ratios):.2f}, {len(ratios)} pairs)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--pg-url", default=None)
    parser.add_argument("--redis-url", default=None)
    parser.add_argument("--fan-out", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--stores", default="sqlite,postgres,redis")
    args = parser.parse_args()
    wanted = set(args.stores.split(","))
    stores = []
    with tempfile.TemporaryDirectory() as tmp:
        stores.append(("sqlite", {"db_path": f"{tmp}/plain.db"}, {"db_path": f"{tmp}/wf.db"}))
        if args.pg_url:
            stores.append(("postgres", {"backend": "postgres", "db_url": args.pg_url, "schema": "bench_plain"},
                           {"backend": "postgres", "db_url": args.pg_url, "schema": "bench_wf"}))
        if args.redis_url:
            base, _, db = args.redis_url.rpartition("/")
            plain_url, wf_url = args.redis_url, f"{base}/{int(db) + 1}"
            for url in (plain_url, wf_url):
                keys = subprocess.run(["redis-cli", "-u", url, "DBSIZE"], capture_output=True, text=True, check=True)
                if keys.stdout.strip() != "0":
                    sys.exit(f"{url} is not empty; the bench needs two empty Redis databases")
            stores.append(("redis", {"backend": "redis", "db_url": plain_url}, {"backend": "redis", "db_url": wf_url}))
        for name, plain_store, wf_store in stores:
            if name in wanted:
                compare(name, plain_store, wf_store, args, tmp)


if __name__ == "__main__":
    main()
