"""What a worker's pass settles, whatever else the namespace's runs hold: a running run whose step ended without its
report (a worker killed between the two) goes on at the next worker's start, not a timed pass later, and so does one
behind more open nodes than a start pass looks at when every worker lives shorter than the interval (each start
goes on where the previous stopped); a failing run whose report a kill cut part way has ended by the next worker's
start, wherever the cut fell; a cancel cut after its run's end is finished by the next pass beside running runs that
hold more open nodes than a pass looks at. The interval is longer than every test here: only the passes
each test makes settle anything."""

import contextlib
import json
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import psql
from tarvon._tarvon import PyWorkflowBuilder
from workflow_helpers import nodes_of, payload, submit_chain

# A worker of its own id whose timed pass never comes. Its steps of `failing` raise. It drops the reports of the jobs
# in `drop` (killed between a step's end and its report) and stops once each job of `until_jobs` has ended, or once
# the run has ended.
WORKER = textwrap.dedent(
    """
    import json, sys, threading
    from tarvon import Queue
    from tarvon import _workflow_tracker

    options, worker_id, run_id, drop, until_jobs, failing = json.loads(sys.argv[1])
    q = Queue(workers=2, **options)
    q.workflow_reconcile_interval = 3600.0
    original = _workflow_tracker.WorkflowTracker.report

    def report(self, job_id, *rest):
        if job_id not in drop:
            original(self, job_id, *rest)

    _workflow_tracker.WorkflowTracker.report = report
    def broke(_n):
        raise RuntimeError("broke")

    for name in ("a", "b", "c"):
        q.task(name="t." + name)(broke if name in failing else (lambda _n: None))

    def done():
        if until_jobs:
            return all(q.engine.get_job(j).status not in ("pending", "running") for j in until_jobs)
        return q.get_workflow_run_status(run_id).state not in ("pending", "running")

    def stop_when_done():
        stop = threading.Event()
        while not stop.wait(0.05):
            if done():
                break
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(worker_id=worker_id, drain_timeout_secs=10)
    """
)


def run_worker(store, worker_id, run_id, drop=(), until_jobs=(), failing=()):
    args = json.dumps([store.options, worker_id, run_id, list(drop), list(until_jobs), list(failing)])
    done = subprocess.run([sys.executable, "-c", WORKER, args], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr


def statuses(engine, run_id):
    return {name: node.status for name, node in nodes_of(engine, run_id).items()}


def test_a_running_run_whose_step_report_was_lost_goes_on_at_the_next_workers_start(store):
    from tarvon._workflow_tracker import RECONCILE_LOCK

    engine = store.engine()
    run_id = submit_chain(engine, names=("a", "b", "c")).run_id
    a = nodes_of(engine, run_id)["a"].job_id
    # The first worker runs "a" and dies before its report: the run stays running with "a" open. Another process
    # holds the pass meanwhile, so that the first worker's own start pass, should it come after "a" ended, finds
    # the pass taken.
    assert engine.acquire_lock(RECONCILE_LOCK, "another-process", 600_000)
    run_worker(store, "first", run_id, drop=[a], until_jobs=[a])
    assert engine.release_lock(RECONCILE_LOCK, "another-process")
    assert engine.get_job(a).status in ("complete", "completed")
    assert engine.get_workflow_run_status(run_id).state == "running"
    assert statuses(engine, run_id)["a"] in ("pending", "running")
    # The next worker, of another id: its start pass settles "a" (its timed pass never comes), and the run ends.
    run_worker(store, "next", run_id)
    assert engine.get_workflow_run_status(run_id).state == "completed"
    assert statuses(engine, run_id) == {"a": "completed", "b": "completed", "c": "completed"}


# Where a worker killed inside a failing step's report cuts it: after the failed node's settlement, before the
# cascade that skips the nodes after it; or after the cascade's skip, where the run ended in that same step.
@pytest.mark.parametrize("cut_after", ["settle_node", "skip_pending_nodes"])
def test_a_failing_run_whose_report_was_cut_part_way_has_ended_by_the_next_workers_start(store, cut_after):
    from native_testing import cut_failing_report
    from tarvon._workflow_tracker import RECONCILE_LOCK, WorkflowTracker

    engine = store.engine()
    run_id = submit_chain(engine, names=("a", "b", "c"), settings={"b": {"max_retries": 0}}).run_id
    b = nodes_of(engine, run_id)["b"].job_id
    # The first worker runs "a", then "b", which fails for good, and dies before b's report (its start pass finds
    # the pass taken, as in the test above).
    assert engine.acquire_lock(RECONCILE_LOCK, "another-process", 600_000)
    run_worker(store, "first", run_id, drop=[b], until_jobs=[b], failing=["b"])
    assert engine.release_lock(RECONCILE_LOCK, "another-process")
    assert engine.get_job(b).status == "dead"
    assert statuses(engine, run_id)["b"] in ("pending", "running")
    # Its report, made now and cut where the kill fell.
    made = cut_failing_report(engine, b, "b broke", cut_after)
    assert made[0] == "settle_node" and made[-1].startswith(cut_after), made
    assert statuses(engine, run_id)["b"] == "failed"
    # The next worker, of another id, makes its start pass (its timed pass never comes): the run has ended.
    WorkflowTracker(engine, "next", reconcile_interval=3600.0).reconcile_at_start()
    assert engine.get_workflow_run_status(run_id).state == "failed"
    assert statuses(engine, run_id) == {"a": "completed", "b": "failed", "c": "skipped"}


def wide_run(engine, wf, width):
    """A running run of `width` steps whose jobs wait in the queue (no worker serves it here)."""
    b = PyWorkflowBuilder()
    for i in range(width):
        b.add_step(f"s{i}", "t.wide")
    dag, meta = b.serialize()
    return engine.submit_workflow(wf, 1, dag, meta, {f"s{i}": payload(i) for i in range(width)}).run_id


def test_each_start_pass_goes_on_where_the_previous_stopped_when_no_worker_reaches_its_timed_pass(store):
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    # Running runs whose open nodes' jobs are live come first in the walk; the newest run's step ended unreported
    # (its job cancelled by an operator).
    for i in range(4):
        wide_run(engine, f"busy-{i}", 6)
    stranded = submit_chain(engine, wf="stranded", names=("a", "b")).run_id
    assert engine.cancel_job(nodes_of(engine, stranded)["a"].job_id)
    limit = 6
    # Each worker starts, makes its start pass and dies before its first timed pass, under a new id each time.
    starts = 0
    while engine.get_workflow_run_status(stranded).state == "running":
        starts += 1
        assert starts <= 26, "the start passes did not reach the stranded run"
        WorkflowTracker(engine, f"worker-{starts}", reconcile_interval=3600.0,
                        reconcile_limit=limit).reconcile_at_start()
    # More than one start was needed: a start pass walks its share of the nodes only, and the next goes on from
    # there (one that walked from the walk's start again would never reach the newest run).
    assert starts > 1
    assert statuses(engine, stranded) == {"a": "failed", "b": "skipped"}
    assert engine.get_workflow_run_status(stranded).state == "failed"


def cut_cancel(store, run_id):
    """What a cancel cut right after its run's end leaves, written into the store: the run cancelled, its step jobs
    and nodes as they were."""
    now_ms = int(time.time() * 1000)
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
            c.execute("UPDATE workflow_runs SET state = 'cancelled', completed_at = ? WHERE id = ?", (now_ms, run_id))
            c.commit()
        return
    if store.kind == "postgres":
        schema = store.options["schema"]
        psql(store.options["db_url"], f"UPDATE \"{schema}\".workflow_runs SET state = 'cancelled', "
                                      f"completed_at = {now_ms} WHERE id = '{run_id}'")
        return
    from redis_fixtures import RedisClient

    url = store.options["db_url"]
    client = RedisClient(url, int(url.rsplit("/", 1)[1]))
    try:
        score = client.command("ZSCORE", "tarvon:wf:runs:by_state:running", run_id)
        assert score is not None
        client.command("HSET", f"tarvon:wf:run:{run_id}", "state", "cancelled", "completed_at", str(now_ms))
        client.command("ZREM", "tarvon:wf:runs:by_state:running", run_id)
        client.command("ZADD", "tarvon:wf:runs:by_state:cancelled", score, run_id)
    finally:
        client.close()


def pending_steps(engine, run_id):
    return [n.node_name for n in nodes_of(engine, run_id).values() if engine.get_job(n.job_id).status == "pending"]


@pytest.mark.parametrize("widths", [(1000,), (500, 500)], ids=["one run of 1000", "two runs of 500"])
def test_a_cut_cancel_is_finished_by_the_next_pass_beside_running_runs_of_more_open_nodes_than_it_looks_at(
        store, widths):
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    cut = submit_chain(engine, wf="cut", names=tuple(f"c{i}" for i in range(20))).run_id
    for i, width in enumerate(widths):
        wide_run(engine, f"wide-{i}", width)
    cut_cancel(store, cut)
    assert engine.get_workflow_run_status(cut).state == "cancelled"
    assert len(pending_steps(engine, cut)) == 20
    WorkflowTracker(engine, "worker-1", reconcile_interval=3600.0).reconcile_once()
    assert pending_steps(engine, cut) == []
    assert engine.get_workflow_run_status(cut).state == "cancelled"
    assert set(statuses(engine, cut).values()) == {"skipped"}
