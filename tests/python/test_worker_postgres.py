"""run_worker on a PostgreSQL queue end to end: a job that succeeds, one that fails and is retried until it
succeeds, one that fails until it is dead-lettered; and two worker processes sharing 10,000 jobs, each job run
and completed exactly once.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_PG_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import subprocess
import sys
import textwrap

import cloudpickle
import pytest

from tarvon import Queue, context, current_job
from tarvon._tarvon import PyTaskConfig, VeZadad
from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from test_worker_run import Run
from worker_jobs import wait_until

JOBS = 10_000


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


def test_success_retry_and_dead_letter_on_postgres(pg_url, schema):
    q = Queue(backend="postgres", db_url=pg_url, schema=schema, workers=2)
    attempts = {"shaky": [], "broken": []}

    @q.task(name="double")
    def double(n):
        return 2 * n

    @q.task(name="shaky")
    def shaky():
        attempts["shaky"].append(current_job().retry_count)
        if len(attempts["shaky"]) < 3:
            raise RuntimeError(f"shaky failure {len(attempts['shaky'])}")
        return "steady"

    @q.task(name="broken")
    def broken():
        attempts["broken"].append(current_job().retry_count)
        raise ValueError("always broken")

    ok = double.delay(21)
    flaky = q.enqueue("shaky", (), max_retries=3)
    dead = q.enqueue("broken", (), max_retries=1)
    configs = [PyTaskConfig(name, retry_delays=[0.01, 0.01, 0.01]) for name in ("shaky", "broken")]
    run = Run(q.run_worker, task_configs=configs, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: [q.get_job(j.id).status for j in (ok, flaky, dead)] == ["complete", "complete",
                                                                                          "dead"], timeout=30)
    finally:
        run.stop(q.engine)

    stored = psql(pg_url, f"SELECT encode(result, 'hex') FROM \"{schema}\".archived_jobs WHERE id = '{ok.id}'")
    assert cloudpickle.loads(bytes.fromhex(stored)) == 42
    assert attempts["shaky"] == [0, 1, 2]
    errors = q.get_job_errors(flaky.id)
    assert [e["attempt"] for e in errors] == [0, 1]
    assert ["shaky failure 1" in errors[0]["error"], "shaky failure 2" in errors[1]["error"]] == [True, True]
    assert attempts["broken"] == [0, 1]
    letters = psql(pg_url, f"SELECT COUNT(*) || '|' || MAX(retry_count) || '|' || "
                           f"BOOL_AND(error LIKE '%always broken%') FROM \"{schema}\".dead_letter "
                           f"WHERE original_job_id = '{dead.id}'")
    assert letters == "1|1|true"
    assert psql(pg_url, f'SELECT COUNT(*) FROM "{schema}".jobs') == "0"
    assert psql(pg_url, f'SELECT COUNT(*) FROM "{schema}".execution_claims') == "0"


WORKER = textwrap.dedent(
    """
    import sys, threading
    from tarvon import Queue

    url, schema, out = sys.argv[1], sys.argv[2], sys.argv[3]
    q = Queue(backend="postgres", db_url=url, schema=schema, workers=4)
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


def test_two_worker_processes_complete_every_job_exactly_once(pg_url, schema, tmp_path):
    engine = VeZadad(backend="postgres", db_url=pg_url, schema=schema)
    for start in range(0, JOBS, 1000):
        ids = range(start, min(start + 1000, JOBS))
        engine.enqueue_batch(["mark"] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids])
    assert engine.stats()["pending"] == JOBS
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    procs = [subprocess.Popen([sys.executable, str(script), pg_url, schema, str(tmp_path / f"ran{n}.txt")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(2)]
    for p in procs:
        _, err = p.communicate(timeout=300)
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
    counts = psql(pg_url, f'SELECT (SELECT COUNT(*) FROM "{schema}".jobs) || \'|\' || '
                          f'(SELECT COUNT(*) FROM "{schema}".archived_jobs WHERE status = 2) || \'|\' || '
                          f'(SELECT COUNT(*) FROM "{schema}".execution_claims) || \'|\' || '
                          f'(SELECT COUNT(*) FROM "{schema}".dead_letter)')
    assert counts == f"0|{JOBS}|0|0"
