"""Workflow cancel benchmark: the time `cancel_workflow_run` takes on a submitted chain of --nodes steps (a -> b ->
... , every step's job pending and depending on the one before), no worker running, on each store side by side.
With --shape wide the run is --nodes independent steps instead (every job cancelled by request, none by a cascade).
--payload-bytes gives every step a payload of that many bytes (a large run: 200 x 256 KiB, 150 x 1 MiB).

Prints one line per store and repetition: the seconds of the submission (the reference: the same nodes and jobs
written in one run on the same store) and of the cancellation, their ratio, the cancellation's ratio to SQLite's of
the same repetition, the caller's peak memory above its start during the submission and above the cancellation's start
during the cancellation (each store measured in a process of its own), and on Redis another client's worst PING while the cancellation ran.
After the cancellation it checks that the run is cancelled and every node skipped.

On Redis (--redis-url) the database must be empty; it is flushed before each repetition.

Usage:
    python3 bench/workflow_cancel_bench.py [--nodes 5000] [--repeat 1] [--shape chain|wide] [--payload-bytes 0]
                                           [--pg-url postgres://...] [--redis-url redis://host:port/db]
                                           [--stores sqlite,postgres,redis]
"""

import argparse
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import urlparse

import cloudpickle

from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder

PAYLOAD = cloudpickle.dumps(((), {}))


def graph(nodes, shape="chain", payload_bytes=0):
    b = PyWorkflowBuilder()
    names = [f"s{i}" for i in range(nodes)]
    b.add_step(names[0], "bench.noop")
    for before, name in zip(names, names[1:]):
        b.add_step(name, "bench.noop", after=[before] if shape == "chain" else [])
    dag, meta = b.serialize()
    payload = cloudpickle.dumps(((os.urandom(payload_bytes),), {})) if payload_bytes else PAYLOAD
    return dag, meta, {name: payload for name in names}


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Starts the process's peak resident size (VmHWM) again from its present size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def pinger(url, stop, worst):
    """Another client of the Redis server: PING after PING until `stop`, the slowest round trip in `worst`."""
    u = urlparse(url)
    sock = socket.create_connection((u.hostname or "127.0.0.1", u.port or 6379))
    slowest = 0.0
    while not stop.is_set():
        start = time.perf_counter()
        sock.sendall(b"PING\r\n")
        got = b""
        while not got.endswith(b"\r\n"):
            got += sock.recv(64)
        slowest = max(slowest, time.perf_counter() - start)
        time.sleep(0.002)
    worst.value = slowest
    sock.close()


def measure(store, dag, meta, payloads, out):
    """Runs in a process of its own: (submit s, cancel s, submit peak KiB, cancel peak KiB, worst PING s) in `out`."""
    q = Queue(**store)

    @q.task(name="bench.noop")
    def noop():
        pass

    start_kib = status_kib("VmRSS")
    reset_peak()
    start = time.perf_counter()
    run_id = q.engine.submit_workflow("bench-cancel", 1, dag, meta, payloads).run_id
    submitted = time.perf_counter() - start
    submit_peak = status_kib("VmHWM") - start_kib
    stop, worst, ping = None, None, None
    if store.get("backend") == "redis":
        ctx = multiprocessing.get_context("spawn")
        stop, worst = ctx.Event(), ctx.Value("d", 0.0)
        ping = ctx.Process(target=pinger, args=(store["db_url"], stop, worst))
        ping.start()
    cancel_start_kib = status_kib("VmRSS")
    reset_peak()
    start = time.perf_counter()
    q.cancel_workflow_run(run_id)
    cancelled = time.perf_counter() - start
    cancel_peak = status_kib("VmHWM") - cancel_start_kib
    if ping is not None:
        stop.set()
        ping.join()
    run, nodes = q.engine.get_workflow_run_detail(run_id)
    assert run.state == "cancelled", f"the run is {run.state}"
    left = [n.node_name for n in nodes if n.status != "skipped"]
    assert len(nodes) == len(payloads) and not left, f"{len(left)} nodes not skipped"
    out.put((submitted, cancelled, submit_peak, cancel_peak, worst.value if worst is not None else None))


def measured(store, dag, meta, payloads):
    """measure() in a forked process, so that each store's peak memory is its own."""
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    proc = ctx.Process(target=measure, args=(store, dag, meta, payloads, out))
    proc.start()
    got = out.get()
    proc.join()
    if proc.exitcode != 0:
        sys.exit(f"the measurement ended with {proc.exitcode}")
    return got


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
    parser.add_argument("--payload-bytes", type=int, default=0)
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
    dag, meta, payloads = graph(args.nodes, args.shape, args.payload_bytes)
    payload_mib = sum(len(p) for p in payloads.values()) / 2**20
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.repeat):
            sqlite_cancel = None
            for name in wanted:
                if name not in stores:
                    continue
                submitted, cancelled, submit_peak, cancel_peak, ping = measured(fresh(name, stores[name], tmp), dag,
                                                                                  meta, payloads)
                if name == "sqlite":
                    sqlite_cancel = cancelled
                versus = f"   x sqlite {cancelled / sqlite_cancel:5.2f}" if sqlite_cancel else ""
                worst = f"   worst PING {ping * 1000:7.1f} ms" if ping is not None else ""
                print(f"{name:8s} {args.shape} of {args.nodes} ({payload_mib:.0f} MiB of payloads)   "
                      f"submit {submitted:7.2f} s   cancel {cancelled:7.2f} s   "
                      f"cancel / submit {cancelled / submitted:5.2f}{versus}   "
                      f"peak above start: submit {submit_peak / 1024:7.1f} MiB, cancel {cancel_peak / 1024:7.1f} MiB"
                      f"{worst}", flush=True)
        if "redis" in stores:
            subprocess.run(["redis-cli", "-u", stores["redis"]["db_url"], "FLUSHDB"], capture_output=True, check=True)


if __name__ == "__main__":
    main()
