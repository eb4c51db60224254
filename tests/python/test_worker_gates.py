"""A job that can run is not held back by jobs a dispatch gate refuses, on every store: 500 pending jobs of a task
over its rate limit or at its concurrency cap, or behind its open circuit breaker, at a higher priority than a job
of another task, and the same at queue level (queue_configs rate limit and cap) with the runnable job on another
queue. The gated jobs stay pending, and the other job runs."""

import json
import logging
import threading

import cloudpickle
import pytest

from tarvon._tarvon import PyTaskConfig
from worker_jobs import WorkerThread, wait_until

pytestmark = [pytest.mark.usefixtures("no_queue_ref"), pytest.mark.long_running]

GATED = 500
# However loaded the machine: the job behind the gated ones runs in far less when it is not held back by them.
RUN_WITHIN = 60.0
# What a worker logs once it claims nothing more and has put back what it held unstarted.
STOPPING = "[tarvon] stopping: waiting at most 5 s for running jobs"


def enqueue_many(q, task, queue, n=GATED, priority=10, max_retries=3):
    payload = cloudpickle.dumps(((), {}))
    q.engine.enqueue_batch([task] * n, [payload] * n, queues=[queue] * n, priorities=[priority] * n,
                           max_retries_list=[max_retries] * n)


class Gated:
    """The gated task's runs: counted, and held running until `release` when `hold` is set (so that a cap stays
    reached)."""

    def __init__(self, hold):
        self.hold = hold
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.runs = 0

    def run(self):
        with self.lock:
            self.runs += 1
        if self.hold:
            self.release.wait(RUN_WITHIN)


def run_past_the_gated(store, caplog, gated, gated_queue, other_queue, configs, **worker_options):
    """Enqueues the gated jobs, then the other job at priority 0, runs a worker of 8 threads until the other job is
    complete, and answers the gated task's runs and its jobs pending once the worker has stopped: while it runs, its
    claim rounds go on taking gated jobs that the gate then puts back, and its stop puts back what it holds."""
    caplog.set_level(logging.INFO, logger="_tarvon.py_queue.worker")
    q = store.queue(workers=8)
    q.task(name="gated")(gated.run)
    q.task(name="other")(lambda: "ran")
    enqueue_many(q, "gated", gated_queue)
    other = q.enqueue("other", (), queue=other_queue, priority=0)
    run = WorkerThread(q.run_worker, task_configs=configs, drain_timeout_secs=5, **worker_options)
    try:
        assert wait_until(lambda: q.get_job(other.id).status == "complete", timeout=RUN_WITHIN)
    finally:
        # The held job ends once the worker claims nothing more, so that the slot it frees starts no other gated job.
        q.engine.request_shutdown()
        wait_until(lambda: STOPPING in [r.getMessage() for r in caplog.records], timeout=RUN_WITHIN)
        gated.release.set()
        run.stop(q.engine)
    return gated.runs, store.count("jobs", "task_name = 'gated' AND status = 0")


@pytest.mark.parametrize("gate", ["rate_limit", "max_concurrent"])
def test_a_job_runs_past_the_refused_jobs_of_a_task_over_its_rate_limit_or_at_its_cap(store, caplog, gate):
    # One token a minute (the bucket starts with one), or one running job of the task that does not end.
    config = PyTaskConfig("gated", rate_limit="1/m") if gate == "rate_limit" else PyTaskConfig("gated", max_concurrent=1)
    gated = Gated(hold=gate == "max_concurrent")
    runs, pending = run_past_the_gated(store, caplog, gated, "default", "default", [config])
    assert runs == 1
    assert pending == GATED - 1


@pytest.mark.parametrize("gate", ["rate_limit", "max_concurrent"])
def test_a_job_on_another_queue_runs_past_the_refused_jobs_of_a_gated_queue(store, caplog, gate):
    # Queue a comes first in the worker's queues, and its jobs are due: without the hold every claim would take them.
    setting = {"rate_limit": "1/m"} if gate == "rate_limit" else {"max_concurrent": 1}
    gated = Gated(hold=gate == "max_concurrent")
    runs, pending = run_past_the_gated(store, caplog, gated, "a", "b", [], queues=["a", "b"],
                                       queue_configs=json.dumps({"a": setting}))
    assert runs == 1
    assert pending == GATED - 1


def test_a_job_runs_past_the_jobs_of_a_task_behind_its_open_circuit_breaker(store):
    q = store.queue(workers=8)
    failures = []

    @q.task(name="gated")
    def gated():
        failures.append(1)
        raise RuntimeError("down")

    @q.task(name="other")
    def other():
        return "ran"

    # The first failure opens the breaker for ten minutes; the jobs dispatched before it was recorded fail too.
    config = PyTaskConfig("gated", max_retries=0, circuit_breaker_threshold=1, circuit_breaker_window=60,
                          circuit_breaker_cooldown=600)
    enqueue_many(q, "gated", "default", max_retries=0)
    job = q.enqueue("other", (), priority=0)
    run = WorkerThread(q.run_worker, task_configs=[config], drain_timeout_secs=5)
    try:
        assert wait_until(lambda: q.get_job(job.id).status == "complete", timeout=RUN_WITHIN)
        [breaker] = q.list_circuit_breakers()
        assert breaker["state"] == "open"
    finally:
        run.stop(q.engine)
    ran = len(failures)
    assert 1 <= ran < GATED // 2
    assert store.count("jobs", "task_name = 'gated' AND status = 0") == GATED - ran
