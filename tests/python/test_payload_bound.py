"""One payload bound, on every path that stores a payload or arguments, on every store: the store's bound (64 MiB on
SQLite and PostgreSQL, 4 MiB on Redis, whose server runs one command at a time) is accepted and its job completes;
one byte more is refused at the call, naming the size and the store's bound in the same words on every path, and
nothing is written."""

import threading

import cloudpickle
import pytest

from workflow_helpers import chain

MiB = 1024 * 1024
BOUNDS = {"sqlite": 64 * MiB, "postgres": 64 * MiB, "redis": 4 * MiB}
CRON = "* * * * * *"


def refusal(arg, size, bound):
    return (f"{arg} is {size} bytes, more than a job may carry: at most {bound} bytes ({bound // MiB} MiB); "
            "keep large data outside the job and pass a reference to it")


def argument_at(size):
    """A bytes argument whose pickled call (`((arg,), {})`) is exactly `size` bytes long."""
    probe = cloudpickle.dumps(((b"x" * size,), {}))
    arg = b"x" * (2 * size - len(probe))
    assert len(cloudpickle.dumps(((arg,), {}))) == size
    return arg


def stored_nothing(store, q):
    assert store.count("jobs") == 0
    assert q.engine.list_periodic() == []
    assert q.list_workflow_runs() == []


# Each path: (name, the call storing `data` on queue `q`, the argument its refusal names).
PATHS = [
    ("enqueue", lambda q, data: q.engine.enqueue("t", data), "payload"),
    ("enqueue_batch", lambda q, data: q.engine.enqueue_batch(["t", "t"], [b"", data]), "payloads[1]"),
    ("debounced enqueue", lambda q, data: q.engine.enqueue("t", data, debounce_key="k", debounce_window_ms=1000,
                                                           debounce_max_wait_ms=1000), "payload"),
    ("register_periodic", lambda q, data: q.register_periodic("every", "t", CRON, data), "args"),
    ("submit_workflow", lambda q, data: q.submit_workflow("flow", 1, *chain("a", "b"), {"a": data, "b": b""}),
     "node_payloads['a']"),
    ("publish", lambda q, data: q.publish("fan-t", data), "payload"),
    ("expand_fan_out", lambda q, data: q.engine.expand_fan_out("no-run", "fan", ["fan[0]", "fan[1]"], [b"", data],
                                                               "t", "default", 0, 1000, 0), "child_payloads[1]"),
    ("create_deferred_job", lambda q, data: q.engine.create_deferred_job("no-run", "late", data, "t", "default", 0,
                                                                         1000, 0), "payload"),
]


@pytest.mark.parametrize("path, call, arg", PATHS, ids=[p[0] for p in PATHS])
def test_one_byte_over_the_store_bound_is_refused_naming_its_size_with_nothing_written(store, path, call, arg):
    bound = BOUNDS[store.kind]
    q = store.queue()
    q.register_subscription("fan-t", "sub", "t")
    with pytest.raises(ValueError) as info:
        call(q, bytes(bound + 1))
    assert str(info.value) == refusal(arg, bound + 1, bound)
    stored_nothing(store, q)


def test_periodic_arguments_over_the_store_bound_are_refused_where_declared(store):
    bound = BOUNDS[store.kind]
    q = store.queue()
    with pytest.raises(ValueError) as info:

        @q.periodic(CRON, name="every", args=(argument_at(bound + 1),))
        def every(data):
            pass

    assert str(info.value) == refusal("args", bound + 1, bound)
    assert "every" not in q.periodic_schedules
    stored_nothing(store, q)


@pytest.mark.long_running
def test_a_payload_at_the_store_bound_is_accepted_on_every_path_and_its_job_completes(store):
    bound = BOUNDS[store.kind]
    arg = argument_at(bound)
    data = cloudpickle.dumps(((arg,), {}))
    q = store.queue()
    names = ["t.enqueue", "t.batch", "t.debounce", "t.periodic", "t.decorated", "t.a", "t.topic"]
    ran = {}
    lock = threading.Lock()
    tasks = {}
    for name in names:
        def run(data, name=name):
            with lock:
                ran.setdefault(name, []).append(len(data))

        tasks[name] = q.task(name=name)(run)
    jobs = [q.engine.enqueue("t.enqueue", data).id,
            q.engine.enqueue_batch(["t.batch"], [data])[0].id,
            q.engine.enqueue("t.debounce", data, debounce_key="k", debounce_window_ms=1, debounce_max_wait_ms=1).id]
    q.register_periodic("every", "t.periodic", CRON, data)
    q.periodic(CRON, name="decorated", args=(arg,))(tasks["t.decorated"])
    q.submit_workflow("flow", 1, *chain("a"), {"a": data})
    q.register_subscription("fan-t", "sub", "t.topic")
    q.publish("fan-t", data)

    stop = threading.Event()

    def stop_when_all_ran():
        while not stop.is_set():
            with lock:
                if len(ran) == len(names):
                    break
            stop.wait(0.05)
        q.engine.request_shutdown()

    watcher = threading.Thread(target=stop_when_all_ran, daemon=True)
    watcher.start()
    try:
        q.run_worker(drain_timeout_secs=30)
    finally:
        stop.set()
        watcher.join()
    assert sorted(ran) == sorted(names)
    assert {n: set(lengths) for n, lengths in ran.items()} == {n: {len(arg)} for n in names}
    for name in ("t.enqueue", "t.batch", "t.debounce", "t.a", "t.topic"):
        assert len(ran[name]) == 1, name
    for job_id in jobs:
        assert q.get_job(job_id).status == "complete"
    finished = store.count("archived_jobs")
    assert finished >= len(names)
    assert store.count("archived_jobs", "status = 2") == finished
