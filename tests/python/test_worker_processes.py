"""Two worker processes on one store share 10,000 jobs: every job runs to completion exactly once and none is left
running, on every store."""

import json
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

JOBS = 10_000

WORKER = textwrap.dedent(
    """
    import json, sys, threading
    from tarvon import Queue

    options, out = json.loads(sys.argv[1]), sys.argv[2]
    q = Queue(workers=4, **options)
    ran = []

    @q.task(name="mark")
    def mark(i):
        ran.append(i)

    def stop_when_done():
        # Every job finished: none pending or running in the store.
        stop = threading.Event()
        while not stop.wait(0.1):
            stats = q.engine.stats()
            if stats["pending"] == 0 and stats["running"] == 0:
                break
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(drain_timeout_secs=10)
    with open(out, "w") as f:
        f.write("\\n".join(map(str, ran)))
    """
)


@pytest.mark.long_running
def test_two_processes_complete_every_job_exactly_once(store, tmp_path):
    engine = store.engine(workers=4)
    for start in range(0, JOBS, 1000):
        ids = range(start, min(start + 1000, JOBS))
        engine.enqueue_batch(["mark"] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids])
    assert engine.stats()["pending"] == JOBS
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    procs = [subprocess.Popen([sys.executable, str(script), json.dumps(store.options), str(tmp_path / f"ran{n}.txt")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(2)]
    for p in procs:
        _, err = p.communicate(timeout=900)  # guards against a hang only
        assert p.returncode == 0, err
    ran = []
    per_process = []
    for n in range(2):
        text = (tmp_path / f"ran{n}.txt").read_text()
        mine = [int(x) for x in text.split()] if text else []
        per_process.append(len(mine))
        ran += mine
    assert len(ran) == JOBS, per_process
    assert sorted(ran) == list(range(JOBS))
    assert store.count("jobs") == 0
    assert store.count("archived_jobs", "status = 2") == JOBS
    assert store.count("execution_claims") == 0
    assert store.count("dead_letter") == 0
