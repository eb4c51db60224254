"""ctypes bindings of the test module's in-process execution entry points, shared by the test_inprocess_* files.

The entry points drive the native executor the way a worker does, on native threads, without a store. Outcomes
come back as tuples: ("success", job_id, task_name, result, wall_time_ns), ("failure", job_id, task_name, error,
retry_count, max_retries, wall_time_ns, should_retry, timed_out), ("cancelled", job_id, task_name, wall_time_ns)
and ("slept", job_id, task_name, wake_at, wall_time_ns).
"""

import ctypes

import cloudpickle
import pytest

import native_testing
from tarvon import context

_LIB = native_testing.load()
_OBJ = ctypes.py_object
_SIZE = ctypes.c_ssize_t


def _bind(name, argtypes):
    fn = getattr(_LIB, name)
    fn.argtypes = argtypes
    fn.restype = _OBJ
    return fn


run_task_hook = _bind("tarvon_testing_run_task", [_OBJ, _OBJ, _OBJ, _OBJ])
results_channel = _bind("tarvon_testing_results_channel", [_SIZE])
result_sender = _bind("tarvon_testing_result_sender", [_OBJ])
close_results = _bind("tarvon_testing_close_results", [_OBJ])
recv_outcomes = _bind("tarvon_testing_recv_outcomes", [_OBJ, _SIZE, _SIZE])
results_size = _bind("tarvon_testing_results_size", [_OBJ])
_start_dispatch = _bind(
    "tarvon_testing_start_dispatch", [_OBJ, _OBJ, _OBJ, _OBJ, _OBJ, _OBJ, _SIZE, _SIZE, ctypes.c_int]
)
join_dispatch = _bind("tarvon_testing_join_dispatch", [_OBJ])
start_async_executor = _bind("tarvon_testing_start_async_executor", [_OBJ, _OBJ, _SIZE, _OBJ])
new_permit = _bind("tarvon_testing_permit", [_SIZE])
semaphore_available = _bind("tarvon_testing_semaphore_available", [_OBJ])


def payload(args=(), kwargs=None):
    """What the enqueue side stores: the pickled pair (args, kwargs)."""
    return cloudpickle.dumps((tuple(args), kwargs))


def job(task_name, data=None, job_id="j1", **fields):
    fields.update(id=job_id, task_name=task_name, payload=payload() if data is None else data)
    return fields


def run_task(registry, job_fields, filters=None, steps=None):
    return run_task_hook(registry, {} if filters is None else filters, steps, job_fields)


def start_dispatch(channel, registry, jobs, blocking_limit=2, async_concurrency=100, async_executor=None,
                   filters=None, steps=None, stop_first=False):
    return _start_dispatch(channel, registry, {} if filters is None else filters, async_executor, steps, jobs,
                           blocking_limit, async_concurrency, int(stop_first))


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    """Every test starts without a registered queue object (building a Queue elsewhere sets one)."""
    monkeypatch.setattr(context, "_queue_ref", None)
