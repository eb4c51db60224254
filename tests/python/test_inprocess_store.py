"""Jobs enqueued through the package into a real SQLite store, run by the in-process executor."""

import asyncio

import cloudpickle
import pytest

from tarvon import context
from tarvon.queue import Queue
from test_inprocess_hooks import (  # noqa: F401  (no_queue_ref: autouse)
    join_dispatch,
    no_queue_ref,
    recv_outcomes,
    results_channel,
    start_async_executor,
    start_dispatch,
)


@pytest.fixture
def queue(tmp_path, no_queue_ref):
    q = Queue(db_path=str(tmp_path / "jobs.db"))
    assert context._queue_ref is q
    return q


def as_dispatched(pyjob):
    """The fields of a stored job that the executor reads, as the poller would hand them over."""
    return {
        "id": pyjob.id,
        "task_name": pyjob.task_name,
        "queue": pyjob.queue,
        "payload": pyjob.payload_bytes,
        "retry_count": pyjob.retry_count,
        "max_retries": pyjob.max_retries,
        "namespace": pyjob.namespace,
        "metadata": pyjob.metadata,
    }


def test_enqueued_jobs_run_in_process(queue):
    seen = []

    @queue.task(name="t.add")
    def add(a, b=0):
        seen.append(context.current_job().job_id)
        return a + b

    @queue.task(name="t.nothing")
    def nothing():
        return None

    @queue.task(name="t.double")
    async def double(x):
        await asyncio.sleep(0)
        return 2 * x

    jobs = [add.delay(1, b=2), nothing.delay(), double.delay(21), queue.enqueue("t.missing", (1,), max_retries=2)]
    ch = results_channel(8)
    ex = start_async_executor(ch, queue._tasks, 4, None)
    try:
        join_dispatch(start_dispatch(ch, queue._tasks, [as_dispatched(j) for j in jobs],
                                     filters=queue._task_retry_filters, async_executor=ex))
        got = {o[1]: o for o in recv_outcomes(ch, 4, 3000)}
    finally:
        ex.stop()
    add_job, nothing_job, double_job, missing_job = (j.id for j in jobs)
    assert cloudpickle.loads(got[add_job][3]) == 3 and seen == [add_job]
    assert got[nothing_job][:4] == ("success", nothing_job, "t.nothing", None)
    assert cloudpickle.loads(got[double_job][3]) == 42
    missing = got[missing_job]
    assert missing[0] == "failure" and "task 't.missing' not registered" in missing[3]
    assert (missing[4], missing[5], missing[7], missing[8]) == (0, 2, True, False)


def test_retry_filters_of_registered_tasks_decide(queue):
    @queue.task(name="t.strict", dont_retry_on=[ValueError])
    def strict():
        raise ValueError("bad input")

    @queue.task(name="t.picky", retry_on=[ConnectionError])
    def picky(exc):
        raise exc

    jobs = [strict.delay(), picky.delay(ConnectionResetError("reset")), picky.delay(KeyError("k"))]
    ch = results_channel(4)
    join_dispatch(start_dispatch(ch, queue._tasks, [as_dispatched(j) for j in jobs],
                                 filters=dict(queue._task_retry_filters)))
    got = {o[1]: o for o in recv_outcomes(ch, 3, 3000)}
    assert [got[j.id][7] for j in jobs] == [False, True, False]
