"""The job context seen by task code: set and cleared per thread and per asyncio task."""

import asyncio
import threading

import pytest

from tarvon import context
from tarvon.context import JobContext, current_job


def _set(job_id, steps=None):
    context._set_context(job_id, "tasks.add", 2, "default", "ns", steps, '{"k": 1}')


def test_set_then_clear_on_one_thread():
    steps = object()
    _set("j1", steps)
    try:
        assert current_job() == JobContext("j1", "tasks.add", 2, "default", "ns", steps, '{"k": 1}')
        assert current_job().steps is steps
    finally:
        context._clear_context()
    with pytest.raises(RuntimeError, match="no tarvon job is running"):
        current_job()


def test_clear_without_set_is_harmless():
    context._clear_context()
    context._clear_context()
    with pytest.raises(RuntimeError):
        current_job()


def test_optional_fields_may_be_none():
    context._set_context("j", "t", 0, "q", None, None, None)
    try:
        job = current_job()
        assert job.namespace is None and job.metadata is None and job.steps is None
    finally:
        context._clear_context()


def test_each_thread_sees_only_its_own_job():
    barrier = threading.Barrier(2)
    seen = {}

    def run(job_id):
        _set(job_id)
        barrier.wait()  # both threads have set their context before either reads
        seen[job_id] = current_job().job_id
        barrier.wait()
        context._clear_context()

    threads = [threading.Thread(target=run, args=(name,)) for name in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"a": "a", "b": "b"}
    with pytest.raises(RuntimeError):
        current_job()  # the main thread never had a job


def test_a_thread_does_not_leak_its_job_to_the_next_thread():
    done = threading.Event()

    def setter():
        _set("leaky")
        done.set()

    t = threading.Thread(target=setter)
    t.start()
    t.join()
    assert done.is_set()
    result = []
    t = threading.Thread(target=lambda: result.append(context._current.get()))
    t.start()
    t.join()
    assert result == [None]


def test_each_asyncio_task_sees_only_its_own_job():
    async def job(job_id, gate):
        _set(job_id)
        await gate.wait()
        mine = current_job().job_id
        context._clear_context()
        return mine

    async def main():
        gate = asyncio.Event()
        tasks = [asyncio.create_task(job(n, gate)) for n in ("x", "y", "z")]
        await asyncio.sleep(0)  # every task has set its context
        gate.set()
        got = await asyncio.gather(*tasks)
        # The tasks' contexts never reached the task that started them.
        assert context._current.get() is None
        return got

    assert asyncio.run(main()) == ["x", "y", "z"]


def test_building_a_queue_registers_it_for_the_worker(monkeypatch):
    from tarvon.queue import Queue

    monkeypatch.setattr(context, "_queue_ref", None)

    q = Queue(engine=object())
    assert context._queue_ref is q
    q2 = Queue(engine=object())
    assert context._queue_ref is q2
