"""The worker settings readers: what a bad task or queue setting makes run_worker raise, before anything starts,
and which settings are accepted or ignored."""

import threading

import pytest

from tarvon._tarvon import PyTaskConfig, VeZadad
from test_worker_run import db, no_queue_ref  # noqa: F401 - fixtures
from worker_jobs import engine_on, wait_until


@pytest.fixture
def engine(db):
    return VeZadad(db, workers=1)


def workers(db):
    return len(engine_on(db).list_workers())


RATE_HINT = 'expected a count of at least 1 over a unit, as in "100/m"'


@pytest.mark.parametrize(
    "config, text",
    [
        (PyTaskConfig("t", rate_limit="0/m"), f'invalid rate_limit "0/m" for task t: {RATE_HINT}'),
        (PyTaskConfig("t", rate_limit="ten/s"), f'invalid rate_limit "ten/s" for task t: {RATE_HINT}'),
        (PyTaskConfig("t", rate_limit='5/"x"'), f'invalid rate_limit "5/\\"x\\"" for task t: {RATE_HINT}'),
        (PyTaskConfig("t", retry_budget="5/fortnight"), f'invalid retry_budget "5/fortnight" for task t: {RATE_HINT}'),
        (PyTaskConfig("t", on_excess="Drop"), 'invalid on_excess "Drop" for task t: expected "defer" or "drop"'),
        (PyTaskConfig("t", on_excess="spill"), 'invalid on_excess "spill" for task t: expected "defer" or "drop"'),
        # rate_limit is checked before retry_budget, which is checked before on_excess
        (PyTaskConfig("t", rate_limit="x", retry_budget="y", on_excess="z"),
         f'invalid rate_limit "x" for task t: {RATE_HINT}'),
        (PyTaskConfig("t", retry_budget="y", on_excess="z"), f'invalid retry_budget "y" for task t: {RATE_HINT}'),
    ],
)
def test_a_bad_task_setting_fails_the_run_before_it_registers(engine, db, config, text):
    with pytest.raises(ValueError) as info:
        engine.run_worker({}, [config])
    assert str(info.value) == text
    assert workers(db) == 0


@pytest.mark.parametrize(
    "queue_configs, text",
    [
        ('{"q": {"rate_limit": 100}}', 'invalid rate_limit 100 for queue q: expected a rate string like "100/m"'),
        ('{"q": {"rate_limit": [1]}}', 'invalid rate_limit [1] for queue q: expected a rate string like "100/m"'),
        ('{"q": {"rate_limit": "0/m"}}', f'invalid rate_limit "0/m" for queue q: {RATE_HINT}'),
    ],
)
def test_a_bad_queue_rate_limit_fails_the_run(engine, db, queue_configs, text):
    with pytest.raises(ValueError) as info:
        engine.run_worker({}, [], queue_configs=queue_configs)
    assert str(info.value) == text
    assert workers(db) == 0


def started_or_ended(engine, t):
    """Waits until the run on thread `t` has registered its worker (it started) or has ended (it refused)."""
    assert wait_until(lambda: engine.list_workers() or not t.is_alive())


def run_briefly(engine, **kwargs):
    """Starts a run, waits until it started, stops it and returns what it raised (or None)."""
    errors = []

    def body():
        try:
            engine.run_worker({}, [], **kwargs)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    engine.begin_run()
    t = threading.Thread(target=body)
    t.start()
    started_or_ended(engine, t)
    engine.request_shutdown()
    t.join(10)
    engine.end_run()
    assert not t.is_alive()
    return errors[0] if errors else None


@pytest.mark.parametrize(
    "queue_configs",
    [
        '{"q": {"codel_target_ms": 5, "codel_interval_ms": 100, "dispatch_order": "lifo"}}',
        '{"q": {"dispatch_order": "fifo"}}',
        '{"q": {"rate_limit": "100/m", "max_concurrent": 4}}',
        '{"q": {"rate_limit": null, "max_concurrent": 2147483647}}',
    ],
)
def test_accepted_queue_settings_let_the_run_start(engine, queue_configs):
    assert run_briefly(engine, queue_configs=queue_configs) is None


@pytest.mark.parametrize(
    "config",
    [
        PyTaskConfig("t", rate_limit="100/m", retry_budget="10/s", on_excess="drop"),
        PyTaskConfig("t", on_excess="defer", max_in_flight_per_task=0, retry_delays=[0.5, 0.0, -0.0]),
        PyTaskConfig("t", circuit_breaker_threshold=3),
        PyTaskConfig("t", circuit_breaker_window=10, circuit_breaker_cooldown=20),
    ],
)
def test_good_task_settings_let_the_run_start(engine, config):
    errors = []

    def body():
        try:
            engine.run_worker({}, [config])
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    engine.begin_run()
    t = threading.Thread(target=body)
    t.start()
    started_or_ended(engine, t)
    engine.request_shutdown()
    t.join(10)
    engine.end_run()
    assert errors == []


def test_only_a_task_with_a_threshold_gets_a_breaker(engine, db):
    run_with = [PyTaskConfig("with", circuit_breaker_threshold=3),
                PyTaskConfig("without", circuit_breaker_window=10, circuit_breaker_cooldown=20)]
    engine.begin_run()
    t = threading.Thread(target=lambda: engine.run_worker({}, run_with))
    t.start()
    # The run makes its breakers as it starts.
    assert wait_until(lambda: engine.list_circuit_breakers() or not t.is_alive())
    engine.request_shutdown()
    t.join(10)
    engine.end_run()
    assert [b["task_name"] for b in engine.list_circuit_breakers()] == ["with"]


def test_prefork_without_an_app_path_is_refused_before_anything_starts(engine, db):
    with pytest.raises(ValueError, match="pool=\"prefork\" needs app_path"):
        engine.run_worker({}, [], pool="prefork")
    assert workers(db) == 0


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"task_configs": "abc"}, TypeError, "argument 'task_configs': 'str' object cannot be converted to 'Sequence'"),
        ({"task_configs": [1]}, TypeError, "argument 'task_configs': 'int' object cannot be converted to 'PyTaskConfig'"),
        ({"task_configs": [], "queues": "default"}, TypeError,
         "argument 'queues': 'str' object cannot be converted to 'Sequence'"),
        ({"task_configs": [], "drain_timeout_secs": -1}, OverflowError, "argument 'drain_timeout_secs': "),
        ({"task_configs": [], "threads": "8"}, TypeError, "argument 'threads': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_argument_conversion_errors(engine, kwargs, exc, text):
    with pytest.raises(exc) as info:
        engine.run_worker({}, **kwargs)
    assert str(info.value).startswith(text)


def test_the_docstring_and_signature():
    doc = VeZadad.run_worker.__doc__
    assert doc.startswith("Run the worker loop. This blocks until interrupted.")
    assert str(__import__("inspect").signature(VeZadad.run_worker)) == (
        "(self, /, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, worker_id=None, "
        "resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, app_path=None, "
        "mesh_config=None)")


NAN = float("nan")


def breakers(db):
    return len(engine_on(db).list_circuit_breakers())


# Each refusal: the arguments, the exception type and the argument its text must name. A refused run writes
# nothing (no registry entry, no breaker row) and starts no thread.
@pytest.mark.parametrize(
    "registry, configs, kwargs, exc, names",
    [
        (42, [], {}, TypeError, "task_registry"),
        ([], [], {}, TypeError, "task_registry"),
        ({}, [], {"queues": []}, ValueError, "queues"),
        ({}, [], {"queues": ["a", ""]}, ValueError, "queues"),
        ({}, [], {"worker_id": ""}, ValueError, "worker_id"),
        ({}, [], {"threads": -1}, ValueError, "threads"),
        ({}, [], {"threads": 0}, ValueError, "threads"),
        ({}, [], {"pool": "bogus"}, ValueError, "pool"),
        ({}, [], {"pool": "Prefork"}, ValueError, "pool"),
        ({}, [], {"drain_timeout_secs": -1}, OverflowError, "drain_timeout_secs"),
        ({}, [], {"async_concurrency": 2**31}, OverflowError, "async_concurrency"),
        ({}, [], {"queue_configs": "{not json"}, ValueError, "queue_configs"),
        ({}, [], {"queue_configs": "[1, 2]"}, ValueError, "queue_configs"),
        ({}, [], {"queue_configs": '{"q": 3}'}, ValueError, "queue_configs"),
        ({}, [], {"queue_configs": '{"": {}}'}, ValueError, "queue_configs"),
        ({}, [], {"queue_configs": '{"q": {"max_concurrent": -1}}'}, ValueError, "max_concurrent"),
        ({}, [], {"queue_configs": '{"q": {"max_concurrent": 0}}'}, ValueError, "max_concurrent"),
        ({}, [], {"queue_configs": '{"q": {"max_concurrent": 4294967296}}'}, ValueError, "max_concurrent"),
        ({}, [], {"queue_configs": '{"q": {"max_concurrent": 2147483648}}'}, ValueError, "max_concurrent"),
        ({}, [], {"queue_configs": '{"q": {"max_concurrent": "many"}}'}, ValueError, "max_concurrent"),
        ({}, [], {"queue_configs": '{"q": {"codel_target_ms": 5, "codel_interval_ms": 0}}'}, ValueError,
         "codel_interval_ms"),
        ({}, [], {"queue_configs": '{"q": {"codel_target_ms": 5}}'}, ValueError, "codel_interval_ms"),
        ({}, [], {"queue_configs": '{"q": {"dispatch_order": "newest"}}'}, ValueError, "dispatch_order"),
        ({}, [PyTaskConfig("")], {}, ValueError, "task_configs"),
        ({}, [PyTaskConfig("t", max_concurrent=-1)], {}, ValueError, "max_concurrent"),
        ({}, [PyTaskConfig("t", max_concurrent=0)], {}, ValueError, "max_concurrent"),
        ({}, [PyTaskConfig("t", max_retries=-1)], {}, ValueError, "max_retries"),
        ({}, [PyTaskConfig("t", retry_backoff=NAN)], {}, ValueError, "retry_backoff"),
        ({}, [PyTaskConfig("t", retry_backoff=-1.0)], {}, ValueError, "retry_backoff"),
        ({}, [PyTaskConfig("t", retry_delays=[NAN, -1])], {}, ValueError, "retry_delays"),
        ({}, [PyTaskConfig("t", retry_delays=[1, -1])], {}, ValueError, "retry_delays"),
        ({}, [PyTaskConfig("t", retry_delays=[float("inf")])], {}, ValueError, "retry_delays"),
        ({}, [PyTaskConfig("t", max_retry_delay=-1)], {}, ValueError, "max_retry_delay"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=-1)], {}, ValueError, "circuit_breaker_threshold"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=0)], {}, ValueError, "circuit_breaker_threshold"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_window=0)], {}, ValueError,
         "circuit_breaker_window"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_cooldown=-5)], {}, ValueError,
         "circuit_breaker_cooldown"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_half_open_probes=0)], {}, ValueError,
         "circuit_breaker_half_open_probes"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_half_open_success_rate=NAN)], {},
         ValueError, "circuit_breaker_half_open_success_rate"),
        ({}, [PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_half_open_success_rate=1.5)], {},
         ValueError, "circuit_breaker_half_open_success_rate"),
    ],
)
def test_a_bad_run_argument_or_setting_is_refused_before_anything_starts(engine, db, registry, configs, kwargs, exc,
                                                                          names):
    threads_before = threading.active_count()
    with pytest.raises(exc) as info:
        engine.run_worker(registry, configs, **kwargs)
    assert type(info.value) is exc
    assert names in str(info.value)
    assert workers(db) == 0
    assert breakers(db) == 0
    assert threading.active_count() == threads_before


def test_a_later_bad_task_setting_leaves_no_breaker_of_an_earlier_one(engine, db):
    # The ranges are judged for every configuration before any breaker is registered.
    good = PyTaskConfig("first", circuit_breaker_threshold=3)
    bad = PyTaskConfig("second", circuit_breaker_threshold=-1)
    with pytest.raises(ValueError, match="circuit_breaker_threshold"):
        engine.run_worker({}, [good, bad])
    assert breakers(db) == 0
