"""Reading a job's outcome as values: `Queue.get_result` and `JobResult` (decoded result, error, notes as JSON)."""

import ctypes
import json

import cloudpickle
import pytest

import native_testing
from tarvon import JobResult, Queue
from test_pyjob import job_document
from worker_jobs import run_until_finished

_lib = native_testing.load()
_lib.tarvon_testing_make_job.argtypes = [ctypes.py_object]
_lib.tarvon_testing_make_job.restype = ctypes.py_object


@pytest.fixture
def queue(tmp_path):
    return Queue(db_path=str(tmp_path / "q.db"), workers=1)


def test_complete_and_dead_jobs_read_back_as_values(queue):
    @queue.task(name="quote")
    def quote(sku, qty=1):
        return {"sku": sku, "total": 12.5 * qty, "tags": ("a", "b")}

    @queue.task(name="reject", max_retries=0)
    def reject(sku):
        raise LookupError(f"unknown sku {sku}")

    good = queue.enqueue(quote, ("x-1",), {"qty": 2}, notes=json.dumps({"source": "web", "n": [1, 2]}))
    bad = reject.delay("nope")
    pending = queue.enqueue("never.run", (), queue="elsewhere")
    run_until_finished(queue, [good.id, bad.id])

    done = queue.get_result(good.id)
    assert isinstance(done, JobResult)
    assert (done.id, done.task_name, done.status, done.finished, done.succeeded) == (
        good.id, "quote", "complete", True, True)
    assert done.result == {"sku": "x-1", "total": 25.0, "tags": ("a", "b")}
    assert done.error is None and done.retry_count == 0
    assert done.notes == {"source": "web", "n": [1, 2]}
    assert done.job.id == good.id  # the record it was read from

    dead = queue.get_result(bad.id)
    assert (dead.status, dead.finished, dead.succeeded, dead.result, dead.notes) == ("dead", True, False, None, None)
    assert dead.error.startswith("LookupError: unknown sku nope")

    waiting = queue.get_result(pending.id)
    assert (waiting.status, waiting.finished, waiting.result, waiting.error) == ("pending", False, None, None)
    assert queue.get_result("01a27000-0000-7000-8000-000000000000") is None


@pytest.mark.parametrize("status, result, error, notes, expected", [
    ("Failed", None, "TimeoutError: gave up", '{"step":"ship"}', (None, "TimeoutError: gave up", {"step": "ship"})),
    ("Complete", list(cloudpickle.dumps([1, "two"])), None, "[1,2]", ([1, "two"], None, [1, 2])),
    ("Dead", None, "boom", None, (None, "boom", None)),
])
def test_every_finished_status_decodes_alike(status, result, error, notes, expected):
    job = _lib.tarvon_testing_make_job(job_document(status=status, result=result, error=error, notes=notes))
    seen = []

    def decode(task_name, data):
        seen.append(task_name)
        return cloudpickle.loads(data)

    r = JobResult(job, decode)
    assert (r.result, r.error, r.notes) == expected
    assert r.finished and r.status == status.lower()
    assert seen == (["send_email"] if result is not None else [])  # the queue's serializer of that task


def test_a_result_decodes_with_the_queues_own_serializer(tmp_path):
    class JsonQueue(Queue):
        def _serialize_result(self, task_name, value):
            return json.dumps(value).encode()

        def _deserialize_result(self, task_name, data):
            return json.loads(data)

    queue = JsonQueue(db_path=str(tmp_path / "q.db"), workers=1)

    @queue.task(name="listing")
    def listing():
        return {"items": [1, 2]}

    job = listing.delay()
    run_until_finished(queue, [job.id])
    assert queue.get_job(job.id).result_bytes == b'{"items": [1, 2]}'
    assert queue.get_result(job.id).result == {"items": [1, 2]}


def test_a_job_enqueued_by_task_or_name_keeps_the_tasks_settings_and_runs_on_its_queue(queue):
    """`Queue.enqueue` of a task, or of its registered name, gives the job the task's queue, priority, retries and
    timeout, so a worker that serves only the task's queue runs it; a name no task has keeps the defaults."""
    import threading

    from worker_jobs import wait_until

    @queue.task(name="ship", queue="qq", priority=5, max_retries=1, timeout=2)
    def ship(order):
        return f"shipped {order}"

    by_task = queue.enqueue(ship, ("o-1",))
    by_name = queue.enqueue("ship", ("o-2",))
    unknown = queue.enqueue("not.registered", ())
    for job in (by_task, by_name):
        assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("qq", 5, 1, 2000)
    assert (unknown.queue, unknown.priority, unknown.max_retries, unknown.timeout_ms) == ("default", 0, 3, 300_000)

    def stop_when_done():
        wait_until(lambda: all(queue.get_result(j.id).finished for j in (by_task, by_name)), timeout=60)
        queue.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker(["qq"], drain_timeout_secs=5)
    assert [queue.get_result(j.id).result for j in (by_task, by_name)] == ["shipped o-1", "shipped o-2"]
    assert queue.get_result(unknown.id).status == "pending"
