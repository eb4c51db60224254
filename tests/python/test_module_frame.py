"""The method frame: binding, the shared borrow held for a call, and what a conflicting assignment meets."""

import ctypes

import pytest

import native_testing
import tarvon._tarvon as native

_lib = native_testing.load()
_lib.tarvon_testing_frame_probe.argtypes = [ctypes.py_object]
_lib.tarvon_testing_frame_probe.restype = ctypes.py_object

PROBE = "PyTaskConfig.probe()"


def probe_of(cfg):
    return _lib.tarvon_testing_frame_probe(cfg)


def test_a_call_binds_converts_and_returns():
    probe = probe_of(native.PyTaskConfig("job"))
    assert probe(lambda: None) == ("job", 0)
    assert probe(lambda: None, 3) == ("job", 3)
    assert probe(count=4, callback=lambda: None) == ("job", 4)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((), {}, TypeError, f"{PROBE} missing 1 required positional argument: 'callback'"),
        ((None, 1, 2), {}, TypeError, f"{PROBE} takes 2 positional arguments but 3 were given"),
        ((None,), {"callback": None}, TypeError, f"{PROBE} got multiple values for argument 'callback'"),
        ((None,), {"cnt": 1}, TypeError, f"{PROBE} got an unexpected keyword argument 'cnt'"),
        ((None, "1"), {}, TypeError, "argument 'count': 'str' object cannot be interpreted as an integer"),
        ((None, 2**40), {}, OverflowError, "argument 'count': number too large to fit in target type"),
    ],
)
def test_binding_failures_name_the_method(args, kwargs, exc, text):
    probe = probe_of(native.PyTaskConfig("job"))
    with pytest.raises(exc) as info:
        probe(*args, **kwargs)
    assert str(info.value) == text


def test_the_docstring_carries_the_text_signature():
    probe = probe_of(native.PyTaskConfig("job"))
    assert probe.__text_signature__ == "($self, callback, count=0)"


def test_assignment_during_a_call_meets_the_borrow_error():
    cfg = native.PyTaskConfig("job", priority=1)
    seen = []

    def assign():
        with pytest.raises(RuntimeError) as info:
            cfg.priority = 5
        seen.append(str(info.value))
        seen.append(cfg.priority)  # reading is a shared borrow too: fine

    assert probe_of(cfg)(assign) == ("job", 0)
    assert seen == ["Already borrowed", 1]
    cfg.priority = 7  # the borrow was given back
    assert cfg.priority == 7


def test_shared_borrows_nest():
    cfg = native.PyTaskConfig("job")
    probe = probe_of(cfg)
    assert probe(lambda: probe(lambda: probe(lambda: None, 3), 2), 1) == ("job", 1)


def test_borrow_is_given_back_when_the_body_fails():
    cfg = native.PyTaskConfig("job")

    def fail():
        raise KeyError("inside")

    with pytest.raises(KeyError):
        probe_of(cfg)(fail)
    cfg.queue = "other"
    assert cfg.queue == "other"

