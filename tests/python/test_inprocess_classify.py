"""How an in-process attempt that raised is classified: slept, cancelled, or a failure with text and retry."""

import subprocess
import sys
import textwrap
import traceback

import pytest

import tarvon.task_errors as task_errors
from tarvon.exceptions import TaskCancelledError
from tarvon.steps.errors import (
    StepDivergedError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)
from test_inprocess_hooks import job, no_queue_ref, run_task  # noqa: F401  (no_queue_ref: autouse)


def raising(exc):
    def task():
        raise exc

    return task


def classify(exc, filters=None, task_name="t", **fields):
    return run_task({task_name: raising(exc)}, job(task_name, **fields), filters=filters)


def retried(exc, filters=None):
    out = classify(exc, filters)
    assert out[0] == "failure", out
    return out[7]


class Sleep(StepSleepSignal):
    pass


class NoWakeSleep(StepSleepSignal):
    def __init__(self):
        BaseException.__init__(self)


class MyCancel(TaskCancelledError):
    pass


class MyValueError(ValueError):
    pass


def test_sleep_signal_subclass_with_int_wake_at_is_slept():
    out = classify(Sleep(1_700_000_000_123), job_id="s1")
    kind, job_id, task_name, wake_at, wall = out
    assert (kind, job_id, task_name, wake_at) == ("slept", "s1", "t", 1_700_000_000_123)
    assert wall >= 0


def test_sleep_wake_at_keeps_the_full_64_bit_range():
    assert classify(StepSleepSignal(-(2**63)))[3] == -(2**63)
    assert classify(StepSleepSignal(2**63 - 1))[3] == 2**63 - 1


@pytest.mark.parametrize("exc", [NoWakeSleep(), StepSleepSignal(1.5), StepSleepSignal("soon"), StepSleepSignal(2**63)])
def test_sleep_signal_without_a_usable_wake_at_is_a_failure(exc):
    out = classify(exc)
    assert out[0] == "failure"
    assert out[7] is True


@pytest.mark.parametrize("exc", [TaskCancelledError("stop"), MyCancel()])
def test_cancel_error_and_its_subclasses_are_cancelled(exc):
    out = classify(exc, job_id="c1")
    assert out[0] == "cancelled" and out[1:3] == ("c1", "t") and out[3] >= 0


def test_cancel_is_recognised_when_the_steps_module_cannot_be_imported(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvon.steps.errors", None)
    assert classify(TaskCancelledError())[0] == "cancelled"


def test_failure_copies_the_jobs_counts_and_never_times_out():
    out = classify(ValueError("boom"), retry_count=3, max_retries=7, job_id="f1")
    kind, job_id, task_name, error, retry_count, max_retries, wall, should_retry, timed_out = out
    assert (kind, job_id, task_name, retry_count, max_retries) == ("failure", "f1", "t", 3, 7)
    assert (should_retry, timed_out) == (True, False)


def test_failure_text_comes_from_the_packages_encoder():
    out = classify(ValueError("boom"))
    assert out[3].startswith("ValueError: boom\n\nTraceback (most recent call last):")
    assert out[3].endswith("ValueError: boom")


def test_encoder_receives_type_value_and_traceback(monkeypatch):
    seen = []

    def encode(exc_type, exc_value, tb):
        seen.append((exc_type, exc_value, tb))
        return "encoded"

    monkeypatch.setattr(task_errors, "encode_from_parts", encode)
    err = KeyError("k")
    assert classify(err)[3] == "encoded"
    ((exc_type, exc_value, tb),) = seen
    assert exc_type is KeyError and exc_value is err
    assert tb is not None and tb is err.__traceback__


@pytest.mark.parametrize("broken", ["raises", "not_str"])
def test_failing_encoder_falls_back_to_formatted_traceback(monkeypatch, broken):
    def encode(*parts):
        if broken == "raises":
            raise RuntimeError("encoder broke")
        return b"bytes"

    monkeypatch.setattr(task_errors, "encode_from_parts", encode)
    text = classify(ValueError("boom"))[3]
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.endswith("ValueError: boom\n")
    assert "encoder broke" not in text


@pytest.mark.parametrize("formatted", ["a str is refused", ["line\n", 3], RuntimeError])
def test_without_encoder_or_formatter_the_text_is_the_exceptions_display(monkeypatch, formatted):
    def encode(*parts):
        raise RuntimeError("no")

    def fmt(*parts):
        if formatted is RuntimeError:
            raise RuntimeError("no")
        return formatted

    monkeypatch.setattr(task_errors, "encode_from_parts", encode)
    monkeypatch.setattr(traceback, "format_exception", fmt)
    assert classify(ValueError("boom"))[3] == "ValueError: boom"


class Outer:
    class InnerError(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def test_display_uses_the_qualified_name_and_survives_a_failing_str(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvon.task_errors", None)
    monkeypatch.setattr(traceback, "format_exception", lambda *a: 1)
    assert classify(Outer.InnerError("x"))[3] == "Outer.InnerError: x"
    assert classify(BadStr())[3] == "BadStr: <exception str() failed>"


def test_formatted_lines_are_joined_without_separator(monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvon.task_errors", None)
    monkeypatch.setattr(traceback, "format_exception", lambda *a: ("a", "b\n", "c"))
    assert classify(ValueError())[3] == "ab\nc"


def flagged(value):
    exc = ValueError("flagged")
    exc.tarvon_should_retry = value
    return exc


RETRY_ON_VALUE = {"t": {"retry_on": [ValueError]}}


@pytest.mark.parametrize(
    "exc, filters, expected",
    [
        # the exception's own bool decides first
        (flagged(False), RETRY_ON_VALUE, False),
        (flagged(True), {"t": {"dont_retry_on": [ValueError]}}, True),
        # any other value is ignored and the filters decide
        (flagged(1), {"t": {"dont_retry_on": [ValueError]}}, False),
        (flagged(None), RETRY_ON_VALUE, True),
        # step errors carry their decision
        (StepUnavailableError("down"), {"t": {"dont_retry_on": [Exception]}}, True),
        (StepDivergedError("changed"), None, False),
        (StepSupersededError("lost"), None, False),
        # retry_on: only its classes (by subclass) are retried
        (MyValueError("sub"), RETRY_ON_VALUE, True),
        (KeyError("k"), RETRY_ON_VALUE, False),
        # an empty retry_on retries everything
        (KeyError("k"), {"t": {"retry_on": []}}, True),
        # dont_retry_on is consulted first
        (ValueError("v"), {"t": {"dont_retry_on": [Exception], "retry_on": [ValueError]}}, False),
        (KeyError("k"), {"t": {"dont_retry_on": [ValueError], "retry_on": [LookupError]}}, True),
        (MyValueError("v"), {"t": {"dont_retry_on": [ValueError]}}, False),
        # no entry, no filters, malformed filters: retry
        (ValueError("v"), {"other": {"dont_retry_on": [ValueError]}}, True),
        (ValueError("v"), {}, True),
        (ValueError("v"), ["not", "a", "dict"], True),
        (ValueError("v"), {"t": ["not", "a", "dict"]}, True),
        (ValueError("v"), {"t": {"dont_retry_on": (ValueError,)}}, True),
        (ValueError("v"), {"t": {"retry_on": (KeyError,)}}, True),
        # an element the subclass test refuses is skipped
        (ValueError("v"), {"t": {"dont_retry_on": [1, ValueError]}}, False),
        (ValueError("v"), {"t": {"retry_on": ["x"]}}, False),
        (ValueError("v"), {"t": {"retry_on": [1, (KeyError, ValueError)]}}, True),
    ],
)
def test_retry_decision(exc, filters, expected):
    assert retried(exc, filters) is expected


def test_a_filter_listing_exception_matches_every_ordinary_exception():
    filters = {"t": {"dont_retry_on": [Exception]}}
    for exc in (ValueError(), KeyError(), RuntimeError(), MyValueError()):
        assert retried(exc, filters) is False


def test_sleep_is_logged_and_failure_is_logged_cancel_is_not():
    code = textwrap.dedent(
        """
        import logging, sys
        sys.path.insert(0, {path!r})
        logging.basicConfig(level=logging.INFO, format="%(name)s|%(levelname)s|%(message)s", stream=sys.stdout)
        import tarvon._tarvon as native
        native._init_native_logging()
        from tarvon.exceptions import TaskCancelledError
        from tarvon.steps.errors import StepSleepSignal
        from test_inprocess_hooks import job, run_task

        def raising(exc):
            def task():
                raise exc
            return task

        run_task({{"t.s": raising(StepSleepSignal(42))}}, job("t.s", job_id="S"))
        run_task({{"t.c": raising(TaskCancelledError())}}, job("t.c", job_id="C"))
        run_task({{"t.f": raising(ValueError("boom"))}}, job("t.f", job_id="F"))
        """
    ).format(path=str(__import__("pathlib").Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = [line for line in out.stdout.splitlines() if line.startswith("_tarvon.py_worker|")]
    assert lines[0] == "_tarvon.py_worker|INFO|[tarvon] Task t.s [S] sleeping until 42"
    assert lines[1].startswith("_tarvon.py_worker|ERROR|[tarvon] Task t.f [F] failed: ValueError: boom")
    assert len(lines) == 2
