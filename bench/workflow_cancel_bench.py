"""Workflow cancel benchmark: the time `cancel_workflow_run` takes on a submitted chain of --nodes steps (a -> b ->
... , every step's job pending and depending on the one before), no worker running, on each store side by side.
With --shape wide the run is --nodes independent steps instead (every job cancelled by request, none by a cascade).

Prints one line per store and repetition: the seconds of the submission (the reference: the same nodes and jobs
written in one run on the same store) and of the cancellation, their ratio, and the cancellation's ratio to SQLite's
of the same repetition. After the cancellation it checks that the run is cancelled and every node skipped.

On Redis (--redis-url) the database must be empty; it is flushed before each repetition.

Usage:
    python3 bench/workflow_cancel_bench.py [--nodes 5000] [--repeat 1] [--shape chain|wide]
                                           [--pg-url postgres://...] [--redis-url redis://host:port/db]
                                           [--stores sqlite,postgres,redis]
"""

import argparse
import subprocess
import sys
import tempfile
import time
import uuid

import cloudpickle

from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder

PAYLOAD = cloudpickle.dumps(((), {}))


def graph(nodes, shape="chain"):
    b = PyWorkflowBuilder()
    names = [f"s{i}" for i in range(nodes)]
    b.add_step(names[0], "bench.noop")
    for before, name in zip(names, names[1:]):
        b.add_step(name, "bench.noop", after=[before] if shape == "chain" else [])
    dag, meta = b.serialize()
    return dag, meta, {name: PAYLOAD for name in names}


def measure(store, dag, meta, payloads):
    """(submit seconds, cancel seconds) of one chain on a fresh store."""
    q = Queue(**store)

    @q.task(name="bench.noop")
    def noop():
        pass

    start = time.perf_counter()
    run_id = q.engine.submit_workflow("bench-cancel", 1, dag, meta, payloads).run_id
    submitted = time.perf_counter() - start
    start = time.perf_counter()
    q.cancel_workflow_run(run_id)
    cancelled = time.perf_counter() - start
    run, nodes = q.engine.get_workflow_run_detail(run_id)
    assert run.state == "cancelled", f"the run is {run.state}"
    left = [n.node_name for n in nodes if n.status != "skipped"]
    assert len(nodes) == len(payloads) and not left, f"{len(left)} nodes not skipped"
    return submitted, cancelled


def fresh(name, store, tmp):
    """The store, emptied: a new SQLite file, a new PostgreSQL schema, a flushed Redis database."""
    if name == "sqlite":
        return {"db_path": f"{tmp}/{uuid.uuid4().hex}.db"}
    if name == "postgres":
        return dict(store, schema=f"bench_{uuid.uuid4().hex[:12]}")
    subprocess.run(["redis-cli", "-u", store["db_url"], "FLUSHDB"], capture_output=True, check=True)
    return store


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--shape", choices=["chain", "wide"], default="chain")
    parser.add_argument("--pg-url", default=None)
    parser.add_argument("--redis-url", default=None)
    parser.add_argument("--stores", default="sqlite,postgres,redis")
    args = parser.parse_args()
    wanted = args.stores.split(",")
    stores = {"sqlite": {}}
    if args.pg_url:
        stores["postgres"] = {"backend": "postgres", "db_url": args.pg_url}
    if args.redis_url:
        keys = subprocess.run(["redis-cli", "-u", args.redis_url, "DBSIZE"], capture_output=True, text=True,
                              check=True)
        if keys.stdout.strip() != "0":
            sys.exit(f"{args.redis_url} is not empty; the bench needs an empty Redis database")
        stores["redis"] = {"backend": "redis", "db_url": args.redis_url}
    dag, meta, payloads = graph(args.nodes, args.shape)
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.repeat):
            sqlite_cancel = None
            for name in wanted:
                if name not in stores:
                    continue
                submitted, cancelled = measure(fresh(name, stores[name], tmp), dag, meta, payloads)
                if name == "sqlite":
                    sqlite_cancel = cancelled
                versus = f"   x sqlite {cancelled / sqlite_cancel:5.2f}" if sqlite_cancel else ""
                print(f"{name:8s} {args.shape} of {args.nodes}   submit {submitted:7.2f} s   cancel {cancelled:7.2f} s   "
                      f"cancel / submit {cancelled / submitted:5.2f}{versus}", flush=True)
        if "redis" in stores:
            subprocess.run(["redis-cli", "-u", stores["redis"]["db_url"], "FLUSHDB"], capture_output=True, check=True)


if __name__ == "__main__":
    main()
