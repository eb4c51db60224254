"""Workflow report cost: what the store runs per node while a worker settles the steps of workflow runs that
complete and of runs that fail.

For each store (--stores: postgres, redis), two runs of --runs chains a -> b -> c each, submitted first, then run to
their end by `run_worker` on a thread of this process (--workers slots, default settings otherwise):
  completing  the reference: every step succeeds, and each run ends completed at c's report;
  failing     b raises with no retry: b's report fails its node, its cascade skips c (whose job b's end already
              cancelled as its dependency) and the run ends failed.
Prints for each: its seconds, and per node (three a run, a skipped one too) what the server ran from the worker's
start until the last run had ended: on Redis the commands (INFO commandstats, commands run inside scripts counted)
and the busiest of them; on PostgreSQL the statements (pg_stat_statements, transaction control and settings not
counted; the server must load it) and the commits. The bench watches for the end with a read of its own that is
left out (its ZCARD calls subtracted on Redis; on PostgreSQL a statement marked "report-cost-poll", not counted).
Nothing else may use the server meanwhile.

--repeat R makes each pair R times. The reference of a build is the same bench run in the same window with the
other build's interpreter (each build installed the same way, in a venv of its own).

Without --pg-url / --redis-url the script starts throw-away servers with scripts/test-services.sh.

Usage:
    python3 bench/workflow_report_cost_bench.py [--runs 500] [--workers 4] [--repeat 3] [--stores postgres,redis]
                                                [--pg-url postgres://...] [--redis-url redis://host:port/db]
"""

import argparse
import os
import subprocess
import tempfile
import time

import cloudpickle

from bench_services import RunStores, server_url
from bench_worker_runs import run_until
from redis_commands_bench import busiest
from redis_worker_bench import Redis
from tarvon import Queue
from tarvon._tarvon import PyWorkflowBuilder

PAYLOAD = cloudpickle.dumps(((), {}))
REDIS_DB = 5
POLL_MARK = "report-cost-poll"


def chain(failing):
    b = PyWorkflowBuilder()
    b.add_step("a", "bench.ok")
    b.add_step("b", "bench.fail" if failing else "bench.ok", after=["a"], max_retries=0)
    b.add_step("c", "bench.ok", after=["b"])
    return b.serialize()


def psql(url, sql):
    done = subprocess.run(["psql", url, "-X", "-q", "-A", "-t", "-c", sql], capture_output=True, text=True,
                          check=True)
    return done.stdout.strip()


class PgCounts:
    """Statements and commits the server ran in the bench's database, the bench's own reads left out."""

    def __init__(self, url):
        self.url = url
        psql(url, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")

    def read(self):
        row = psql(self.url,
                   "SELECT coalesce(sum(calls) FILTER (WHERE query !~* '^\\s*(BEGIN|COMMIT|ROLLBACK|START|SET|"
                   "SAVEPOINT|RELEASE|SELECT set_config\\()'), 0), coalesce(sum(calls) FILTER (WHERE query ~* "
                   "'^\\s*COMMIT'), 0) FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE "
                   f"datname = current_database()) AND query !~* 'pg_stat_statements|pg_database|{POLL_MARK}'")
        statements, commits = row.split("|")
        return int(statements), int(commits)


def one_run(kind, url, stores, runs, workers, failing):
    """(seconds, per-node figures text) of one run of `runs` chains."""
    store = stores.fresh()
    q = Queue(workers=workers, **store)

    @q.task(name="bench.ok")
    def ok():
        pass

    @q.task(name="bench.fail")
    def fail():
        raise RuntimeError("the bench's failing step")

    dag, meta = chain(failing)
    for _ in range(runs):
        q.engine.submit_workflow("bench-report-cost", 1, dag, meta, {"a": PAYLOAD, "b": PAYLOAD, "c": PAYLOAD})
    nodes = 3 * runs
    if kind == "redis":
        watch = Redis(url, REDIS_DB)
        polls = [0]

        def done():
            polls[0] += 2
            return watch.command("ZCARD", "tarvon:wf:runs:by_state:running") == 0 and \
                watch.command("ZCARD", "tarvon:wf:runs:by_state:pending") == 0

        before = watch.commandstats()
        secs = run_until(q, done, poll_secs=0.05, drain_timeout_secs=30)
        after = watch.commandstats()
        calls = {k: after.get(k, 0) - before.get(k, 0) for k in after if k != "info"}
        calls["zcard"] = calls.get("zcard", 0) - polls[0]
        calls = {k: v for k, v in calls.items() if v}
        figures = f"commands/node {sum(calls.values()) / nodes:6.2f}   busiest: {busiest(calls, nodes)}"
    else:
        counts = PgCounts(url)
        schema = store["schema"]

        def done():
            return psql(url, f"SELECT /* {POLL_MARK} */ count(*) FROM \"{schema}\".workflow_runs "
                             "WHERE state IN ('pending', 'running')") == "0"

        before = counts.read()
        secs = run_until(q, done, poll_secs=0.05, drain_timeout_secs=30)
        after = counts.read()
        figures = (f"statements/node {(after[0] - before[0]) / nodes:6.2f}   commits/node "
                   f"{(after[1] - before[1]) / nodes:5.2f}")
    want = "failed" if failing else "completed"
    states = {r.state for r in q.engine.list_workflow_runs(None, None, runs + 1, 0)}
    assert states == {want}, f"the runs ended {states}, not {want}"
    return secs, figures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=500)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--stores", default="postgres,redis")
    ap.add_argument("--pg-url")
    ap.add_argument("--redis-url")
    args = ap.parse_args()
    import tarvon

    print(f"workflow report cost: {args.runs} chains a run, {args.workers} slots; build "
          f"{os.path.dirname(tarvon.__file__)}", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarvon-report-cost-") as tmp:
        for kind in args.stores.split(","):
            variable, what = {"postgres": ("TARVON_TEST_PG_URL", "PostgreSQL"),
                              "redis": ("TARVON_TEST_REDIS_URL", "Redis")}[kind]
            with server_url(args.pg_url if kind == "postgres" else args.redis_url, variable, what) as url:
                stores = RunStores(kind, url, tmp, "report_cost", REDIS_DB)
                try:
                    for _ in range(args.repeat):
                        for failing in (False, True):
                            secs, figures = one_run(kind, url, stores, args.runs, args.workers, failing)
                            print(f"{kind:8s} {'failing' if failing else 'completing':10s} {3 * args.runs} nodes "
                                  f"{secs:7.2f} s   {figures}", flush=True)
                finally:
                    stores.drop()


if __name__ == "__main__":
    main()
