"""Reap-under-backlog benchmark: how soon a worker busy with a steady backlog of no-op jobs hands back the running
jobs of another worker that was killed with SIGKILL, on one store (sqlite, postgres or redis).

Two worker processes run with production settings (a heartbeat every 5 s, the 30 s liveness window, a reap every
100 maintenance ticks): a doomed worker that serves only the queue "hangs" and runs --hangs jobs that never end, and
a busy worker that serves only "default", with --workers task threads (64 by default: so many that no-op jobs never
fill its in-flight cap, and every claim round finds work while the backlog lasts). The doomed worker is killed once
the busy one is at work; the jobs count as handed back when none of them is running any more (they are pending
again, for their retry).

Prints, beside a reference measured in the same run on the same store:
  reference  the same kill while the busy worker has nothing to do: seconds from the kill until the jobs are handed
             back (the liveness window, less the time since the doomed worker's last heartbeat, plus where the
             survivor's reap period stood);
  backlog    the same with --backlog no-op jobs pending when the busy worker starts: seconds from the kill until the
             jobs are handed back, how many of the backlog jobs were still pending then, and, unless --no-drain,
             when the backlog was worked off and the busy worker's jobs/s over it.

With --kill-first the order is that of a restart after a crash: the doomed worker is killed first, then the
backlog is enqueued, then the busy worker starts (a new process, whose judge has seen nothing yet); the reference
is the same with no backlog. The figure is again the seconds from the kill until the jobs are handed back.

Each run works on a store of its own: a SQLite file in a temporary folder, a PostgreSQL schema dropped at the end
(with psql), or a Redis logical database (--redis-db) flushed before and after. Without --url the script starts a
throw-away server with scripts/test-services.sh (in a temporary TARVON_SERVICES_DIR) and stops it at the end.

Usage:
    python3 bench/reap_under_backlog_bench.py STORE [--url URL] [--backlog 300000] [--hangs 8] [--workers 64]
                                              [--reps 1] [--no-drain] [--kill-first] [--redis-db 9]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import stop_worker

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

WORKER = r"""
import json, sys
from tarvon import Queue

store, role, workers = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
q = Queue(**store, workers=workers)

@q.task(name="hang")
def hang():
    import time
    time.sleep(3600)

@q.task(name="noop")
def noop():
    pass

print("ready", flush=True)
q.run_worker(["hangs"] if role == "doomed" else ["default"], drain_timeout_secs=5)
"""


def start_worker(store, role, workers, log_dir):
    """The worker process; its log lines go to a file in `log_dir`, shown when it does not start."""
    log = open(os.path.join(log_dir, f"{role}.log"), "a")
    # From the bench folder: a checkout's root would import the source tree's tarvon package instead of the
    # installed one.
    proc = subprocess.Popen([sys.executable, "-c", WORKER, json.dumps(store), role, str(workers)],
                            stdout=subprocess.PIPE, stderr=log, text=True, cwd=BENCH_DIR)
    log.close()
    if proc.stdout.readline().strip() != "ready":
        proc.wait()
        with open(os.path.join(log_dir, f"{role}.log")) as f:
            sys.exit(f"reap_under_backlog_bench: the {role} worker did not start:\n{f.read()[-3000:]}")
    return proc


def wait_for(predicate, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def one_run(stores, backlog, hangs, workers, drain, kill_first=False):
    """{back_s, left, drained_s, rate} of one kill: seconds from the kill until the doomed worker's jobs are no
    longer running, the backlog jobs still pending then, and (with `drain`) seconds from the kill until the backlog
    was worked off and the busy worker's jobs/s from its start until then. With `kill_first` the kill comes before
    the backlog is enqueued and the busy worker starts."""
    from tarvon._tarvon import VeZadad

    store = stores.fresh()
    engine = VeZadad(**store)
    payload = cloudpickle.dumps(((), {}))
    ids = [engine.enqueue("hang", payload, queue="hangs", max_retries=3).id for _ in range(hangs)]
    running = lambda: sum(engine.get_job(i).status == "running" for i in ids)  # noqa: E731
    pending = lambda: engine.stats_by_queue("default")["pending"]  # noqa: E731
    doomed = start_worker(store, "doomed", hangs, stores.tmp)
    busy = None
    try:
        if not wait_for(lambda: running() == hangs, 120):
            sys.exit("reap_under_backlog_bench: the doomed worker did not start its jobs")
        if kill_first:
            killed = time.monotonic()
            doomed.send_signal(signal.SIGKILL)
            doomed.wait()
        for start in range(0, backlog, 10_000):
            n = min(10_000, backlog - start)
            engine.enqueue_batch(["noop"] * n, [payload] * n)
        busy = start_worker(store, "busy", workers, stores.tmp)
        started = time.monotonic()
        if not kill_first:
            if backlog:
                # At work for real: some of the backlog is done.
                wait_for(lambda: pending() <= backlog - min(1000, backlog // 10), 300, step=0.02)
            else:
                time.sleep(2.0)
            killed = time.monotonic()
            doomed.send_signal(signal.SIGKILL)
            doomed.wait()
        back = wait_for(lambda: running() == 0, 600, step=0.1)
        out = {"back_s": time.monotonic() - killed if back else None, "left": pending()}
        if drain and backlog:
            wait_for(lambda: pending() == 0, 3600, step=0.2)
            now = time.monotonic()
            out["drained_s"] = now - killed
            out["rate"] = backlog / (now - started)
        return out
    finally:
        for p in (doomed, busy):
            if p is not None:
                stop_worker(p)


def seconds(value):
    return "not back" if value is None else f"{value:.1f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("store", choices=["sqlite", "postgres", "redis"])
    parser.add_argument("--url", help="the PostgreSQL or Redis server (default: a throw-away one)")
    parser.add_argument("--backlog", type=int, default=300_000)
    parser.add_argument("--hangs", type=int, default=8)
    parser.add_argument("--workers", type=int, default=64,
                        help="the busy worker's Queue(workers=...), 0: one per core")
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--no-drain", action="store_true", help="stop once the jobs are back")
    parser.add_argument("--kill-first", action="store_true",
                        help="kill before the backlog is enqueued and the busy worker starts")
    parser.add_argument("--redis-db", type=int, default=9)
    args = parser.parse_args()

    variable = {"postgres": "TARVON_TEST_PG_URL", "redis": "TARVON_TEST_REDIS_URL"}.get(args.store)
    with tempfile.TemporaryDirectory(prefix="tarvon-reap-bench-") as tmp:
        if variable is None:
            run_all(args, RunStores("sqlite", None, tmp, "reap", None))
        else:
            with server_url(args.url, variable, args.store) as url:
                run_all(args, RunStores(args.store, url, tmp, "reap", args.redis_db))


def run_all(args, stores):
    print(f"store {args.store}; {args.hangs} jobs of the killed worker; backlog {args.backlog} no-op jobs; busy "
          f"worker with {args.workers or 'one per core'} task threads; liveness window 30 s"
          + ("; killed before the backlog is enqueued and the busy worker starts" if args.kill_first else ""),
          flush=True)
    try:
        for rep in range(args.reps):
            ref = one_run(stores, 0, args.hangs, args.workers, False, args.kill_first)
            run = one_run(stores, args.backlog, args.hangs, args.workers, not args.no_drain, args.kill_first)
            line = (f"rep {rep + 1}: reference (idle survivor) back {seconds(ref['back_s'])} after the kill; "
                    f"backlog {args.backlog}: back {seconds(run['back_s'])} after the kill with {run['left']} "
                    f"backlog jobs still pending")
            if "drained_s" in run:
                line += f"; backlog worked off {run['drained_s']:.1f} s after the kill ({run['rate']:.0f} jobs/s)"
            print(line, flush=True)
    finally:
        stores.drop()


if __name__ == "__main__":
    main()
