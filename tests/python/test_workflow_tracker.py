"""Runs that move under `tarvon.Queue.run_worker`: a worker process reports each step job's outcome, so a chain
ends completed and a step that dies fails its run; the reconciliation pass settles a step whose job was cancelled
by an operator and one whose report was lost as the worker settled it; with the engine's own `run_worker`, nodes
move only when a caller reports them. The tests that need neither cancellation nor job statistics run on Redis as
well (`store`)."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarvon._tarvon import VeZadad
from workflow_helpers import nodes_of, payload, submit_chain

WORKER = textwrap.dedent(
    """
    import json, sys, threading
    from tarvon import Queue
    from tarvon import _workflow_tracker

    options, mode, run_ids, drop, log = json.loads(sys.argv[1])
    q = Queue(workers=2, **options)
    q.workflow_reconcile_interval = 0.2

    if drop:
        # A worker killed between writing an outcome and reporting it: the report never happens.
        original = _workflow_tracker.WorkflowTracker.report

        def report(self, job_id, *rest):
            if job_id not in drop:
                original(self, job_id, *rest)

        _workflow_tracker.WorkflowTracker.report = report

    if log:
        # Every report the engine hands the tracker, one JSON line each.
        passed_on = _workflow_tracker.WorkflowTracker.report

        def logged(self, *args):
            with open(log, "a") as f:
                f.write(json.dumps(args) + "\\n")
            passed_on(self, *args)

        _workflow_tracker.WorkflowTracker.report = logged

    for name in ("a", "b", "c"):
        q.task(name="t." + name)(lambda _n: None)

    @q.task(name="t.boom", max_retries=0)
    def boom(_n):
        raise ValueError("step broke")

    def stop_when_done():
        stop = threading.Event()
        while not stop.wait(0.05):
            if mode == "engine":
                stats = q.engine.stats()
                if stats["pending"] == 0 and stats["running"] == 0:
                    break
            elif all(q.get_workflow_run_status(r).state not in ("pending", "running") for r in run_ids):
                break
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    if mode == "engine":
        q.engine.run_worker(q._tasks, [], None, worker_id="engine-alone", drain_timeout_secs=10)
    else:
        q.run_worker(drain_timeout_secs=10)
    """
)


def run_worker_process(store, mode, run_ids, drop=(), log=None, **options):
    args = json.dumps([{**store.options, **options}, mode, list(run_ids), list(drop), log and str(log)])
    done = subprocess.run([sys.executable, "-c", WORKER, args], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def statuses(engine, run_id):
    return {name: node.status for name, node in nodes_of(engine, run_id).items()}


@pytest.mark.long_running
def test_chains_end_completed_and_a_dying_step_fails_its_run(store):
    engine = store.engine()
    good = submit_chain(engine, names=("a", "b", "c")).run_id
    bad = submit_chain(engine, wf="bad", names=("a", "boom", "c")).run_id
    run_worker_process(store, "queue", [good, bad])

    assert engine.get_workflow_run_status(good).state == "completed"
    assert statuses(engine, good) == {"a": "completed", "b": "completed", "c": "completed"}

    run, nodes = engine.get_workflow_run_detail(bad)
    assert run.state == "failed"
    by_name = {n.node_name: n for n in nodes}
    assert by_name["a"].status == "completed"
    assert by_name["boom"].status == "failed"
    assert "step broke" in by_name["boom"].error
    assert by_name["c"].status == "skipped"
    assert engine.get_job(by_name["c"].job_id).status in ("cancelled", "dead")


@pytest.mark.long_running
def test_only_workflow_steps_reach_the_tracker_with_the_node_read_at_dispatch(store, tmp_path):
    engine = store.engine()
    good = submit_chain(engine, names=("a", "b")).run_id
    bad = submit_chain(engine, wf="bad", names=("boom",)).run_id
    # Plain jobs of the same tasks, one whose metadata only mentions a workflow key: none is reported.
    plain = [engine.enqueue("t.a", payload("p")).id,
             engine.enqueue("t.a", payload("q"), metadata='{"note": "workflow_run_id"}').id,
             engine.enqueue("t.boom", payload("r"), max_retries=0).id]
    log = tmp_path / "reports.jsonl"
    run_worker_process(store, "queue", [good, bad], log=log)

    reports = sorted(json.loads(line) for line in log.read_text().splitlines())
    good_nodes, bad_nodes = nodes_of(engine, good), nodes_of(engine, bad)
    assert reports == sorted([
        [good_nodes["a"].job_id, True, None, good, "a"],
        [good_nodes["b"].job_id, True, None, good, "b"],
        [bad_nodes["boom"].job_id, False, engine.get_job(bad_nodes["boom"].job_id).error, bad, "boom"],
    ])
    assert "step broke" in reports[[r[0] for r in reports].index(bad_nodes["boom"].job_id)][2]
    assert all(engine.get_job(j).status in ("complete", "completed", "dead") for j in plain)
    assert engine.get_workflow_run_status(good).state == "completed"
    assert engine.get_workflow_run_status(bad).state == "failed"


def test_the_reconciliation_pass_settles_a_cancelled_step_and_a_lost_report(store):
    engine = store.engine()
    cancelled = submit_chain(engine, names=("a", "b", "c")).run_id
    lost = submit_chain(engine, wf="lost", names=("a", "b")).run_id
    cancelled_nodes = nodes_of(engine, cancelled)
    assert engine.cancel_job(cancelled_nodes["b"].job_id)
    lost_b = nodes_of(engine, lost)["b"].job_id
    run_worker_process(store, "queue", [cancelled, lost], drop=[lost_b])

    assert engine.get_workflow_run_status(cancelled).state == "failed"
    # The failure skips every node still pending: "a" too when the pass came before its job ran.
    assert statuses(engine, cancelled) in ({"a": "completed", "b": "failed", "c": "skipped"},
                                          {"a": "skipped", "b": "failed", "c": "skipped"})
    assert engine.get_job(lost_b).status in ("complete", "completed")
    assert engine.get_workflow_run_status(lost).state == "completed"
    assert statuses(engine, lost) == {"a": "completed", "b": "completed"}


def test_the_engine_alone_reports_nothing(store):
    engine = store.engine()
    run_id = submit_chain(engine, names=("a", "b")).run_id
    run_worker_process(store, "engine", [run_id])
    assert statuses(engine, run_id) == {"a": "pending", "b": "pending"}
    assert engine.get_workflow_run_status(run_id).state == "running"
    # A caller's own reports move the nodes and end the run once.
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    assert engine.mark_workflow_node_result(jobs["a"], True) == (run_id, "a", None)
    assert engine.mark_workflow_node_result(jobs["b"], True, None, False, "hash-b") == (run_id, "b", "completed")
    assert engine.mark_workflow_node_result(jobs["b"], True) == (run_id, "b", None)
    assert engine.get_workflow_run_status(run_id).state == "completed"


def test_the_python_methods_refuse_bad_input_and_write_nothing(store):
    engine = store.engine()
    run_id = submit_chain(engine, names=("fan",)).run_id
    import pytest

    with pytest.raises(ValueError, match="job 'nope' not found"):
        engine.mark_workflow_node_result("nope", True)
    with pytest.raises(ValueError, match="child_names and child_payloads must have the same length"):
        engine.expand_fan_out(run_id, "fan", ["fan[0]", "fan[1]"], [b"x"], "t.a", "default", 0, 1000, 0)
    with pytest.raises(ValueError, match="fan-out of 10001 children exceeds the limit of 10000"):
        engine.expand_fan_out(run_id, "fan", ["fan[x]"] * 10001, [b""] * 10001, "t.a", "default", 0, 1000, 0)
    with pytest.raises(ValueError, match=r"child name 'fanout' must begin with 'fan\['"):
        engine.expand_fan_out(run_id, "fan", ["fanout"], [b"x"], "t.a", "default", 0, 1000, 0)
    with pytest.raises(OverflowError):
        engine.set_workflow_node_fan_out_count(run_id, "fan", 2**31)
    with pytest.raises(RuntimeError, match="workflow run not found: nope"):
        engine.expand_fan_out("nope", "fan", ["fan[0]"], [b"x"], "t.a", "default", 0, 1000, 0)
    assert statuses(engine, run_id) == {"fan": "pending"}
    ids = engine.expand_fan_out(run_id, "fan", ["fan[0]", "fan[1]"], [b"x", b"y"], "t.a", "default", 0, 1000, 0)
    assert [nodes_of(engine, run_id)[f"fan[{i}]"].job_id for i in range(2)] == ids
    with pytest.raises(RuntimeError, match="was refused"):
        engine.expand_fan_out(run_id, "fan", ["fan[2]"], [b"z"], "t.a", "default", 0, 1000, 0)
    assert engine.check_fan_out_completion(run_id, "fan") is None
    for job_id in ids:
        engine.mark_workflow_node_result(job_id, True, None, True)
    assert engine.check_fan_out_completion(run_id, "fan") == (True, ids)
    assert engine.check_fan_out_completion(run_id, "fan") is None
    assert engine.finalize_run_if_terminal(run_id) == "completed"
    assert engine.finalize_run_if_terminal(run_id) is None
    engine.cancel_workflow_run(run_id)
    assert engine.get_workflow_run_status(run_id).state == "completed"
    engine.set_workflow_node_compensation_job(run_id, "fan", ids[0], 5)
    with pytest.raises(RuntimeError, match=f"node 'fan' in workflow run {run_id} is compensating"):
        engine.set_workflow_node_compensation_job(run_id, "fan", ids[1], 6)
    engine.set_workflow_run_compensation_failed(run_id, 9)
    assert engine.get_workflow_run_status(run_id).state == "compensation_failed"


def test_one_process_at_a_time_runs_the_reconciliation_pass(store):
    from tarvon._workflow_tracker import RECONCILE_LOCK, WorkflowTracker

    engine = store.engine()
    first = WorkflowTracker(engine, "tracker-1")
    second = WorkflowTracker(engine, "tracker-2")
    assert first.reconcile_once() == 0  # elected, nothing to do
    run_id = submit_chain(engine, names=("a", "b")).run_id
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    assert engine.cancel_job(jobs["a"])
    assert second.reconcile_once() == 0  # the lock is the first's
    assert statuses(engine, run_id) == {"a": "pending", "b": "pending"}
    assert first.reconcile_once() >= 1
    run, nodes = engine.get_workflow_run_detail(run_id)
    assert run.state == "failed"
    assert {n.node_name: n.status for n in nodes} == {"a": "failed", "b": "skipped"}
    # Once released, another process takes over; a second pass finds nothing open.
    assert engine.release_lock(RECONCILE_LOCK, "tracker-1")
    assert second.reconcile_once() == 0
    assert engine.get_lock_info(RECONCILE_LOCK)["owner_id"] == "tracker-2"


def test_reconciliation_passes_reach_runs_beyond_the_newest_open_nodes(store):
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    # The oldest running run's job was cancelled by an operator: no report comes for it.
    old = submit_chain(engine, wf="old", names=("a", "b")).run_id
    assert engine.cancel_job(nodes_of(engine, old)["a"].job_id)
    # Newer runs keep more open nodes, whose jobs simply wait, than one pass may look at.
    for _ in range(3):
        submit_chain(engine, wf="new", names=("a", "b"))
    tracker = WorkflowTracker(engine, "tracker-1", reconcile_limit=2)
    for _ in range(8):  # every open node of the four runs, twice over
        tracker.reconcile_once()
    assert statuses(engine, old) == {"a": "failed", "b": "skipped"}
    assert engine.get_workflow_run_status(old).state == "failed"


def test_the_reconciliation_pass_leaves_fan_out_children_whose_jobs_are_still_being_enqueued(pg_store_url):
    """A fan-out writes its children, each naming its job's id, before it enqueues their jobs: a pass that comes in
    between finds no job yet. Holding the jobs table against writes keeps the fan-out between the two."""
    from conftest import PG_TEMPLATE_SCHEMA
    from tarvon._workflow_tracker import WorkflowTracker

    engine = VeZadad(backend="postgres", db_url=pg_store_url, schema=PG_TEMPLATE_SCHEMA)
    run_id = submit_chain(engine, names=("fan",), payloads={}, deferred_node_names=["fan"]).run_id
    holder = subprocess.Popen(["psql", pg_store_url, "-X", "-At", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    expanded = {}
    try:
        holder.stdin.write(f"BEGIN;\nLOCK TABLE {PG_TEMPLATE_SCHEMA}.jobs IN SHARE ROW EXCLUSIVE MODE;\n"
                           "SELECT 'locked';\n")
        holder.stdin.flush()
        while (line := holder.stdout.readline()).strip() != "locked":
            assert line, "psql ended before it held the jobs table"

        def expand():
            expanded["ids"] = engine.expand_fan_out(run_id, "fan", ["fan[0]", "fan[1]"], [b"x", b"y"], "t.a",
                                                    "default", 0, 1000, 0)

        worker = threading.Thread(target=expand)
        worker.start()
        while "fan[1]" not in nodes_of(engine, run_id):
            assert worker.is_alive(), "the fan-out ended before its children were written"
            time.sleep(0.01)
        assert WorkflowTracker(engine, "tracker-1").reconcile_once() == 0
    finally:
        holder.stdin.write("COMMIT;\n")
        holder.stdin.close()
        holder.wait(timeout=60)
    worker.join(timeout=60)
    assert [engine.get_job(j).status for j in expanded["ids"]] == ["pending", "pending"]
    assert statuses(engine, run_id) == {"fan": "running", "fan[0]": "pending", "fan[1]": "pending"}


def test_the_reconciliation_pass_fails_a_node_whose_job_is_gone_once_its_id_is_no_longer_new(tmp_path):
    import contextlib
    import sqlite3

    from tarvon._workflow_tracker import MISSING_JOB_GRACE, WorkflowTracker

    def made_ago(seconds):
        """A time-ordered (version 7) id made `seconds` ago, naming no job."""
        digits = f"{int((time.time() - seconds) * 1000):012x}7000{'8' + '0' * 15}"
        return f"{digits[:8]}-{digits[8:12]}-{digits[12:16]}-{digits[16:20]}-{digits[20:]}"

    path = str(tmp_path / "store.db")
    engine = VeZadad(db_path=path)
    run_id = submit_chain(engine, names=("a", "b")).run_id
    young, old = made_ago(MISSING_JOB_GRACE / 2), made_ago(MISSING_JOB_GRACE * 2)
    with contextlib.closing(sqlite3.connect(path, timeout=30)) as c:
        c.execute("UPDATE workflow_nodes SET job_id = ? WHERE node_name = 'a'", (young,))
        c.execute("UPDATE workflow_nodes SET job_id = ? WHERE node_name = 'b'", (old,))
        c.commit()
    # The young id's job may still be on its way into the store; the old one's is gone.
    assert WorkflowTracker(engine, "tracker-1").reconcile_once() == 1
    _, nodes = engine.get_workflow_run_detail(run_id)
    assert sorted((n.node_name, n.status, n.error) for n in nodes) == [
        ("a", "pending", None), ("b", "failed", f"job {old} not found")]


def test_each_namespace_runs_its_own_reconciliation_pass(store):
    from tarvon._workflow_tracker import WorkflowTracker

    a, b = store.engine(namespace="a"), store.engine(namespace="b")
    run_id = submit_chain(b, names=("a", "b")).run_id
    assert b.cancel_job(nodes_of(b, run_id)["a"].job_id)
    # The trackers of two namespaces each see only their own runs: neither keeps the other's from its pass.
    assert WorkflowTracker(a, "tracker-a", namespace="a").reconcile_once() == 0
    assert WorkflowTracker(b, "tracker-b", namespace="b").reconcile_once() >= 1
    assert statuses(b, run_id) == {"a": "failed", "b": "skipped"}
    assert b.get_workflow_run_status(run_id).state == "failed"


def test_a_worker_reconciles_its_namespace_while_another_namespace_holds_its_pass(store):
    from tarvon._workflow_tracker import WorkflowTracker

    a, b = store.engine(namespace="a"), store.engine(namespace="b")
    assert WorkflowTracker(a, "tracker-a", namespace="a").reconcile_once() == 0  # holds namespace a's pass
    run_id = submit_chain(b, names=("a", "b")).run_id
    assert b.cancel_job(nodes_of(b, run_id)["a"].job_id)
    run_worker_process(store, "queue", [run_id], namespace="b")
    assert statuses(b, run_id) == {"a": "failed", "b": "skipped"}
    assert b.get_workflow_run_status(run_id).state == "failed"


def test_the_reconciliation_pass_ends_a_running_run_whose_nodes_all_ended(store):
    """A report settles its node, then ends the run in a later write: one cut short between the two (the worker
    died, or the store failed the second write) leaves a running run with no open node, which no report ends."""
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    done = submit_chain(engine, wf="done", names=("a", "b")).run_id
    broke = submit_chain(engine, wf="broke", names=("a",)).run_id
    busy = submit_chain(engine, wf="busy", names=("a", "b")).run_id
    # The nodes settled as the cut-short reports would have left them: the unguarded setters end no run.
    engine.resolve_workflow_gate(done, "a", True)
    engine.resolve_workflow_gate(done, "b", True)
    engine.fail_workflow_node(broke, "a", "step broke")
    engine.resolve_workflow_gate(busy, "a", True)
    tracker = WorkflowTracker(engine, "tracker-1", reconcile_interval=0)
    # The first pass that finds such a run leaves it to a report still under way; a later one ends it.
    tracker.reconcile_once()
    assert [engine.get_workflow_run_status(r).state for r in (done, broke, busy)] == ["running"] * 3
    tracker.reconcile_once()
    assert [engine.get_workflow_run_status(r).state for r in (done, broke, busy)] == ["completed", "failed",
                                                                                      "running"]
    assert engine.get_workflow_run_status(done).completed_at is not None


def test_a_store_step_that_found_the_store_away_tells_the_health_how_long_its_call_waited(monkeypatch):
    """The worker's outage counts from the first call that went unanswered, whichever thread made it: the tracker's
    failed call may have waited longer than any of the worker's own, so the tracker says how long it waited (the
    calls before it, which got their answers, not counted)."""
    from tarvon import _workflow_tracker
    from tarvon._workflow_tracker import WorkflowTracker

    class Clock:
        """The tracker's clock, moved on by the calls below as if they took that long: no wait of the test depends
        on how soon a loaded machine runs the tracker's thread."""

        def __init__(self):
            self.moved = 0.0

        def monotonic(self):
            return time.monotonic() + self.moved

        def __getattr__(self, name):
            return getattr(time, name)

    clock = Clock()
    monkeypatch.setattr(_workflow_tracker, "time", clock)

    class StoreAway(Exception):
        _tarvon_store_away = True

    told = []

    class Engine:
        def list_workflow_runs(self, *args):
            return ["a run"]

        def extend_lock(self, *args):
            clock.moved += 1000.0
            return False

        def acquire_lock(self, *args):
            clock.moved += 0.3
            raise StoreAway("the store does not answer")

        def _note_store_failure(self, owner, exc, waited):
            told.append((owner, str(exc), waited))
            return True

    tracker = WorkflowTracker(Engine(), "tracker-1", reconcile_interval=0.01)
    tracker.start()
    try:
        deadline = time.monotonic() + 60
        while not told and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        tracker.stop()
    assert told, "the failure was not told"
    owner, text, waited = told[0]
    assert (owner, text) == ("tracker-1", "the store does not answer")
    # The failed call's own wait: at least its 0.3 s, without the 1000 s of the answered call before it.
    assert 0.3 <= waited < 1000, waited
