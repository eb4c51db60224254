"""Workflows across processes: a worker process runs the step jobs of 100 runs in graph order, each task finding its
own node; two processes register one new definition at once; and a submission waiting for SQLite's write lock held
by another process lets the other Python threads run."""

import json
import subprocess
import sys
import textwrap
import threading
import time

from tarvon._tarvon import VeZadad
from workflow_helpers import nodes_of, submit_chain

RUNS = 100

WORKER = textwrap.dedent(
    """
    import json, sys, threading
    from tarvon import Queue, current_job

    options, out = json.loads(sys.argv[1]), sys.argv[2]
    q = Queue(workers=4, **options)
    seen = []

    def step(name):
        job = current_job()
        meta = json.loads(job.metadata)
        status = q.get_workflow_run_status(meta["workflow_run_id"])
        entry = status.node_statuses().get(meta["workflow_node_name"])
        seen.append([meta["workflow_run_id"], name, meta["workflow_node_name"], job.job_id,
                     entry and entry["job_id"], status.state])

    @q.task(name="t.a")
    def a(_):
        step("a")

    @q.task(name="t.b")
    def b(_):
        step("b")

    def stop_when_done():
        # Every run has ended once no run is pending or running.
        stop = threading.Event()
        while not stop.wait(0.05):
            if not q.list_workflow_runs(state="running", limit=1) and not q.list_workflow_runs(state="pending", limit=1):
                break
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(drain_timeout_secs=10)
    with open(out, "w") as f:
        json.dump(seen, f)
    """
)


def test_a_worker_process_runs_the_steps_of_100_runs(store, tmp_path):
    engine = store.engine()
    runs = {submit_chain(engine).run_id for _ in range(RUNS)}
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    out = tmp_path / "seen.json"
    done = subprocess.run([sys.executable, str(script), json.dumps(store.options), str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(out.read_text())
    assert len(seen) == 2 * RUNS
    assert {(run, node) for run, _, node, *_ in seen} == {(r, n) for r in runs for n in "ab"}
    for run, task_step, node, job_id, node_job, state in seen:
        assert task_step == node and node_job == job_id and state == "running", (run, node)
    # b ran after a in every run: its dependency held it back.
    order = {(run, node): i for i, (run, _, node, *_) in enumerate(seen)}
    assert all(order[(r, "a")] < order[(r, "b")] for r in runs)
    assert store.count("archived_jobs", "status = 2") == 2 * RUNS


SUBMITTER = textwrap.dedent(
    """
    import json, sys, time
    sys.path.insert(0, sys.argv[3])
    from tarvon._tarvon import VeZadad
    from workflow_helpers import submit_chain

    options, go = json.loads(sys.argv[1]), sys.argv[2]
    engine = VeZadad(**options)
    while not __import__("os").path.exists(go):
        time.sleep(0.001)
    ids = {submit_chain(engine, wf="raced", version=7).definition_id for _ in range(50)}
    print(json.dumps(sorted(ids)))
    """
)


def test_two_processes_register_one_new_definition_at_once(store, tmp_path):
    import os

    script = tmp_path / "submit.py"
    script.write_text(SUBMITTER)
    go = tmp_path / "go"
    here = os.path.dirname(os.path.abspath(__file__))
    procs = [subprocess.Popen([sys.executable, str(script), json.dumps(store.options), str(go), here],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    go.write_text("")
    outs = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        assert p.returncode == 0, err
        outs.append(json.loads(out))
    assert outs[0] == outs[1] and len(outs[0]) == 1
    engine = store.engine()
    runs = engine.list_workflow_runs(definition_name="raced", limit=500)
    assert len(runs) == 100
    assert {r.definition_id for r in runs} == set(outs[0])


LOCK_HOLDER = textwrap.dedent(
    """
    import sqlite3, sys
    c = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
    c.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    sys.stdin.readline()
    c.execute("COMMIT")
    """
)


def test_other_threads_run_while_a_submission_waits_for_the_write_lock(tmp_path):
    path = str(tmp_path / "q.db")
    engine = VeZadad(db_path=path)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        submitting = threading.Event()
        ran = []

        def other_thread():
            # Each sleep(0) hands the interpreter lock over: the main thread is soon inside the submission, and
            # from then on this loop runs only while the submission has let go of the lock. A submission that
            # kept it would wait out SQLite's busy timeout and fail "database is locked".
            submitting.wait()
            for i in range(200):
                ran.append(i)
                time.sleep(0)
            holder.stdin.write("\n")
            holder.stdin.flush()

        t = threading.Thread(target=other_thread)
        t.start()
        submitting.set()
        h = submit_chain(engine)
        t.join()
        assert len(ran) == 200
        assert engine.get_workflow_run_status(h.run_id).state == "running"
        assert set(nodes_of(engine, h.run_id)) == {"a", "b"}
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
