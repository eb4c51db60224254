"""PyResultSender and PyJobPermit, the two objects the asyncio executor gets from the worker."""

import gc

import pytest

import tarvon._tarvon as native
from test_inprocess_hooks import (
    close_results,
    new_permit,
    recv_outcomes,
    result_sender,
    results_channel,
    results_size,
    semaphore_available,
)


@pytest.fixture
def channel():
    return results_channel(1)


def test_reports_become_outcomes_on_the_channel():
    ch = results_channel(8)
    s = result_sender(ch)
    assert s.try_report_success("j1", "t", b"\x00r", 11) is True
    assert s.try_report_success("j2", "t", None, 0) is True
    assert s.try_report_failure("j3", "t", "ValueError: x", 2, 5, 33, False) is True
    assert s.try_report_cancelled("j4", "t", 44) is True
    assert s.try_report_slept("j5", "t", 1_700_000_000_000, 55) is True
    assert recv_outcomes(ch, 5, 1000) == [
        ("success", "j1", "t", b"\x00r", 11),
        ("success", "j2", "t", None, 0),
        ("failure", "j3", "t", "ValueError: x", 2, 5, 33, False, False),
        ("cancelled", "j4", "t", 44),
        ("slept", "j5", "t", 1_700_000_000_000, 55),
    ]


def test_reports_take_keyword_arguments():
    ch = results_channel(2)
    s = result_sender(ch)
    assert s.try_report_failure(job_id="j", task_name="t", error="e", retry_count=0, max_retries=1,
                                wall_time_ns=5, should_retry=True)
    assert recv_outcomes(ch, 1, 1000) == [("failure", "j", "t", "e", 0, 1, 5, True, False)]


@pytest.mark.parametrize("result, expected", [(bytearray(b"ab"), b"ab"), ([0, 255], b"\x00\xff"), (b"", b"")])
def test_success_result_accepts_byte_like_values(result, expected):
    ch = results_channel(1)
    assert result_sender(ch).try_report_success("j", "t", result, 1)
    assert recv_outcomes(ch, 1, 1000)[0][3] == expected


def test_full_channel_answers_false_and_queues_nothing(channel):
    s = result_sender(channel)
    assert s.try_report_cancelled("j1", "t", 1) is True
    for report in (
        lambda: s.try_report_success("j2", "t", None, 1),
        lambda: s.try_report_failure("j2", "t", "e", 0, 0, 1, True),
        lambda: s.try_report_cancelled("j2", "t", 1),
        lambda: s.try_report_slept("j2", "t", 5, 1),
    ):
        assert report() is False
    assert results_size(channel) == 1
    assert recv_outcomes(channel, 2, 200) == [("cancelled", "j1", "t", 1)]
    assert s.try_report_success("j3", "t", None, 1) is True  # room again


def test_closed_channel_answers_true_and_queues_nothing():
    ch = results_channel(4)
    s = result_sender(ch)
    close_results(ch)
    assert s.try_report_success("j", "t", None, 1) is True
    assert s.try_report_failure("j", "t", "e", 0, 0, 1, True) is True
    assert s.try_report_cancelled("j", "t", 1) is True
    assert s.try_report_slept("j", "t", 5, 1) is True
    assert results_size(ch) == 0


def test_the_last_sender_gone_closes_the_channel():
    ch = results_channel(4)
    a, b = result_sender(ch), result_sender(ch)
    del a
    gc.collect()
    assert b.try_report_cancelled("j", "t", 1) is True and results_size(ch) == 1
    del b
    gc.collect()
    assert recv_outcomes(ch, 2, 200) == [("cancelled", "j", "t", 1)]  # no waiting: closed and drained
    assert result_sender(ch).try_report_cancelled("k", "t", 1) is True and results_size(ch) == 0


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.try_report_success(1, "t", None, 0), TypeError, "argument 'job_id': "),
        (lambda s: s.try_report_success("j", "t", "text", 0), TypeError, "argument 'result': "),
        (lambda s: s.try_report_success("j", "t", None, "0"), TypeError, "argument 'wall_time_ns': "),
        (lambda s: s.try_report_failure("j", "t", "e", 2**31, 0, 0, True), OverflowError, "too large"),
        (lambda s: s.try_report_failure("j", "t", "e", 0, 0, 0, 1), TypeError, "argument 'should_retry': "),
        (lambda s: s.try_report_slept("j", "t", 2**63, 0), OverflowError, "too big"),
        (lambda s: s.try_report_cancelled("j", "t"), TypeError, "missing 1 required positional argument"),
        (lambda s: s.try_report_cancelled("j", "t", 0, None, 1), TypeError, "takes 4 positional arguments"),
        (lambda s: s.try_report_cancelled("j", "t", 0, 1), TypeError, "argument 'attempt': expected the attempt token"),
        (lambda s: s.try_report_success("j", "t", None, 0, ("w", 1)), TypeError, "argument 'attempt': expected"),
        (lambda s: s.try_report_slept("j", "t", 5, 0, ("w", "1", 0)), TypeError, "argument 'attempt': "),
        (lambda s: s.try_report_failure("j", "t", "e", 0, 0, 0, True, (1, 1, 0)), TypeError, "argument 'attempt': "),
    ],
)
def test_argument_errors(channel, call, exc, text):
    s = result_sender(channel)
    with pytest.raises(exc, match=text):
        call(s)
    assert results_size(channel) == 0


def test_sender_docstrings_state_the_contract():
    S = native.PyResultSender
    for name, first in [
        ("try_report_success", "Report a successful task execution."),
        ("try_report_failure", "Report a failed task execution."),
        ("try_report_cancelled", "Report a cancelled task."),
    ]:
        doc = getattr(S, name).__doc__
        assert doc.startswith(first) and "channel full, retry" in doc
    assert S.try_report_slept.__doc__.startswith("Report an attempt that ended in a `step.sleep`.")
    assert "wake_at" in S.try_report_slept.__doc__


@pytest.mark.parametrize("cls", ["PyResultSender", "PyJobPermit"])
def test_classes_have_no_python_constructor(cls):
    t = getattr(native, cls)
    assert t.__module__ == "builtins" and t.__bases__ == (object,)
    with pytest.raises(TypeError):
        t()
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_permit_released_twice_counts_once():
    permit, sem = new_permit(2)
    assert semaphore_available(sem) == 1
    assert permit.release() is None
    assert semaphore_available(sem) == 2
    assert permit.release() is None
    assert semaphore_available(sem) == 2


def test_permit_dropped_without_release_gives_the_slot_back():
    permit, sem = new_permit(1)
    assert semaphore_available(sem) == 0
    del permit
    gc.collect()
    assert semaphore_available(sem) == 1


def test_permit_dropped_after_release_gives_nothing_more():
    permit, sem = new_permit(3)
    permit.release()
    del permit
    gc.collect()
    assert semaphore_available(sem) == 3


def test_permit_release_takes_no_arguments_and_has_its_docstring():
    permit, sem = new_permit(1)
    with pytest.raises(TypeError):
        permit.release(1)
    assert semaphore_available(sem) == 0
    doc = native.PyJobPermit.release.__doc__
    assert "Give the slot back now rather than waiting for the frame to be collected." in doc
    assert "Idempotent; dropping the handle does the same thing." in doc
