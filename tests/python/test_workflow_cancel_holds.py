"""Once `cancel_workflow_run` returns, no new attempt of the run's steps starts, on every store: a step whose attempt
fails after the cancel is not retried but ends cancelled with its run, its node failed, in the store step that would
have retried it; a step that orphan recovery takes back from a killed worker likewise; a step a worker claimed and
had not started is not started where the worker checks its claim at the start. And one verdict settles a node from
its job, whichever of the cancel, the reconciliation pass or the store's end of a step meets it."""

import json
import os
import signal
import threading
import time

import pytest

from durability_helpers import start_worker, stop_process, wait_for
from tarvon._tarvon import PyWorkflowBuilder
from workflow_helpers import HOLDER, nodes_of, payload

CHAINS = 20

# One worker of 8 threads; every start is checked against the store (the knob of the start's claim check: a step
# asked to cancel by its run's cancellation is then never started). "t.a" logs each start (job id, attempt, wall
# time) and fails its first attempt once the test says so; "t.b" logs its start.
CHAIN_WORKER = """
    cfg = json.loads(ARG)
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
        return job

    @q.task(name="t.a")
    def a(_n):
        if log_start().retry_count == 0:
            while not os.path.exists(cfg["go"]):
                time.sleep(0.01)
            raise RuntimeError("the first attempt fails")

    @q.task(name="t.b")
    def b(_n):
        log_start()

    configs = [PyTaskConfig("t.a", max_retries=3, retry_delays=[0.05])] if cfg["short"] else []
    ready()
    q.run_worker(drain_timeout_secs=5, task_configs=configs)
"""


def starts(path):
    """(job id, attempt, wall time) of each start logged."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(job, int(attempt), float(at)) for job, attempt, at in (line.split() for line in f if line.strip())]


def chains_run(engine):
    b = PyWorkflowBuilder()
    for i in range(CHAINS):
        b.add_step(f"a{i}", "t.a", max_retries=3)
        b.add_step(f"b{i}", "t.b", after=[f"a{i}"])
    dag, meta = b.serialize()
    names = [f"{s}{i}" for i in range(CHAINS) for s in "ab"]
    return engine.submit_workflow("chains", 1, dag, meta, {n: payload(n) for n in names}).run_id


@pytest.mark.parametrize("backoff", ["short", "default"])
def test_no_attempt_of_a_cancelled_runs_steps_starts_after_the_cancel_returned(store, tmp_path, backoff):
    engine = store.engine()
    for round_ in range(5):
        log, go = str(tmp_path / f"starts-{round_}"), str(tmp_path / f"go-{round_}")
        run_id = chains_run(engine)
        jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
        arg = json.dumps({"store": store.options, "log": log, "go": go, "short": backoff == "short"})
        worker = start_worker(tmp_path, CHAIN_WORKER, arg, name=f"chains-{round_}.py")
        try:
            # The first attempts run (8 at a time); the cancel comes while they do, and they fail after it.
            assert wait_for(lambda: len(starts(log)) >= 8, 60), starts(log)
            engine.cancel_workflow_run(run_id)
            returned = time.time()
            open(go, "w").close()
            a_jobs = [jobs[f"a{i}"] for i in range(CHAINS)]
            assert wait_for(lambda: all(engine.get_job(j).status in ("cancelled", "dead", "complete", "completed")
                                        for j in a_jobs), 60), [engine.get_job(j).status for j in a_jobs]
        finally:
            stop_process(worker)
        logged = starts(log)
        started = {job for job, _, _ in logged}
        # No attempt started after the cancel returned: no retry, no b, no first attempt of an a claimed and
        # not yet started.
        assert [entry for entry in logged if entry[2] >= returned] == [], round_
        assert all(attempt == 0 for _, attempt, _ in logged), logged
        nodes = nodes_of(engine, run_id)
        for i in range(CHAINS):
            job = engine.get_job(jobs[f"a{i}"])
            node = nodes[f"a{i}"]
            if jobs[f"a{i}"] in started:
                # Its attempt ran and failed after the cancel: it ends with the run, and its node failed at once.
                assert (job.status, job.error, node.status, node.error) == (
                    "cancelled", "workflow run cancelled", "failed", "workflow run cancelled"), (round_, i, job.started_at, job.retry_count, [e for e in logged if e[0] == job.id])
            elif job.error == "cancelled by request":
                # Claimed and not started: asked to cancel by the run's cancellation, ended at its start.
                assert (job.status, node.status, node.error) == ("cancelled", "failed", "cancelled by request"), i
            else:
                # Never claimed: the cancel ended it, and its node is skipped.
                assert (job.status, job.error, node.status) == ("cancelled", "workflow run cancelled", "skipped"), \
                    (round_, i, job.status, job.error, node.status)
            assert nodes[f"b{i}"].status == "skipped"
        assert engine.get_workflow_run_status(run_id).state == "cancelled"


# One thread: the first step blocks until the test says so; the others wait claimed behind it. Every start checks
# its claim (the knob), and each start is logged.
ONE_THREAD = """
    cfg = json.loads(ARG)
    from tarvon import current_job
    lib = testing()
    lib.tarvon_testing_set_channel_recheck_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_channel_recheck_ms(cfg["recheck_ms"])
    q = Queue(**cfg["store"], workers=1)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.s")
    def s(_n):
        with open(cfg["log"], "a") as f:
            f.write(f"{current_job().job_id} 0 {time.time()!r}\\n")
        while not os.path.exists(cfg["go"]):
            time.sleep(0.01)

    ready()
    q.run_worker(drain_timeout_secs=5)
"""


# The start's claim check is where a worker learns of a cancel request for a step it holds: made for every start
# (0), none of the claimed steps starts; made only after a wait longer than the test (what a start soon after its
# claim meets), each claimed step starts once after the cancel, runs its body to its end and is not retried.
@pytest.mark.parametrize("recheck_ms", [0, 3_600_000], ids=["checked", "unchecked"])
def test_steps_claimed_and_not_started_when_their_run_is_cancelled_never_start(store, tmp_path, recheck_ms):
    engine = store.engine()
    b = PyWorkflowBuilder()
    names = [f"s{i}" for i in range(6)]
    for name in names:
        b.add_step(name, "t.s")
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("claimed", 1, dag, meta, {n: payload(n) for n in names}).run_id
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    log, go = str(tmp_path / "starts"), str(tmp_path / "go")
    worker = start_worker(tmp_path, ONE_THREAD,
                          json.dumps({"store": store.options, "log": log, "go": go, "recheck_ms": recheck_ms}))
    try:
        # One step runs; some of the others wait claimed (running in the store) behind it.
        assert wait_for(lambda: len(starts(log)) == 1, 60)
        assert wait_for(lambda: sum(engine.get_job(j).status == "running" for j in jobs.values()) >= 3, 60)
        before = {j for j in jobs.values() if engine.get_job(j).status == "running"}
        engine.cancel_workflow_run(run_id)
        # The worker may claim another step between the look above and the cancel; the cancel ends every step
        # still pending, and no claimed step leaves "running" before the one thread is free (the go below), so
        # the steps running now are exactly those claimed when the cancel was made.
        claimed = before | {j for j in jobs.values() if engine.get_job(j).status == "running"}
        open(go, "w").close()
        assert wait_for(lambda: all(engine.get_job(j).status not in ("pending", "running") for j in jobs.values()),
                        60), [engine.get_job(j).status for j in jobs.values()]
    finally:
        stop_process(worker)
    logged = [job for job, _, _ in starts(log)]
    ran = set(logged)
    assert len(logged) == len(ran), "no step starts twice"
    assert len(ran) == (1 if recheck_ms == 0 else len(claimed)), (ran, claimed)
    nodes = nodes_of(engine, run_id)
    for name, job_id in jobs.items():
        job = engine.get_job(job_id)
        if job_id in ran:
            assert job_id in claimed
            assert (job.status, nodes[name].status) in (("complete", "completed"), ("completed", "completed"))
        elif job_id in claimed:
            # Claimed, asked to cancel by the run's cancellation, never started.
            assert (job.status, job.error, nodes[name].status) == ("cancelled", "cancelled by request", "failed"), name
        else:
            assert (job.status, nodes[name].status) == ("cancelled", "skipped"), name
    assert engine.get_workflow_run_status(run_id).state == "cancelled"


# The second worker serves the steps' queue and logs any start of them; it finds the killed worker silent after 2 s
# (a reap every half second) and makes no reconciliation pass: the nodes settle at the recovery itself.
SECOND = """
    cfg = json.loads(ARG)
    import tarvon.queue
    from tarvon import current_job
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(2000)
    tarvon.queue.REAP_INTERVAL = 0.5
    q = Queue(**cfg["store"], workers=4)
    q.workflow_reconcile_interval = 3600.0

    @q.task(name="t.hold")
    def hold(_n):
        with open(cfg["log"], "a") as f:
            f.write(f"{current_job().job_id} {current_job().retry_count} {time.time()!r}\\n")

    ready()
    q.run_worker(drain_timeout_secs=5)
"""


def test_steps_a_killed_worker_held_never_run_again_once_their_run_is_cancelled(store, tmp_path):
    engine = store.engine()
    b = PyWorkflowBuilder()
    held = [f"h{i}" for i in range(4)]
    # Half with retries left (recovery would retry them), half with none (recovery would dead-letter them).
    for i, name in enumerate(held):
        b.add_step(name, "t.hold", max_retries=0 if i % 2 == 0 else 2)
    b.add_step("after", "t.hold", after=held)
    dag, meta = b.serialize()
    run_id = engine.submit_workflow("held", 1, dag, meta, {n: payload(n) for n in held + ["after"]}).run_id
    jobs = {name: node.job_id for name, node in nodes_of(engine, run_id).items()}
    log = str(tmp_path / "starts")
    arg = json.dumps({"store": store.options, "log": log})
    holder = start_worker(tmp_path, HOLDER, arg, name="holder.py")
    second = None
    try:
        assert wait_for(lambda: all(engine.get_job(jobs[n]).status == "running" for n in held), 60)
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
        engine.cancel_workflow_run(run_id)
        assert engine.get_workflow_run_status(run_id).state == "cancelled"
        second = start_worker(tmp_path, SECOND, arg, name="second.py")
        # Recovery takes each held step back and ends it with its run, its node settled in the same step.
        assert wait_for(lambda: all(nodes_of(engine, run_id)[n].status != "pending" for n in held), 90, step=0.1), \
            [(n, engine.get_job(jobs[n]).status) for n in held]
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
        if second is not None:
            stop_process(second)
    assert starts(log) == []
    nodes = nodes_of(engine, run_id)
    for name in held:
        job = engine.get_job(jobs[name])
        assert (job.status, job.error, job.retry_count) == ("cancelled", "workflow run cancelled", 0), name
        assert (nodes[name].status, nodes[name].error) == ("failed", "workflow run cancelled"), name
    assert nodes["after"].status == "skipped"
    assert engine.get_workflow_run_status(run_id).state == "cancelled"
