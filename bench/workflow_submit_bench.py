"""Workflow submission throughput: runs of a three-step chain a -> b -> c submitted per second with
VeZadad.submit_workflow, beside the reference measured in the same run on the same store: the same three jobs
enqueued with their dependencies one VeZadad.enqueue call each (b depending on a, c on b).

Both sides write the same jobs (task, 64-byte payload, dependency rows); the submission writes its definition once,
then per run the run row, three node rows and the run's state on top. The two sides alternate in rounds so that
drift in the disk or server falls on both. Runs on a file-backed SQLite store, and on PostgreSQL when a URL is given
(--pg-url, or TARVON_TEST_PG_URL as scripts/test-services.sh exports it) in a schema of its own, dropped afterwards.

Usage:
    python3 bench/workflow_submit_bench.py [--runs 2000] [--rounds 4] [--pg-url URL]
"""

import argparse
import os
import subprocess
import tempfile
import time
import uuid

from tarvon._tarvon import PyWorkflowBuilder, VeZadad

PAYLOAD = b"x" * 64
STEPS = ("a", "b", "c")


def documents():
    b = PyWorkflowBuilder()
    prev = None
    for name in STEPS:
        b.add_step(name, "bench." + name, after=[prev] if prev else None)
        prev = name
    return b.serialize()


def submit_rate(q, runs, dag, meta, payloads):
    start = time.perf_counter()
    for _ in range(runs):
        q.submit_workflow("bench.chain", 1, dag, meta, payloads)
    return runs / (time.perf_counter() - start)


def reference_rate(q, runs):
    start = time.perf_counter()
    for _ in range(runs):
        a = q.enqueue("bench.a", PAYLOAD)
        b = q.enqueue("bench.b", PAYLOAD, depends_on=[a.id])
        q.enqueue("bench.c", PAYLOAD, depends_on=[b.id])
    return runs / (time.perf_counter() - start)


def measure(label, q, runs, rounds):
    dag, meta = documents()
    payloads = {n: PAYLOAD for n in STEPS}
    q.submit_workflow("bench.chain", 1, dag, meta, payloads)  # registers the definition outside the timing
    per_round = max(1, runs // rounds)
    submitted, reference = [], []
    for _ in range(rounds):
        reference.append(reference_rate(q, per_round))
        submitted.append(submit_rate(q, per_round, dag, meta, payloads))
    sub = sum(submitted) / len(submitted)
    ref = sum(reference) / len(reference)
    print(f"{label:10s} submit_workflow   {sub:9.0f} runs/s  (3-step chain, {per_round * rounds} runs)")
    print(f"{label:10s} 3 enqueue calls   {ref:9.0f} runs/s  (reference: the same jobs and dependencies)")
    print(f"{label:10s} ratio             {sub / ref:9.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--pg-url", default=os.environ.get("TARVON_TEST_PG_URL", ""))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        measure("sqlite", VeZadad(db_path=os.path.join(tmp, "bench.db")), args.runs, args.rounds)

    if args.pg_url:
        schema = "wfbench_" + uuid.uuid4().hex[:10]
        try:
            measure("postgres", VeZadad(backend="postgres", db_url=args.pg_url, schema=schema, pool_size=4),
                    args.runs, args.rounds)
        finally:
            subprocess.run(["psql", args.pg_url, "-X", "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           check=False, capture_output=True)
    else:
        print("postgres   skipped: no --pg-url and no TARVON_TEST_PG_URL")


if __name__ == "__main__":
    main()
