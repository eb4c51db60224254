"""Error texts, retry decisions, step exceptions, cancellation and event types."""

import sys

import pytest

from tarvon.events import EventType
from tarvon.exceptions import TaskCancelledError
from tarvon.steps.errors import (
    StepDivergedError,
    StepError,
    StepKeyError,
    StepLimitExceededError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)
from tarvon.task_errors import encode_from_parts, should_retry


def _raised(exc):
    try:
        raise exc
    except BaseException:
        return sys.exc_info()


# -- encode_from_parts ---------------------------------------------------------------------------------------------


def test_encode_without_traceback_is_the_one_line_summary():
    assert encode_from_parts(ValueError, ValueError("boom"), None) == "ValueError: boom"


def test_encode_with_traceback_starts_with_the_summary_then_the_trace():
    text = encode_from_parts(*_raised(KeyError("task 'x' not registered")))
    first, blank, *rest = text.split("\n")
    assert first == "KeyError: \"task 'x' not registered\""
    assert blank == ""
    assert rest[0] == "Traceback (most recent call last):"
    assert "_raised" in text
    assert not text.endswith("\n")


def test_encode_keeps_a_chained_cause():
    try:
        try:
            raise OSError("disk")
        except OSError as inner:
            raise RuntimeError("write failed") from inner
    except RuntimeError:
        text = encode_from_parts(*sys.exc_info())
    assert text.startswith("RuntimeError: write failed\n\n")
    assert "OSError: disk" in text
    assert "direct cause" in text


def test_encode_names_the_class_by_module_and_qualname_and_omits_an_empty_message():
    class Custom(Exception):
        pass

    expected = f"{__name__}.{Custom.__qualname__}"
    assert expected.endswith(".<locals>.Custom")
    assert encode_from_parts(Custom, Custom(), None) == expected
    assert encode_from_parts(Custom, Custom("why"), None) == expected + ": why"


# -- should_retry --------------------------------------------------------------------------------------------------


class Sub(ValueError):
    pass


class Flagged(Exception):
    def __init__(self, flag):
        super().__init__("flagged")
        self.tarvon_should_retry = flag


@pytest.mark.parametrize(
    "exc, filters, expected",
    [
        (ValueError("x"), {}, True),  # no entry for the task
        (ValueError("x"), None, True),  # filters not a dict
        (ValueError("x"), {"t": "nonsense"}, True),  # entry not a dict
        (Sub("x"), {"t": {"retry_on": [ValueError]}}, True),  # subclass matches
        (KeyError("x"), {"t": {"retry_on": [ValueError]}}, False),
        (KeyError("x"), {"t": {"retry_on": []}}, True),  # empty retry_on retries everything
        (ValueError("x"), {"t": {"dont_retry_on": [Exception], "retry_on": [ValueError]}}, False),
        (KeyError("x"), {"t": {"dont_retry_on": [ValueError]}}, True),
        (KeyError("x"), {"t": {"dont_retry_on": (KeyError,)}}, True),  # not a list: ignored
        (KeyError("x"), {"t": {"retry_on": (ValueError,)}}, True),  # not a list: ignored
        (ValueError("x"), {"t": {"dont_retry_on": ["not a class", ValueError]}}, False),  # bad element skipped
        (ValueError("x"), {"t": {"retry_on": ["not a class"]}}, False),
        (ValueError("x"), {"other": {"retry_on": [KeyError]}}, True),
        (Flagged(False), {"t": {"retry_on": [Flagged]}}, False),  # the attribute decides first
        (Flagged(True), {"t": {"dont_retry_on": [Flagged]}}, True),
        (Flagged(1), {"t": {"dont_retry_on": [Flagged]}}, False),  # not a bool: filters decide
        (Flagged(None), {}, True),
        (StepUnavailableError("gone", should_retry=True), {"t": {"retry_on": [KeyError]}}, True),
        (StepError("bad", should_retry=False), {}, False),
    ],
)
def test_retry_decision_table(exc, filters, expected):
    assert should_retry(exc, filters, "t") is expected


def test_retry_decision_survives_an_attribute_that_raises():
    class Weird(Exception):
        @property
        def tarvon_should_retry(self):
            raise RuntimeError("no")

    assert should_retry(Weird(), {"t": {"dont_retry_on": [Weird]}}, "t") is False


# -- step errors ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls", [StepError, StepKeyError, StepDivergedError, StepLimitExceededError, StepSupersededError,
            StepUnavailableError]
)
@pytest.mark.parametrize("flag", [True, False])
def test_step_errors_are_built_as_the_worker_builds_them(cls, flag):
    exc = cls("config error: bad key", should_retry=flag)
    assert isinstance(exc, StepError) and isinstance(exc, Exception)
    assert str(exc) == "config error: bad key"
    assert exc.args == ("config error: bad key",)
    assert exc.should_retry is flag
    assert exc.tarvon_should_retry is flag


def test_step_error_defaults():
    assert StepError("m").should_retry is False
    assert StepKeyError("m").should_retry is False and isinstance(StepKeyError("m"), ValueError)
    assert StepDivergedError("m").should_retry is False
    assert StepUnavailableError("m").should_retry is True


def test_sleep_signal_carries_wake_at_and_escapes_except_exception():
    def task():
        try:
            raise StepSleepSignal(1_700_000_000_000)
        except Exception:  # what careless task code writes
            return "swallowed"

    with pytest.raises(StepSleepSignal) as info:
        task()
    assert info.value.wake_at == 1_700_000_000_000
    assert not issubclass(StepSleepSignal, StepError)


# -- cancellation and event types -------------------------------------------------------------------------------


def test_task_cancelled_error_is_an_ordinary_exception():
    assert issubclass(TaskCancelledError, Exception)
    assert str(TaskCancelledError("stop")) == "stop"


def test_event_types_carry_the_job_event_names():
    assert EventType.JOB_RETRYING.value == "job.retrying"
    assert EventType.JOB_DEAD.value == "job.dead"
    assert EventType.JOB_CANCELLED.value == "job.cancelled"
    assert EventType.WORKER_OFFLINE.value == "worker.offline"
    assert EventType("job.dead") is EventType.JOB_DEAD
    assert EventType.JOB_DEAD == "job.dead"
