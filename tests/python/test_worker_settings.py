"""The worker settings readers: what a bad task or queue setting makes run_worker raise, before anything starts,
and which settings are accepted or ignored."""

import sqlite3
import threading
import time

import pytest

from tarvon import context
from tarvon._tarvon import PyTaskConfig, VeZadad


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "s.db")


@pytest.fixture
def engine(db):
    return VeZadad(db, workers=1)


def workers(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT COUNT(*) FROM workers").fetchone()[0]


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


def run_briefly(engine, **kwargs):
    """Starts a run, lets it make a few passes, stops it and returns what it raised (or None)."""
    errors = []

    def body():
        try:
            engine.run_worker({}, [], **kwargs)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    engine.begin_run()
    t = threading.Thread(target=body)
    t.start()
    time.sleep(0.3)
    engine.request_shutdown()
    t.join(10)
    engine.end_run()
    assert not t.is_alive()
    return errors[0] if errors else None


@pytest.mark.parametrize(
    "queue_configs",
    [
        "not json at all",
        "[1, 2]",
        '{"q": {"rate_limit": null, "max_concurrent": "many"}}',
        '{"q": {"codel_target_ms": 5, "codel_interval_ms": 0}}',
        '{"q": {"codel_target_ms": 5}}',
        '{"q": {"codel_target_ms": 5, "codel_interval_ms": 100, "dispatch_order": "lifo"}}',
        '{"q": {"dispatch_order": "newest"}, "r": 3}',
        '{"q": {"rate_limit": "100/m", "max_concurrent": 4}}',
    ],
)
def test_accepted_or_ignored_queue_settings_let_the_run_start(engine, queue_configs):
    assert run_briefly(engine, queue_configs=queue_configs) is None


@pytest.mark.parametrize(
    "config",
    [
        PyTaskConfig("t", rate_limit="100/m", retry_budget="10/s", on_excess="drop"),
        PyTaskConfig("t", on_excess="defer", max_in_flight_per_task=0, retry_delays=[0.5, -1.0, float("inf")]),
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
    time.sleep(0.2)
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
    time.sleep(0.3)
    engine.request_shutdown()
    t.join(10)
    engine.end_run()
    with sqlite3.connect(db) as c:
        names = [r[0] for r in c.execute("SELECT task_name FROM circuit_breakers")]
    assert names == ["with"]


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
        ({"task_configs": [], "drain_timeout_secs": -1}, OverflowError, None),
        ({"task_configs": [], "threads": "8"}, TypeError, "argument 'threads': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_argument_conversion_errors(engine, kwargs, exc, text):
    with pytest.raises(exc) as info:
        engine.run_worker({}, **kwargs)
    if text is not None:
        assert str(info.value) == text


def test_the_docstring_and_signature():
    doc = VeZadad.run_worker.__doc__
    assert doc.startswith("Run the worker loop. This blocks until interrupted.")
    assert str(__import__("inspect").signature(VeZadad.run_worker)) == (
        "(self, /, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, worker_id=None, "
        "resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, app_path=None, "
        "mesh_config=None)")
