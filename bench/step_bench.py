"""Durable-step benchmark: what one step costs a task, on one store.

A worker (run_worker on a thread of this process, workers=--workers) runs --jobs pre-enqueued jobs (one enqueue_batch)
of a task that runs --steps durable steps with a no-op body (steps.run), and, as the reference of the same run, as
many jobs of a task without steps: each job's own claim, run and completion. Prints, for each repetition and as
medians of --reps (interleaved):
  jobs/s of the run with steps and of the reference;
  per step the extra wall time of the run with steps over the reference, divided by jobs x steps, in microseconds:
  what a new step costs (its claim check, its commit, the journal read at the first step).

Run it under two builds of the package (PYTHONPATH=<a target dir> python3 bench/step_bench.py ...) to compare them.

Without --url the script starts a throw-away PostgreSQL or Redis server with scripts/test-services.sh (in a temporary
TARVON_SERVICES_DIR) and stops it at the end; SQLite runs in a temporary directory.

Usage:
    python3 bench/step_bench.py sqlite|postgres|redis [--url URL] [--jobs 500] [--steps 20] [--workers 4] [--reps 3]
"""

import argparse
import statistics
import tempfile

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import run_until
from tarvon import Queue, steps

REDIS_DB = 14


def one_run(stores, jobs, step_count, workers):
    """Seconds to run `jobs` jobs of `step_count` steps each (0: the task runs none)."""
    q = Queue(**stores.fresh(), workers=workers)
    ended = []

    def noop(i):
        return i

    @q.task(name="bench.steps")
    def stepped():
        for i in range(step_count):
            steps.run("s", noop, i)
        ended.append(1)

    payload = cloudpickle.dumps(((), {}))
    q.engine.enqueue_batch(["bench.steps"] * jobs, [payload] * jobs)
    return run_until(q, lambda: len(ended) >= jobs, poll_secs=0.005, drain_timeout_secs=5)


def run_all(args, stores):
    print(f"store {args.store}; {args.jobs} jobs of {args.steps} no-op steps, and {args.jobs} jobs of no step (the "
          f"reference); workers={args.workers}", flush=True)
    rates, refs, per_step = [], [], []
    try:
        for rep in range(args.reps):
            ref = one_run(stores, args.jobs, 0, args.workers)
            run = one_run(stores, args.jobs, args.steps, args.workers)
            us = (run - ref) / (args.jobs * args.steps) * 1e6
            rates.append(args.jobs / run)
            refs.append(args.jobs / ref)
            per_step.append(us)
            print(f"rep {rep + 1}: with steps {args.jobs / run:.0f} jobs/s; reference {args.jobs / ref:.0f} jobs/s; "
                  f"{us:.0f} us per step", flush=True)
        print(f"medians: with steps {statistics.median(rates):.0f} jobs/s; reference {statistics.median(refs):.0f} "
              f"jobs/s; {statistics.median(per_step):.0f} us per step", flush=True)
    finally:
        stores.drop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("store", choices=["sqlite", "postgres", "redis"])
    parser.add_argument("--url", help="the PostgreSQL or Redis server (default: a throw-away one)")
    parser.add_argument("--jobs", type=int, default=500)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    variable = {"postgres": "TARVON_TEST_PG_URL", "redis": "TARVON_TEST_REDIS_URL"}.get(args.store)
    with tempfile.TemporaryDirectory(prefix="tarvon-step-bench-") as tmp:
        if variable is None:
            run_all(args, RunStores("sqlite", None, tmp, "steps", None))
        else:
            with server_url(args.url, variable, args.store) as url:
                run_all(args, RunStores(args.store, url, tmp, "steps", REDIS_DB))


if __name__ == "__main__":
    main()
