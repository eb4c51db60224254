"""A run's cancellation is decided before anything else it does, on every store: once `cancel_workflow_run` returns,
no step job of the run is pending and no retry of a step is claimed, however fast its steps fail and retry; on
PostgreSQL a cancellation never fails on a deadlock with its own steps' reports; and a step whose job completed
while its run was cancelled, its worker killed before the report, has its node settled by the pass a worker makes as
it starts."""

import gc
import json
import os
import random
import signal
import threading
import time

from conftest import PG_TEMPLATE_SCHEMA, psql
from durability_helpers import start_worker, stop_process, wait_for
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import nodes_of, payload

CHAINS = 40
# Rounds per store in one test run (the property held in 20 of 20 rounds per store when probed).
ROUNDS = 10

# One of two worker processes of 8 threads. "t.a" fails within 0.2 s and is retried 0.02 s later, attempt after
# attempt; "t.b" completes. Each start is logged (job id, attempt, wall time). Every start checks the step's claim
# (the knob of the start's check), so a step its worker claimed before the cancel and had not started is not
# started: any start after the cancel returned would be a claim after it.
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
            late = [entry for entry in starts(log) if entry[0] in ours and entry[2] >= returned]
            assert late == [], (round_, late)
            assert engine.get_workflow_run_status(run_id).state == "cancelled"
            # Every node settled: a skipped step, or one whose attempt failed after the cancel (failed with it).
            nodes = nodes_of(engine, run_id)
            assert [n for n, node in nodes.items() if node.status not in ("skipped", "failed")] == [], round_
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


def deadlocks(url):
    """The deadlocks the server has counted in the test's database."""
    return int(psql(url, "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"))


def other_backends(url):
    return int(psql(url, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND pid <> pg_backend_pid()"))


def test_postgres_cancels_racing_their_steps_reports_never_fail_and_make_no_deadlock(pg_store_url, tmp_path):
    url = pg_store_url
    options = {"backend": "postgres", "db_url": url, "schema": PG_TEMPLATE_SCHEMA}
    before = deadlocks(url)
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
    # Each server process counts its deadlocks until it ends: the count is read once every other has.
    del engine
    gc.collect()
    assert wait_for(lambda: other_backends(url) == 0, 60)
    assert deadlocks(url) == before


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
