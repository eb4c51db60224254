"""A run's cancellation is decided before anything else it does, on every store: once `cancel_workflow_run` returns,
no step job of the run is pending and no retry of a step is claimed, however fast its steps fail and retry; on
PostgreSQL a cancellation never fails on a deadlock with its own steps' reports; and a step whose job completed
while its run was cancelled, its worker killed before the report, has its node settled by the pass a worker makes as
it starts."""

import json
import os
import random
import signal
import threading
import time

from conftest import PG_TEMPLATE_SCHEMA
from durability_helpers import start_worker, stop_process, wait_for
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import nodes_of, payload

CHAINS = 40
# Rounds per store in one test run (the property held in 20 of 20 rounds per store when probed).
ROUNDS = 10

# One of two worker processes of 8 threads. "t.a" fails within 0.2 s and is retried 0.02 s later, attempt after
# attempt; "t.b" completes. Each start is logged (job id, attempt, wall time). Every start checks the step's claim
# (the knob of the start's check), so a step its worker claimed before the cancel and had not started is mostly not
# started.
CHURN_WORKER = """
    cfg = json.loads(ARG)
    import random
    from tarvon import current_job
    from tarvon._tarvon import PyTaskConfig
    lib = testing()
    lib.tarvon_testing_set_channel_recheck_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_channel_recheck_ms(0)
    q = Queue(**cfg["store"], workers=8)
    q.workflow_reconcile_interval = 3600.0

    def log_start():
        job = current_job()
        with open(cfg["log"], "a") as f:
            f.write(f"{job.job_id} {job.retry_count} {time.time()!r}\\n")

    @q.task(name="t.a")
    def a(_n):
        log_start()
        time.sleep(random.uniform(0.0, 0.2))
        raise RuntimeError("fails fast")

    @q.task(name="t.b")
    def b(_n):
        log_start()

    ready()
    q.run_worker(drain_timeout_secs=5,
                 task_configs=[PyTaskConfig("t.a", max_retries=1000, retry_delays=[0.02])])
"""


def starts(path):
    """(job id, attempt, wall time) of each start logged."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(job, int(attempt), float(at)) for job, attempt, at in (line.split() for line in f if line.strip())]


def chains_run(engine, chains, wf="churn", retries=1000):
    b = PyWorkflowBuilder()
    for i in range(chains):
        b.add_step(f"a{i}", "t.a", max_retries=retries)
        b.add_step(f"b{i}", "t.b", after=[f"a{i}"])
    dag, meta = b.serialize()
    names = [f"{s}{i}" for i in range(chains) for s in "ab"]
    return engine.submit_workflow(wf, 1, dag, meta, {n: payload(n) for n in names}).run_id


def test_no_retry_is_pending_or_claimed_once_the_cancel_of_a_churning_run_returned(store, tmp_path):
    engine = store.engine()
    log = str(tmp_path / "starts")
    arg = json.dumps({"store": store.options, "log": log})
    workers = [start_worker(tmp_path, CHURN_WORKER, arg, name=f"churn-{w}.py") for w in range(2)]
    try:
        for round_ in range(ROUNDS):
            run_id = chains_run(engine, CHAINS)
            jobs = [node.job_id for node in nodes_of(engine, run_id).values()]
            ours = set(jobs)
            assert wait_for(lambda: any(job in ours for job, _, _ in starts(log)), 60)
            # Retries churn: the first attempts fail and come back 0.02 s later, again and again.
            time.sleep(random.uniform(0.2, 0.8))
            engine.cancel_workflow_run(run_id)
            returned = time.time()
            pending = [j for j in jobs if engine.get_job(j).status == "pending"]
            assert pending == [], (round_, pending)
            # Each attempt running at the cancel fails within 0.2 s and ends with its run.
            assert wait_for(lambda: all(engine.get_job(j).status not in ("pending", "running") for j in jobs), 60), \
                [engine.get_job(j).status for j in jobs]
            # A start logged after the call returned is an attempt claimed before it whose start check came just
            # before the cancel asked it to stop (a body then runs once, never again): the claim, the attempt's
            # started_at, came before the call returned. No retry was claimed after it.
            for job_id, attempt, at in starts(log):
                if job_id not in ours or at < returned:
                    continue
                job = engine.get_job(job_id)
                assert (job.retry_count, job.status, job.error) == (attempt, "cancelled", "workflow run cancelled"), \
                    (round_, job_id, attempt)
                assert job.started_at < returned * 1000, (round_, job_id, attempt, job.started_at, returned)
            assert engine.get_workflow_run_status(run_id).state == "cancelled"
            # Every node settles: a skipped step, one whose attempt failed after the cancel (failed with it), or one
            # asked to stop before its start (failed by its worker's report, which comes a little later).
            assert wait_for(lambda: all(n.status in ("skipped", "failed") for n in nodes_of(engine, run_id).values()),
                            60), (round_, {n: node.status for n, node in nodes_of(engine, run_id).items()})
    finally:
        for worker in workers:
            stop_process(worker)


# Steps that report at once: two worker processes of 8 threads end every step within 5 ms of its start; a third of
# the first steps fail (with no retry: the failure's report skips the rest of the chain and cancels its job).
QUICK_WORKER = """
    cfg = json.loads(ARG)
    import random
    q = Queue(**cfg["store"], workers=8)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.a")
    def a(_n):
        time.sleep(random.uniform(0.0, 0.005))
        if random.random() < 0.3:
            raise RuntimeError("fails")

    @q.task(name="t.b")
    def b(_n):
        time.sleep(random.uniform(0.0, 0.005))

    ready()
    q.run_worker(drain_timeout_secs=5)
"""


SERVER_LOG = os.path.join(os.environ.get("TARVON_SERVICES_DIR") or "/tmp/tarvon-test-services", "pg", "server.log")


def log_size():
    return os.path.getsize(SERVER_LOG)


def deadlocked_relations(since):
    """The relation each deadlock the server logged after `since` (a size of its log) broke a wait on, by the
    CONTEXT line of the same server process."""
    with open(SERVER_LOG, errors="replace") as f:
        f.seek(since)
        lines = f.read().splitlines()
    found = []
    for i, line in enumerate(lines):
        if "ERROR:  deadlock detected" not in line:
            continue
        pid = line.split("[", 1)[1].split("]", 1)[0]
        context = next((later for later in lines[i + 1:] if f"[{pid}] CONTEXT:" in later), "")
        found.append(context.rsplit("relation ", 1)[-1] if "relation " in context else context)
    return found


def test_postgres_cancels_racing_their_steps_reports_never_fail_nor_deadlock_over_a_runs_rows(pg_store_url, tmp_path):
    url = pg_store_url
    options = {"backend": "postgres", "db_url": url, "schema": PG_TEMPLATE_SCHEMA}
    since = log_size()
    engine = VeZadad(**options)
    arg = json.dumps({"store": options})
    workers = [start_worker(tmp_path, QUICK_WORKER, arg, name=f"quick-{w}.py") for w in range(2)]
    failures = []
    try:
        for round_ in range(3):
            runs = [chains_run(engine, 15, wf=f"quick{round_}", retries=0) for _ in range(12)]
            first = nodes_of(engine, runs[0])["a0"].job_id
            assert wait_for(lambda: engine.get_job(first).status != "pending", 60)

            def cancel(mine):
                for run_id in mine:
                    try:
                        engine.cancel_workflow_run(run_id)
                    except Exception as exc:  # noqa: BLE001 (what is asserted is that none raises)
                        failures.append((run_id, repr(exc)))

            threads = [threading.Thread(target=cancel, args=(runs[t::2],)) for t in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert failures == [], failures
            for run_id in runs:
                assert engine.get_workflow_run_status(run_id).state in ("cancelled", "completed", "failed"), run_id
    finally:
        for worker in workers:
            stop_process(worker)
    # No deadlock over a run's rows: every writer of a run's nodes or row takes the run's row first. (Two
    # cancellations of overlapping sets of pending jobs, the run's and a batch of failures' cascades, may still lose
    # one on a loaded machine; the store makes such a step again, and no call fails of it.)
    assert [r for r in deadlocked_relations(since) if r != '"jobs"'] == []


# The first worker: "t.s" blocks until the test says so, then completes; the worker's report of it never comes (the
# tracker's queue swallows it and tells the test), and the test kills the worker.
UNREPORTED = """
    cfg = json.loads(ARG)
    import tarvon._workflow_tracker as tracker
    def swallowed(self, job_id, *rest):
        with open(cfg["reported"], "w") as f:
            f.write(job_id)
    tracker.WorkflowTracker.report = swallowed
    q = Queue(**cfg["store"], workers=2)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.s")
    def s(_n):
        with open(cfg["started"], "w") as f:
            f.write("started")
        while not os.path.exists(cfg["go"]):
            time.sleep(0.01)

    ready()
    q.run_worker(drain_timeout_secs=5)
"""

# A worker started afterwards, on a queue no step is on; its timed passes would come an hour later.
LATER = """
    cfg = json.loads(ARG)
    q = Queue(**cfg["store"], workers=1)
    q.workflow_reconcile_interval = 3600.0
    ready()
    q.run_worker(["elsewhere"], drain_timeout_secs=5)
"""


def test_a_step_completed_unreported_under_a_cancelled_run_settles_at_the_start_of_a_later_worker(store, tmp_path):
    engine = store.engine()
    b = PyWorkflowBuilder()
    b.add_step("s", "t.s")
    b.add_step("after", "t.s", after=["s"])
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("unreported", 1, dag, meta, {n: payload(n) for n in ("s", "after")}).run_id
    job = nodes_of(engine, run_id)["s"].job_id
    files = {k: str(tmp_path / k) for k in ("started", "go", "reported")}
    arg = json.dumps({"store": store.options, **files})
    first = start_worker(tmp_path, UNREPORTED, arg, name="unreported.py")
    later = None
    try:
        assert wait_for(lambda: os.path.exists(files["started"]), 60)
        # The cancel finds the step running and leaves its node to its report.
        engine.cancel_workflow_run(run_id)
        assert nodes_of(engine, run_id)["s"].status == "pending"
        open(files["go"], "w").close()
        assert wait_for(lambda: os.path.exists(files["reported"]), 60)
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=30)
        assert engine.get_job(job).status in ("complete", "completed")
        assert nodes_of(engine, run_id)["s"].status == "pending"
        later = start_worker(tmp_path, LATER, json.dumps({"store": store.options}), name="later.py")
        assert wait_for(lambda: nodes_of(engine, run_id)["s"].status != "pending", 60, step=0.05)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        if later is not None:
            stop_process(later)
    nodes = nodes_of(engine, run_id)
    assert (nodes["s"].status, nodes["after"].status) == ("completed", "skipped")
    assert engine.get_workflow_run_status(run_id).state == "cancelled"
