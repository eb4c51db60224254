"""A stop never leaves behind a claim the worker did not see: when the stop cuts a claim short after the store took
it (the server committed it and the answer was lost with the cut call), the worker asks the store before it exits
which jobs it holds under its own claims and puts them back, like the jobs it had not started. The test module
makes every claim that took jobs hold its answer until the stop and then lose it."""

import json
import signal

import cloudpickle
import pytest

from durability_helpers import start_worker, wait_for

JOBS = 5

WORKER = """
    cfg = json.loads(ARG)
    testing().tarvon_testing_set_claims_lost_at_stop(1)
    q = Queue(**cfg["options"], scheduler_batch_size=cfg["batch"])

    @q.task(name="t")
    def t():
        print("ran", flush=True)

    ready()
    try:
        q.run_worker(drain_timeout_secs=5)
        print("RETURNED", flush=True)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
    for line in LINES.lines:
        print("LOG " + line, flush=True)
"""


@pytest.mark.parametrize("batch", [1, 10], ids=["single", "batch"])
def test_a_claim_the_stop_cut_after_the_store_took_it_is_put_back(tmp_path, store, batch):
    engine = store.engine()
    ids = [engine.enqueue("t", cloudpickle.dumps(((), {}))).id for _ in range(JOBS)]
    proc = start_worker(tmp_path, WORKER, json.dumps({"options": store.options, "batch": batch}))
    try:
        # The claim has landed: its jobs are running, under the worker's claim, and nothing dispatched them.
        assert wait_for(lambda: store.count("jobs", "status = 1") >= 1, 60), "no claim landed"
        taken = store.count("jobs", "status = 1")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "RETURNED" in out.splitlines(), out + err
    assert "ran" not in out.splitlines(), out
    assert store.count("jobs", "status = 1") == 0, out + err
    assert store.count("execution_claims") == 0, out + err
    assert [engine.get_job(i).status for i in ids] == ["pending"] * JOBS
    # Told once, with the jobs put back: at least those seen running before the stop.
    told = [line for line in out.splitlines() if "the stop cut a claim short" in line]
    head = "LOG INFO [tarvon] stopping: the stop cut a claim short after the store took it; jobs it claimed, put back: "
    assert len(told) == 1 and told[0].startswith(head), out
    assert taken <= int(told[0][len(head):]) <= JOBS, out
