"""Workflow run benchmark: three-step chains run to their end by `run_worker` in one worker process, whose
workflow tracker reports every node job's outcome and ends each run.

Prints, beside a reference measured in the same run on the same store:
  plain chains   the reference: jobs/s of --runs chains of three no-op jobs linked with `depends_on`, from the
                 start of the worker until the last job has completed;
  workflow runs  node jobs/s of --runs submitted runs of a three-step chain (a -> b -> c, the same no-op task),
                 from the start of the worker until every run has ended (completed);
  ratio          workflow runs / plain chains.

On Redis (--redis-url, a database that must be empty) the workflow runs take the next database number, which must
be empty too.

Usage:
    python3 bench/workflow_run_bench.py [--runs 2000] [--workers 4] [--pg-url postgres://...]
                                        [--redis-url redis://host:port/db]
"""

import argparse
import subprocess
import sys
import tempfile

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--pg-url", default=None)
    parser.add_argument("--redis-url", default=None)
    args = parser.parse_args()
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
            plain = plain_chains(plain_store, args.runs, args.workers)
            wf = workflow_runs(wf_store, args.runs, args.workers)
            print(f"{name:8s} plain chains {plain:9.0f} jobs/s   workflow runs {wf:9.0f} node jobs/s   "
                  f"ratio {wf / plain:.2f}")


if __name__ == "__main__":
    main()
