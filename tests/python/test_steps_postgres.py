"""Durable steps of a task running under run_worker on a PostgreSQL queue: a retried attempt replays the steps the
first one recorded instead of running them again, and an attempt whose execution claim another worker took over
cannot commit a step.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_PG_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import threading

import cloudpickle
import pytest

from tarvon import Queue, context, current_job, steps
from tarvon._tarvon import PyTaskConfig
from tarvon.steps.errors import StepError, StepSupersededError
from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from test_worker_run import Run
from worker_jobs import wait_until


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


def test_a_retried_task_replays_the_steps_it_recorded_on_postgres(pg_url, schema):
    q = Queue(backend="postgres", db_url=pg_url, schema=schema, workers=1)
    calls = []

    def step(label):
        calls.append(label)
        return {"label": label, "n": len(calls)}

    @q.task(name="pipeline", max_retries=2)
    def pipeline():
        a = steps.run("fetch", step, "fetch")
        b = steps.run("transform", step, "transform")
        if current_job().retry_count == 0:
            raise RuntimeError("lost the connection after the second step")
        c = steps.run("save", step, "save")
        return [a, b, c]

    job = pipeline.delay()
    run = Run(q.run_worker, task_configs=[PyTaskConfig("pipeline", retry_delays=[0.05, 0.05])],
              drain_timeout_secs=5)
    try:
        assert wait_until(lambda: q.get_job(job.id).status == "complete", timeout=30)
    finally:
        run.stop(q.engine)

    assert calls == ["fetch", "transform", "save"]
    stored = psql(pg_url, f"SELECT retry_count || '|' || encode(result, 'hex') FROM \"{schema}\".archived_jobs "
                          f"WHERE id = '{job.id}'")
    retries, result = stored.split("|")
    assert retries == "1"
    # The replayed steps answered with the results the first attempt recorded.
    assert cloudpickle.loads(bytes.fromhex(result)) == [
        {"label": "fetch", "n": 1},
        {"label": "transform", "n": 2},
        {"label": "save", "n": 3},
    ]


def test_an_attempt_that_was_superseded_cannot_commit_a_step_on_postgres(pg_url, schema):
    q = Queue(backend="postgres", db_url=pg_url, schema=schema, workers=1)
    first_done = threading.Event()
    superseded = threading.Event()
    raised = []

    @q.task(name="overtaken")
    def overtaken():
        steps.run("one", lambda: 1)
        first_done.set()
        assert superseded.wait(10)
        try:
            steps.run("two", lambda: 2)
        except StepError as exc:
            raised.append(exc)
            raise

    job = overtaken.delay()
    run = Run(q.run_worker, drain_timeout_secs=5)
    try:
        assert first_done.wait(15)
        # Another worker takes the job over, as the orphan recovery does for a worker it presumes dead.
        psql(pg_url, f"UPDATE \"{schema}\".execution_claims SET worker_id = 'someone-else' WHERE job_id = '{job.id}'")
        superseded.set()
        assert wait_until(lambda: raised, timeout=15)
    finally:
        run.stop(q.engine)

    exc = raised[0]
    assert type(exc) is StepSupersededError
    assert exc.should_retry is False
    assert str(exc) == f"execution claim lost for job {job.id}"
    assert psql(pg_url, f"SELECT string_agg(step_key, ',') FROM \"{schema}\".job_steps "
                        f"WHERE job_id = '{job.id}'") == "one#0"
