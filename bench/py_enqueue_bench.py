"""Enqueue throughput from Python: VeZadad.enqueue and VeZadad.enqueue_batch on a file-backed SQLite store.

The jobs have the shape the native benchmark (bench/enqueue_bench.cc) uses: task "bench.task", queue "bench",
a 64-byte payload, 3 retries, a 30 s timeout, one job per call or 100 per batch call. Given the path of the built
native benchmark (--native, or found in build/dev), it is run on the same figures and the cost of the binding
layer is printed beside it as the ratio of the two rates.

Usage:
    PYTHONPATH=build/site python3 bench/py_enqueue_bench.py [--single 2000] [--batch 20000] [--native PATH]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from tarvon._tarvon import VeZadad

BATCH = 100
PAYLOAD = b"x" * 64


def single_rate(q, jobs):
    start = time.perf_counter()
    for _ in range(jobs):
        q.enqueue("bench.task", PAYLOAD, queue="bench", max_retries=3, timeout=30)
    return jobs / (time.perf_counter() - start)


def batch_rate(q, jobs):
    names = ["bench.task"] * BATCH
    payloads = [PAYLOAD] * BATCH
    queues = ["bench"] * BATCH
    retries = [3] * BATCH
    timeouts = [30] * BATCH
    calls = max(1, jobs // BATCH)
    start = time.perf_counter()
    for _ in range(calls):
        q.enqueue_batch(names, payloads, queues=queues, max_retries_list=retries, timeouts=timeouts)
    return calls * BATCH / (time.perf_counter() - start)


def native_rates(path, single, batch):
    """(single, batch) jobs/s of the native benchmark, or None when it cannot be run."""
    out = subprocess.run([path, str(single), str(batch)], capture_output=True, text=True, check=True).stdout
    rates = {}
    for line in out.splitlines():
        m = re.match(r"^(single|batch)\s+enqueue\s+(\d+) jobs/s", line)
        if m:
            rates[m.group(1)] = float(m.group(2))
    if set(rates) != {"single", "batch"}:
        return None
    return rates["single"], rates["batch"]


def find_native(explicit):
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    candidate = os.path.join(here, "..", "build", "dev", "enqueue_bench")
    return candidate if os.access(candidate, os.X_OK) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--single", type=int, default=2000, help="jobs enqueued one per call")
    ap.add_argument("--batch", type=int, default=20000, help=f"jobs enqueued {BATCH} per call")
    ap.add_argument("--native", help="path of the built native enqueue_bench")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tarvon-py-enqueue-bench-")
    try:
        q = VeZadad(os.path.join(work, "bench.db"))
        print(f"SQLite file {work}/bench.db; single {args.single} jobs, batch {args.batch} jobs in calls of {BATCH}")
        single = single_rate(q, args.single)
        batch = batch_rate(q, args.batch)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    native_path = find_native(args.native)
    native = native_rates(native_path, args.single, args.batch) if native_path else None
    for label, py_rate, idx in [("single", single, 0), ("batch", batch, 1)]:
        line = f"{label:<8} python enqueue {py_rate:10.0f} jobs/s"
        if native:
            line += f"   native enqueue {native[idx]:10.0f} jobs/s   binding cost x{native[idx] / py_rate:.2f}"
        print(line)
    if not native:
        print("(build bench/enqueue_bench.cc, e.g. build/dev/enqueue_bench, or pass --native to compare)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
