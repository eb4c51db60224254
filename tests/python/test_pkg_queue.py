"""The queue object: task registry, enqueue serialisation, retry filters, middleware and events."""

import asyncio
import functools
import logging

import cloudpickle
import pytest

from tarvon import Middleware, Queue, Task, context
from tarvon.events import EventType


class FakeEngine:
    """Stands in for `VeZadad`: records enqueue calls."""

    def __init__(self):
        self.calls = []

    def enqueue(self, task_name, payload, **options):
        self.calls.append((task_name, payload, options))
        return ("job", len(self.calls))


@pytest.fixture
def queue(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)
    return Queue(engine=FakeEngine())


def test_task_is_registered_under_module_and_qualname(queue):
    @queue.task
    def add(a, b):
        return a + b

    name = f"{__name__}.test_task_is_registered_under_module_and_qualname.<locals>.add"
    assert isinstance(add, Task)
    assert add.name == name
    assert queue.tasks[name] is add
    assert add(2, 3) == 5  # calling runs it here
    assert add.__name__ == "add" and add.__wrapped__.__name__ == "add"


def test_explicit_name_and_async_marking(queue):
    @queue.task(name="tasks.plain")
    def plain():
        pass

    @queue.task(name="tasks.coro")
    async def coro():
        return 1

    assert plain._tarvon_is_async is False
    assert coro._tarvon_is_async is True
    assert set(queue.tasks) == {"tasks.plain", "tasks.coro"}
    assert asyncio.run(coro()) == 1


def test_registering_a_name_twice_is_refused(queue):
    queue.task(name="t")(lambda: None)
    with pytest.raises(ValueError, match="task 't' is already registered"):
        queue.task(name="t")(lambda: None)


LONG_NAME = "N" * 1024  # the longest name a task may have


def _register_twice(queue):
    queue.task(name=LONG_NAME)(lambda: None)
    queue.task(name=LONG_NAME)(lambda: None)


def _call_with_too_many_arguments(queue):
    queue.task(name=LONG_NAME)(lambda: None).delay(1)


@pytest.mark.parametrize("call, exc, text", [
    (_register_twice, ValueError, "is already registered"),
    (_call_with_too_many_arguments, TypeError, "takes ()"),
])
def test_a_refusal_shows_at_most_64_bytes_of_a_long_task_name(queue, call, exc, text):
    with pytest.raises(exc) as info:
        call(queue)
    message = str(info.value)
    assert text in message, message
    assert "'" + "N" * 64 + "'... (1024 bytes)" in message, message
    assert "N" * 65 not in message, message


@pytest.mark.parametrize("value, shown", [
    ("x" * 64, repr("x" * 64)),
    ("x" * 65, repr("x" * 64) + "... (65 bytes)"),
    # A two-byte character across the 64th byte is left out whole, as the engine's texts cut it.
    ("x" * 63 + "\u00e9" + "y", repr("x" * 63) + "... (66 bytes)"),
])
def test_a_shown_value_is_cut_at_64_bytes_on_a_character_boundary(value, shown):
    from tarvon.task import _shown
    assert _shown(value) == shown


def test_tasks_view_is_read_only(queue):
    with pytest.raises(TypeError):
        queue.tasks["x"] = None


def test_delay_writes_the_pickled_args_kwargs_pair_with_task_defaults(queue):
    @queue.task(name="tasks.add", queue="math", priority=5, max_retries=1, timeout=30)
    def add(a, b=0):
        return a + b

    job = add.delay(1, b=2)
    assert job == ("job", 1)
    name, payload, options = queue.engine.calls[0]
    assert name == "tasks.add"
    assert payload == cloudpickle.dumps(((1,), {"b": 2}))
    assert options == {"queue": "math", "priority": 5, "max_retries": 1, "timeout": 30}
    assert queue._deserialize_payload("tasks.add", payload) == ((1,), {"b": 2})


def test_apply_async_options_override_task_defaults(queue):
    @queue.task(name="tasks.t", queue="q1")
    def t(a, b, x):
        pass

    t.apply_async(args=[1, 2], kwargs={"x": 3}, queue="q2", delay_seconds=5.0)
    _, payload, options = queue.engine.calls[0]
    assert options == {"queue": "q2", "delay_seconds": 5.0}
    assert cloudpickle.loads(payload) == ((1, 2), {"x": 3})


# How `Queue.enqueue` names the task (a task registered as "tasks.reg" with all four settings), the options given
# to the call, and the options the engine receives.
REGISTERED = {"queue": "qq", "priority": 5, "max_retries": 1, "timeout": 2}
ENQUEUE_SETTINGS = [
    ("task object", "task", {}, REGISTERED),
    ("registered name", "tasks.reg", {}, REGISTERED),
    ("unknown name", "tasks.elsewhere", {}, {}),
    ("override", "tasks.reg", {"queue": "other", "max_retries": 0, "delay_seconds": 1.5},
     {"queue": "other", "priority": 5, "max_retries": 0, "timeout": 2, "delay_seconds": 1.5}),
    ("override by name", "task", {"priority": None, "timeout": 9}, {**REGISTERED, "priority": None, "timeout": 9}),
]


@pytest.mark.parametrize("named, options, expected", [c[1:] for c in ENQUEUE_SETTINGS],
                         ids=[c[0] for c in ENQUEUE_SETTINGS])
def test_enqueue_applies_the_registered_settings_of_the_task(queue, named, options, expected):
    reg = queue.task(name="tasks.reg", **REGISTERED)(lambda n: n)
    queue.enqueue(reg if named == "task" else named, (1,), **options)
    name, _payload, sent = queue.engine.calls[0]
    assert name == ("tasks.reg" if named == "task" else named)
    assert sent == expected
    # The task's own settings are left as registered.
    assert reg.enqueue_options == REGISTERED


def test_enqueue_by_name_without_kwargs_round_trips(queue):
    queue.enqueue("elsewhere.task", (None, [1, {"a": b"\x00"}]))
    name, payload, options = queue.engine.calls[0]
    assert name == "elsewhere.task" and options == {}
    assert queue._deserialize_payload(name, payload) == ((None, [1, {"a": b"\x00"}]), {})


def test_payload_carries_closures_through_cloudpickle(queue):
    offset = 10
    queue.enqueue("t", (lambda x: x + offset,))
    (args, _kwargs) = queue._deserialize_payload("t", queue.engine.calls[0][1])
    assert args[0](1) == 11


class _Text(str):
    """A str subclass: pickled by reference to its class, as cloudpickle does it."""


# One argument of each kind, given positionally and by keyword: the stored payload is cloudpickle's, byte for byte,
# whichever way it was made, and decodes to the same values of the same types.
PAYLOAD_VALUES = [0, -(2**70), 1.5, float("inf"), "", "né\u2603", "\ud800", b"", b"\x00" * 70000, True, None,
                  _Text("sub"), (1, "a"), [b"x"], {"k": [None]}, frozenset({1})]


@pytest.mark.parametrize("value", PAYLOAD_VALUES, ids=lambda v: type(v).__name__)
def test_a_payload_is_cloudpickles_bytes_for_every_kind_of_argument(queue, value):
    @queue.task(name="tasks.any")
    def any_(a, k=None):
        pass

    any_.delay(value, k=value)
    _, payload, _ = queue.engine.calls[0]
    assert payload == cloudpickle.dumps(((value,), {"k": value}))
    args, kwargs = queue._deserialize_payload("tasks.any", payload)
    assert args == (value,) and kwargs == {"k": value} or value != value
    assert type(args[0]) is type(value) and type(kwargs["k"]) is type(value)


class _Callable:
    def __call__(self, a, b=1):
        pass


def _two(a, b):
    pass


# A task's function, the call, and the refusal's text after "task 't' takes <signature>: " (None: the call is taken).
ARGUMENT_CHECKS = [
    (lambda a, b=0: None, ((1,), {}), None),
    (lambda a, b=0: None, ((1, 2, 3), {}), "too many positional arguments"),
    (lambda a, b=0: None, ((), {"b": 1}), "missing a required argument: 'a'"),
    (lambda a, b=0: None, ((1,), {"a": 1}), "multiple values for argument 'a'"),
    (lambda a, b=0: None, ((1,), {"c": 1}), "got an unexpected keyword argument 'c'"),
    (lambda a, *, k: None, ((1,), {}), "missing a required argument: 'k'"),
    (lambda a, *, k: None, ((1, 2), {"k": 1}), "too many positional arguments"),
    (lambda *args, k=0, **kw: None, ((1, 2), {"k": 1, "args": 2}), None),
    (lambda a, /, b: None, ((), {"a": 1, "b": 2}), "'a' parameter is positional only, but was passed as a keyword"),
    # Here the interpreter itself would take the keyword into **kw; the signature refuses it, and so does the task.
    (lambda a=0, /, **kw: None, ((), {"a": 1}), "'a' parameter is positional only, but was passed as a keyword"),
    (lambda a=0, /, **kw: None, ((1,), {"a": 1}), None),
    (functools.partial(_two, 1), ((2,), {}), None),
    (functools.partial(_two, 1), ((2, 3), {}), "too many positional arguments"),
    (functools.partial(_two, b=1), ((1, 2), {}), "too many positional arguments"),
    (_Callable(), ((1,), {"b": 2}), None),
    (_Callable(), ((), {}), "missing a required argument: 'a'"),
    (max, ((), {"x": 1}), None),  # no signature to check against: taken as it is
]


@pytest.mark.parametrize("fn, call, refusal", ARGUMENT_CHECKS)
def test_a_call_the_function_cannot_take_is_refused_with_the_signatures_words(queue, fn, call, refusal):
    task = queue.task(name="t")(fn)
    args, kwargs = call
    for _ in range(2):  # the first call and a later one, after the checks were made
        if refusal is None:
            task.apply_async(args, kwargs)
            continue
        with pytest.raises(TypeError) as info:
            task.apply_async(args, kwargs)
        assert str(info.value).endswith(": " + refusal)
        assert str(info.value).startswith("task 't' takes (")
    assert len(queue.engine.calls) == (2 if refusal is None else 0)


def test_a_task_whose_function_is_replaced_checks_calls_against_the_new_one(queue):
    task = queue.task(name="t")(lambda a: None)
    task.delay(1)
    task.fn = lambda a, b: None
    with pytest.raises(TypeError, match=r"^task 't' takes \(a, b\): missing a required argument: 'b'$"):
        task.delay(1)
    task.delay(1, 2)
    assert len(queue.engine.calls) == 2


def test_serialize_result_is_bytes_that_unpickle_to_the_value(queue):
    data = queue._serialize_result("t", {"n": [1, 2]})
    assert isinstance(data, bytes)
    assert cloudpickle.loads(data) == {"n": [1, 2]}


def test_retry_filters_hold_only_tasks_that_declare_them(queue):
    queue.task(name="a", retry_on=(ValueError,))(lambda: None)
    queue.task(name="b", dont_retry_on=[KeyError], retry_on=[])(lambda: None)
    queue.task(name="c")(lambda: None)
    assert queue._task_retry_filters == {
        "a": {"retry_on": [ValueError]},
        "b": {"retry_on": [], "dont_retry_on": [KeyError]},
    }
    # Lists, as the worker expects; never tuples.
    assert all(isinstance(v, list) for f in queue._task_retry_filters.values() for v in f.values())


def test_middleware_chain_is_queue_then_task(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)
    first, second, own = Middleware(), Middleware(), Middleware()
    q = Queue(engine=FakeEngine(), middleware=[first, second])
    q.task(name="t", middleware=[own])(lambda: None)
    assert q._get_middleware_chain("t") == [first, second, own]
    assert q._get_middleware_chain("unknown") == [first, second]
    q.middleware.clear()
    assert q._get_middleware_chain("unknown") == []


def test_middleware_base_hooks_are_no_ops():
    m = Middleware()
    assert m.on_timeout(object()) is None
    assert m.on_retry(object(), RuntimeError("x"), 3) is None
    assert m.on_dead_letter(object(), RuntimeError("x")) is None
    assert m.on_cancel(object()) is None


def test_emit_event_reaches_listeners_of_that_type_only(queue):
    got = []
    queue.on_event(EventType.JOB_DEAD, lambda et, data: got.append(("dead", et, data)))
    queue.on_event("job.retrying", lambda et, data: got.append(("retry", et, data)))
    data = {"job_id": "j", "task_name": "t", "error": "e", "duration_ms": None}
    queue._emit_event(EventType.JOB_DEAD, data)
    assert got == [("dead", EventType.JOB_DEAD, data)]
    queue._emit_event(EventType.JOB_CANCELLED, {})
    assert len(got) == 1


def test_a_failing_listener_is_logged_and_the_next_still_runs(queue, caplog):
    got = []

    def broken(et, data):
        raise ValueError("boom")

    queue.on_event(EventType.JOB_RETRYING, broken)
    queue.on_event(EventType.JOB_RETRYING, lambda et, data: got.append(data))
    with caplog.at_level(logging.WARNING, logger="tarvon"):
        queue._emit_event(EventType.JOB_RETRYING, {"job_id": "j"})
    assert got == [{"job_id": "j"}]
    assert "ValueError: boom" in caplog.text


def test_on_event_refuses_an_unknown_type(queue):
    with pytest.raises(ValueError):
        queue.on_event("job.exploded", lambda et, d: None)


def test_engine_and_store_options_do_not_mix(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)
    with pytest.raises(TypeError, match="db_path"):
        Queue(engine=FakeEngine(), db_path="x.db")


def test_namespace_is_kept_for_job_contexts(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)
    assert Queue(engine=FakeEngine(), namespace="tenant").namespace == "tenant"
    assert Queue(engine=FakeEngine()).namespace is None
