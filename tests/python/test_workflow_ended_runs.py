"""A run that has ended keeps no node pending for long, on every store: a run cancelled while a worker holds some of
its steps, that worker then killed with SIGKILL, has each held step's node settled from how its job ended once orphan
recovery ends the job and a reconciliation pass comes; a run cancelled after a step completed without its report and
another step's job was purged settles both nodes at once. On Redis, a cancellation holds a listed job that comes due
while it works, so that it never ends a dependent because of a parent that then runs, and a cancellation cut by the
store tells the caller, and the log in the same words, what it did and which call ends the rest."""

import json
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from durability_helpers import own_redis, start_worker, stop_process, wait_for  # noqa: F401 (a fixture)
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import HOLDER, nodes_of, payload

# The worker that repairs: it serves a queue no step is on, finds the killed worker silent after 2 s (a reap every
# half second), and passes over the runs every half second.
REPAIRER = """
    cfg = json.loads(ARG)
    import tarvon.queue
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(2000)
    tarvon.queue.REAP_INTERVAL = 0.5
    q = Queue(**cfg["store"], workers=1)
    q.workflow_reconcile_interval = 0.5
    ready()
    q.run_worker(["repairs-only"], drain_timeout_secs=5)
"""

HELD = 4


def held_run(engine):
    """A run of HELD steps that block, half of them with no retry, and one step after them all."""
    b = PyWorkflowBuilder()
    for i in range(HELD):
        b.add_step(f"h{i}", "t.hold", max_retries=0 if i % 2 == 0 else 2)
    b.add_step("after", "t.hold", after=[f"h{i}" for i in range(HELD)])
    dag, meta = b.serialize()
    names = [f"h{i}" for i in range(HELD)] + ["after"]
    return engine.submit_workflow("held", 1, dag, meta, {n: payload(n) for n in names}).run_id


def test_a_cancelled_run_whose_worker_is_killed_settles_each_held_step_from_its_job(store, tmp_path):
    engine = store.engine()
    run_id = held_run(engine)
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    arg = json.dumps({"store": store.options})
    holder = start_worker(tmp_path, HOLDER, arg, name="holder.py")
    repairer = None
    try:
        assert wait_for(lambda: all(engine.get_job(jobs[f"h{i}"]).status == "running" for i in range(HELD)), 60)
        engine.cancel_workflow_run(run_id)
        assert engine.get_workflow_run_status(run_id).state == "cancelled"
        # The held steps wait for their reports; the step that never started is skipped.
        statuses = {name: node.status for name, node in nodes_of(engine, run_id).items()}
        assert statuses == {**{f"h{i}": "pending" for i in range(HELD)}, "after": "skipped"}

        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
        assert holder.returncode == -signal.SIGKILL
        repairer = start_worker(tmp_path, REPAIRER, arg, name="repairer.py")
        assert wait_for(lambda: all(n.status != "pending" for n in nodes_of(engine, run_id).values()), 90, step=0.1), \
            [(name, node.status, engine.get_job(node.job_id).status) for name, node in nodes_of(engine, run_id).items()]
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        if repairer is not None:
            stop_process(repairer)

    nodes = nodes_of(engine, run_id)
    for i in range(HELD):
        job = engine.get_job(jobs[f"h{i}"])
        node = nodes[f"h{i}"]
        # Each node says how its job ended. Orphan recovery ends a step of the ended run with its run where it
        # would have retried it or, with no retry left, dead-lettered it (its attempt ran), never runs it again, and
        # its node fails with the job's error in that same step.
        assert (job.status, job.error, node.status) == ("cancelled", "workflow run cancelled", "failed"), \
            (i, job.status, job.error, node.status)
        assert node.error == job.error
    assert nodes["after"].status == "skipped"
    # The run keeps the state it ended with.
    assert engine.get_workflow_run_status(run_id).state == "cancelled"


def test_a_run_cancelled_after_an_unreported_step_and_a_purged_one_keeps_no_node_pending(store):
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    b = PyWorkflowBuilder()
    b.add_step("done", "t.done")
    b.add_step("purged", "t.purged", queue="purged")
    b.add_step("last", "t.done", after=["done", "purged"])
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("mixed", 1, dag, meta, {n: payload(n) for n in ("done", "purged", "last")}).run_id
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    # The engine's own worker completes "done" and reports nothing; "purged" is purged from its queue.
    q = store.queue()
    q.task(name="t.done")(lambda _n: None)

    def stop_when_done():
        wait_for(lambda: engine.get_job(jobs["done"]).status in ("complete", "completed"), 60)
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.engine.run_worker(q._tasks, [], ["default"], worker_id="reports-nothing", drain_timeout_secs=10)
    assert engine.get_job(jobs["done"]).status in ("complete", "completed")
    assert engine.purge_queue("purged") >= 1
    assert {name: node.status for name, node in nodes_of(engine, run_id).items()} == {
        "done": "pending", "purged": "pending", "last": "pending"}

    engine.cancel_workflow_run(run_id)
    # One reconciliation pass after the cancellation, as a worker would run it; the cancellation has settled them.
    WorkflowTracker(engine, "tracker-1", reconcile_interval=0.1).reconcile_once()
    assert engine.get_workflow_run_status(run_id).state == "cancelled"
    assert {name: node.status for name, node in nodes_of(engine, run_id).items()} == {
        "done": "completed", "purged": "skipped", "last": "skipped"}


def test_the_pass_settles_an_ended_run_whose_step_job_is_gone_once_its_id_is_no_longer_new(tmp_path):
    import contextlib
    import sqlite3

    from tarvon._workflow_tracker import MISSING_JOB_GRACE, WorkflowTracker

    def made_ago(seconds):
        """A time-ordered (version 7) id made `seconds` ago, naming no job."""
        digits = f"{int((time.time() - seconds) * 1000):012x}7000{'8' + '0' * 15}"
        return f"{digits[:8]}-{digits[8:12]}-{digits[12:16]}-{digits[16:20]}-{digits[20:]}"

    path = str(tmp_path / "store.db")
    engine = VeZadad(db_path=path)
    b = PyWorkflowBuilder()
    for name in ("young", "old"):
        b.add_step(name, "t." + name)
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("gone", 1, dag, meta, {n: payload(n) for n in ("young", "old")}).run_id
    engine.cancel_workflow_run(run_id)
    young, old = made_ago(MISSING_JOB_GRACE / 2), made_ago(MISSING_JOB_GRACE * 2)
    # An ended run left with open nodes whose jobs are gone, one id still new (its job may be on its way).
    with contextlib.closing(sqlite3.connect(path, timeout=30)) as c:
        c.execute("UPDATE workflow_nodes SET status = 'pending', job_id = ? WHERE node_name = 'young'", (young,))
        c.execute("UPDATE workflow_nodes SET status = 'pending', job_id = ? WHERE node_name = 'old'", (old,))
        c.commit()
    # Outside the window, an ended run is not looked at.
    assert WorkflowTracker(engine, "tracker-1", ended_window=0.0).reconcile_once() == 0
    tracker = WorkflowTracker(engine, "tracker-1")
    assert tracker.reconcile_once() == 1
    # A job gone once its id is no longer new is lost: its node fails, as it does under a running run.
    assert {name: (node.status, node.error) for name, node in nodes_of(engine, run_id).items()} == {
        "young": ("pending", None), "old": ("failed", f"job {old} not found")}
    assert engine.get_workflow_run_status(run_id).state == "cancelled"
    # The next pass comes back to the run.
    with contextlib.closing(sqlite3.connect(path, timeout=30)) as c:
        c.execute("UPDATE workflow_nodes SET job_id = ? WHERE node_name = 'young'", (old,))
        c.commit()
    assert tracker.reconcile_once() == 1
    assert {node.status for node in nodes_of(engine, run_id).values()} == {"failed"}


# ---- Redis: the hold of a cancellation, and a cancellation cut by the store -----------------------------------------

# The worker of the Redis rounds: "t.parent" fails its first attempt and comes back 0.5 s later.
CLAIMER = """
    cfg = json.loads(ARG)
    from tarvon import current_job
    from tarvon._tarvon import PyTaskConfig
    q = Queue(**cfg["store"], workers=4)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.parent")
    def parent(_n):
        if current_job().retry_count == 0:
            raise RuntimeError("the parent's first attempt fails")

    q.task(name="t.child")(lambda _n: None)
    ready()
    q.run_worker(drain_timeout_secs=5, task_configs=[PyTaskConfig("t.parent", max_retries=3, retry_delays=[0.5])])
"""

OTHERS = 2000
ROUNDS = 20


def parent_run(engine):
    """A parent step, its dependent, and OTHERS more steps after it: the cancellation ends the dependents first, the
    first of them some scripts before the parent."""
    b = PyWorkflowBuilder()
    b.add_step("parent", "t.parent")
    b.add_step("child", "t.child", after=["parent"])
    names = ["parent", "child"]
    for i in range(OTHERS):
        b.add_step(f"o{i}", "t.child", after=["parent"])
        names.append(f"o{i}")
    dag, meta = b.serialize()
    return engine.submit_workflow("parent", 1, dag, meta, {n: payload(n) for n in names}).run_id


@pytest.mark.long_running
@pytest.mark.parametrize("store", ["redis"], indirect=True)
def test_a_redis_cancel_never_ends_a_dependent_because_of_a_parent_that_then_runs(store, tmp_path):
    engine = store.engine()
    worker = start_worker(tmp_path, CLAIMER, json.dumps({"store": store.options}), name="claimer.py")
    try:
        judged = tries = 0
        while judged < ROUNDS and tries < 3 * ROUNDS:
            tries += 1
            run_id = parent_run(engine)
            nodes = nodes_of(engine, run_id)
            parent, child = nodes["parent"].job_id, nodes["child"].job_id

            seen = []

            def retried():
                seen.append(engine.get_job(parent))
                return seen[-1].retry_count >= 1

            # The cancellation starts while the parent waits out its retry's backoff, 100 to 300 ms before it is due.
            # On a busy machine the round may first see the parent after its backoff: it is made again.
            assert wait_for(retried, 60, step=0.002), seen[-1].status
            if seen[-1].status != "pending":
                continue
            due = seen[-1].scheduled_at
            start_at = due / 1000.0 - random.uniform(0.1, 0.3)
            wait_for(lambda: time.time() >= start_at, 5, step=0.001)
            engine.cancel_workflow_run(run_id)
            parent_job, child_job = engine.get_job(parent), engine.get_job(child)
            assert engine.get_workflow_run_status(run_id).state == "cancelled"
            if parent_job.status != "cancelled" and child_job.status == "cancelled":
                # The jobs' cancellation stamps its start: on a busy machine it may reach the store less than 100 ms
                # before the parent is due, or after a worker claimed it (a job claimed before its cancellation runs,
                # on every store). Such a round is not the case meant, and is made again.
                if due - child_job.completed_at < 100:
                    continue
            judged += 1
            assert parent_job.status == "cancelled" or child_job.status != "cancelled", (
                judged, parent_job.status, child_job.status, child_job.error, due - child_job.completed_at)
        assert judged == ROUNDS, (judged, tries)
    finally:
        stop_process(worker)


# Cancels the run argv[2] on the store at argv[1], its log lines on stdout; prints the error it raises.
CUT_CANCEL = """
import logging, sys
logging.basicConfig(level=logging.WARNING, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
import tarvon._tarvon as native
native._init_native_logging()
engine = native.VeZadad(backend="redis", db_url=sys.argv[1])
try:
    engine.cancel_workflow_run(sys.argv[2])
except RuntimeError as exc:
    print("RAISED|" + str(exc), flush=True)
# The next call into the module hands the native log records queued meanwhile to logging.
engine.get_workflow_run_status(sys.argv[2])
"""


def test_a_cut_redis_cancel_tells_what_it_did_and_the_call_that_ends_the_rest(own_redis):  # noqa: F811
    from redis_fixtures import RedisClient

    server = own_redis()
    engine = VeZadad(backend="redis", db_url=server.url)
    b = PyWorkflowBuilder()
    names = [f"s{i}" for i in range(random.randint(3, 6))]
    for name in names:
        b.add_step(name, "t.step")
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("cut", 1, dag, meta, {n: payload(n) for n in names}).run_id
    client = RedisClient(server.url, 0)
    try:
        # Every write refused, as at maxmemory.
        client.command("CONFIG", "SET", "maxmemory", "1")
        out = subprocess.run([sys.executable, "-c", CUT_CANCEL, server.url, run_id], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        told = next(line for line in lines if line.startswith("RAISED|")).split("|", 1)[1]
        assert f"cancel_workflow_run('{run_id}') again" in told, told
        assert f"0 of its {len(names)} pending step jobs were cancelled" in told, told
        assert "held back from workers only until" in told, told
        # The log says the same, in the same words.
        text = told.split("cancelling workflow run", 1)[1]
        assert any("|WARNING|" in line and text in line for line in lines), out.stdout
        assert engine.get_workflow_run_status(run_id).state == "running"
        client.command("CONFIG", "SET", "maxmemory", "0")
        # The call it names ends the rest.
        engine.cancel_workflow_run(run_id)
    finally:
        client.close()
    assert engine.get_workflow_run_status(run_id).state == "cancelled"
    assert {node.status for node in nodes_of(engine, run_id).values()} == {"skipped"}
