"""One in-process attempt of an ordinary task: lookup, job context, payload, call, result, one outcome."""

import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

import tarvon.context as context
from test_inprocess_hooks import job, no_queue_ref, payload, run_task  # noqa: F401  (no_queue_ref: autouse)


class FakeQueue:
    """A queue object with a codec of its own, recording the task names it was called with."""

    def __init__(self, encoded=None):
        self.decoded = []
        self.encoded = []
        self.encoded_value = encoded

    def _deserialize_payload(self, task_name, data):
        self.decoded.append(task_name)
        return cloudpickle.loads(data)

    def _serialize_result(self, task_name, value):
        self.encoded.append(task_name)
        return self.encoded_value if self.encoded_value is not None else b"R:" + repr(value).encode()


def success_value(outcome):
    kind, job_id, task_name, result, wall = outcome
    assert kind == "success", outcome
    assert isinstance(wall, int) and wall >= 0
    return None if result is None else cloudpickle.loads(result)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2), None, ((1, 2), {})),
        ((1,), {"x": 3}, ((1,), {"x": 3})),
        ((), {}, ((), {})),
        ((), {"x": 1, "y": 2}, ((), {"x": 1, "y": 2})),
    ],
)
def test_task_runs_with_its_args_and_kwargs(args, kwargs, expected):
    def echo(*a, **kw):
        return (a, kw)

    out = run_task({"t.echo": echo}, job("t.echo", payload(args, kwargs), job_id="j9"))
    assert out[:3] == ("success", "j9", "t.echo")
    assert success_value(out) == expected


def test_none_result_has_no_bytes_and_calls_no_encoder(monkeypatch):
    q = FakeQueue()
    monkeypatch.setattr(context, "_queue_ref", q)
    out = run_task({"t": lambda: None}, job("t"))
    assert out[:4] == ("success", "j1", "t", None)
    assert q.decoded == ["t"] and q.encoded == []


def test_queue_object_decodes_and_encodes_with_the_task_name(monkeypatch):
    q = FakeQueue()
    monkeypatch.setattr(context, "_queue_ref", q)
    out = run_task({"t.add": lambda a, b: a + b}, job("t.add", payload((2, 3))))
    assert out[3] == b"R:5"
    assert q.decoded == ["t.add"] and q.encoded == ["t.add"]


def test_encoder_must_return_bytes(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", FakeQueue(encoded="text"))
    out = run_task({"t": lambda: 1}, job("t"))
    assert out[0] == "failure"
    assert "'str' object cannot be converted to 'PyBytes'" in out[3]


@pytest.mark.parametrize(
    "decoded, text",
    [
        ((1, 2, 3), "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
        ((), "expected payload to be a 2-tuple (args, kwargs), got 0-tuple"),
        ([(), None], "'list' object cannot be converted to 'PyTuple'"),
        (([1], None), "'list' object cannot be converted to 'PyTuple'"),
        (((), [1]), "'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_payload_of_the_wrong_shape_fails_the_attempt(decoded, text):
    called = []
    out = run_task({"t": lambda *a, **k: called.append(1)}, job("t", cloudpickle.dumps(decoded)))
    assert out[0] == "failure" and text in out[3], out
    assert out[7] is True and out[8] is False
    assert called == []


def test_undecodable_payload_fails_the_attempt():
    out = run_task({"t": lambda: 1}, job("t", b"not a pickle"))
    assert out[0] == "failure"
    assert "UnpicklingError" in out[3]


def test_unregistered_task_fails_and_is_retried():
    out = run_task({"t.known": lambda: 1}, job("t.x", retry_count=2, max_retries=5))
    kind, job_id, task_name, error, retry_count, max_retries, wall, should_retry, timed_out = out
    assert (kind, job_id, task_name) == ("failure", "j1", "t.x")
    assert error.startswith("KeyError: \"task 't.x' not registered\"")
    assert (retry_count, max_retries, should_retry, timed_out) == (2, 5, True, False)


def test_unregistered_task_obeys_the_retry_filters():
    out = run_task({}, job("t.x"), filters={"t.x": {"dont_retry_on": [KeyError]}})
    assert out[0] == "failure" and out[7] is False


def test_registry_that_is_not_a_dict_fails_the_attempt():
    out = run_task(["t"], job("t"))
    assert out[0] == "failure"
    assert "'list' object cannot be converted to 'PyDict'" in out[3]


@pytest.mark.parametrize(
    "registry, expected",
    [
        ({"tasks.add": lambda: "tasks.add"}, "tasks.add"),
        ({"a.add": lambda: "a.add", "b.add": lambda: "b.add"}, "a.add"),
        ({"b.add": lambda: "b.add", "a.add": lambda: "a.add"}, "b.add"),
        ({1: lambda: "int key", "x.add": lambda: "x.add"}, "x.add"),
        ({".add": lambda: ".add"}, ".add"),
    ],
)
def test_main_module_name_finds_the_task_by_its_suffix(registry, expected):
    assert success_value(run_task(registry, job("__main__.add"))) == expected


@pytest.mark.parametrize(
    "registry, name",
    [
        ({"add": lambda: 1}, "__main__.add"),  # no dot before the name
        ({"tasks.add": lambda: 1}, "__main__add"),  # no dot after __main__
        ({"tasks.add": lambda: 1}, "__main__."),  # nothing after the dot
        ({"tasks.addx": lambda: 1}, "__main__.add"),
    ],
)
def test_main_module_fallback_needs_the_dotted_suffix(registry, name):
    out = run_task(registry, job(name))
    assert out[0] == "failure" and "not registered" in out[3]


def test_exact_name_wins_over_the_main_module_fallback():
    registry = {"tasks.add": lambda: "tasks", "__main__.add": lambda: "main"}
    assert success_value(run_task(registry, job("__main__.add"))) == "main"


@pytest.fixture
def calls(monkeypatch):
    """Records the context calls (and what the task saw) in order, calling the real functions."""
    log = []
    real_set, real_clear = context._set_context, context._clear_context

    def set_context(*args):
        log.append(("set", args))
        real_set(*args)

    def clear_context():
        log.append(("clear",))
        real_clear()

    monkeypatch.setattr(context, "_set_context", set_context)
    monkeypatch.setattr(context, "_clear_context", clear_context)
    return log


def test_context_is_set_before_and_cleared_after_the_call(calls):
    steps = object()

    def task():
        ctx = context.current_job()
        calls.append(("task", ctx.job_id, ctx.task_name, ctx.retry_count, ctx.queue, ctx.namespace, ctx.metadata,
                      ctx.steps is steps))

    fields = job("t", job_id="j7", retry_count=4, queue="mail", namespace="tenant", metadata='{"k": 1}')
    out = run_task({"t": task}, fields, steps=steps)
    assert out[0] == "success"
    assert calls == [
        # The last argument is the dispatch's claim epoch; this one was dispatched without a claim.
        ("set", ("j7", "t", 4, "mail", "tenant", steps, '{"k": 1}', None)),
        ("task", "j7", "t", 4, "mail", "tenant", '{"k": 1}', True),
        ("clear",),
    ]


def test_context_without_namespace_metadata_or_steps_passes_none(calls):
    run_task({"t": lambda: None}, job("t"))
    assert calls[0] == ("set", ("j1", "t", 0, "default", None, None, None, None))


def test_context_is_cleared_after_a_failing_task(calls):
    def boom():
        calls.append(("task",))
        raise ValueError("boom")

    out = run_task({"t": boom}, job("t"))
    assert out[0] == "failure" and out[3].startswith("ValueError: boom")
    assert [c[0] for c in calls] == ["set", "task", "clear"]


def test_context_is_cleared_when_decoding_fails(calls):
    out = run_task({"t": lambda: 1}, job("t", cloudpickle.dumps((1, 2, 3))))
    assert out[0] == "failure"
    assert [c[0] for c in calls] == ["set", "clear"]


def test_context_is_cleared_before_the_result_is_encoded(calls, monkeypatch):
    class Q(FakeQueue):
        def _serialize_result(self, task_name, value):
            calls.append(("encode",))
            return b"x"

    monkeypatch.setattr(context, "_queue_ref", Q())
    run_task({"t": lambda: 1}, job("t"))
    assert [c[0] for c in calls] == ["set", "clear", "encode"]


def test_failing_set_context_fails_the_job_and_nothing_is_cleared(calls, monkeypatch):
    def bad_set(*args):
        calls.append(("set",))
        raise RuntimeError("no context")

    monkeypatch.setattr(context, "_set_context", bad_set)
    ran = []
    out = run_task({"t": lambda: ran.append(1)}, job("t"))
    assert out[0] == "failure" and out[3].startswith("RuntimeError: no context")
    assert calls == [("set",)] and ran == []


def test_unregistered_task_never_sets_the_context(calls):
    run_task({}, job("t"))
    assert calls == []


def test_raising_clear_context_does_not_change_the_outcome(monkeypatch):
    def bad_clear():
        raise RuntimeError("clear failed")

    monkeypatch.setattr(context, "_clear_context", bad_clear)
    assert success_value(run_task({"t": lambda: 7}, job("t"))) == 7
    out = run_task({"t": lambda: 1 / 0}, job("t"))
    assert out[0] == "failure" and out[3].startswith("ZeroDivisionError")


def test_wall_time_covers_the_call():
    out = run_task({"t": lambda: time.sleep(0.05)}, job("t"))
    assert out[0] == "success"
    assert 50_000_000 <= out[4] < 5_000_000_000


def test_outcome_never_times_out_even_past_the_jobs_timeout():
    out = run_task({"t": lambda: time.sleep(0.02) or 1 / 0}, job("t", timeout_ms=1))
    assert out[0] == "failure" and out[8] is False


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_task_returning_a_coroutine_fails_on_encoding():
    async def coro():
        return 1

    out = run_task({"t": coro}, job("t"))
    assert out[0] == "failure"
    assert "coroutine" in out[3]


def test_received_and_succeeded_are_logged():
    code = textwrap.dedent(
        """
        import logging, sys
        sys.path.insert(0, {path!r})
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
        import tarvon._tarvon as native
        native._init_native_logging()
        from test_inprocess_hooks import job, run_task
        run_task({{"t.a": lambda: 1}}, job("t.a", job_id="J"))
        """
    ).format(path=str(__import__("pathlib").Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "_tarvon.native_async.task_executor|INFO|[tarvon] Task t.a [J] received" in lines
    done = [line for line in lines if "succeeded in" in line]
    assert len(done) == 1
    assert done[0].startswith("_tarvon.native_async.task_executor|INFO|[tarvon] Task t.a [J] succeeded in 0.")
    assert done[0].endswith("s") and len(done[0].rsplit(" ", 1)[1]) == len("0.000s")
