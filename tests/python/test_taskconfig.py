"""PyTaskConfig: a task's configuration record, its defaults, conversions and assignment."""

import inspect
import math

import pytest

from tarvon._tarvon import PyTaskConfig

ATTRIBUTES = [
    "name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
    "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
    "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
]

DEFAULTS = {
    "max_retries": 3, "retry_backoff": 1.0, "timeout": 300, "priority": 0, "queue": "default",
}

SIGNATURE = (
    "(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, queue=Ellipsis, "
    "circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, "
    "retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, on_excess=None)"
)

# Per attribute: a good value, what it reads back as, whether None is allowed,
# and a value of the wrong type with the TypeError text it raises.
VALUES = {
    "name": ("task.b", "task.b", False, 1, "'int' object cannot be converted to 'str'"),
    "max_retries": (-1, -1, False, "3", "'str' object cannot be interpreted as an integer"),
    "retry_backoff": (2, 2.0, False, "2", "must be real number, not str"),
    "timeout": (0, 0, False, 1.0, "'float' object cannot be interpreted as an integer"),
    "priority": (-(2**31), -(2**31), False, "p", "'str' object cannot be interpreted as an integer"),
    "rate_limit": ("not a rate", "not a rate", True, 10, "'int' object cannot be converted to 'str'"),
    "queue": ("mail", "mail", False, b"mail", "'bytes' object cannot be converted to 'str'"),
    "circuit_breaker_threshold": (5, 5, True, "5", "'str' object cannot be interpreted as an integer"),
    "circuit_breaker_window": (2**62, 2**62, True, 1.5, "'float' object cannot be interpreted as an integer"),
    "circuit_breaker_cooldown": (-3, -3, True, [], "'list' object cannot be interpreted as an integer"),
    "retry_delays": ((1, 2.5), [1.0, 2.5], True, "1,2", "'str' object cannot be converted to 'Sequence'"),
    "max_retry_delay": (60, 60, True, "60", "'str' object cannot be interpreted as an integer"),
    "max_concurrent": (4, 4, True, 4.0, "'float' object cannot be interpreted as an integer"),
    "circuit_breaker_half_open_probes": (2, 2, True, "2", "'str' object cannot be interpreted as an integer"),
    "circuit_breaker_half_open_success_rate": (0.5, 0.5, True, "x", "must be real number, not str"),
    "max_in_flight_per_task": (9, 9, True, "9", "'str' object cannot be interpreted as an integer"),
    "retry_budget": ("100/m", "100/m", True, 100, "'int' object cannot be converted to 'str'"),
    "on_excess": ("explode", "explode", True, 1, "'int' object cannot be converted to 'str'"),
}

THIRTY_TWO_BIT = ["max_retries", "priority", "circuit_breaker_threshold", "max_concurrent",
                  "circuit_breaker_half_open_probes", "max_in_flight_per_task"]


def test_class_shape():
    assert PyTaskConfig.__doc__ == "Task configuration exposed to Python."
    assert PyTaskConfig.__text_signature__ == SIGNATURE.replace("Ellipsis", "...")
    assert str(inspect.signature(PyTaskConfig)) == SIGNATURE
    own = [n for n, v in vars(PyTaskConfig).items() if type(v).__name__ == "getset_descriptor"]
    assert own == ATTRIBUTES


def test_only_a_name_gives_the_defaults():
    cfg = PyTaskConfig("t")
    assert cfg.name == "t"
    for attr in ATTRIBUTES[1:]:
        assert getattr(cfg, attr) == DEFAULTS.get(attr), attr
    assert type(cfg.retry_backoff) is float


def test_all_arguments_by_position_and_by_keyword_agree():
    values = [VALUES[a][0] for a in ATTRIBUTES]
    by_position = PyTaskConfig(*values)
    by_keyword = PyTaskConfig(**dict(zip(ATTRIBUTES, values)))
    for attr in ATTRIBUTES:
        assert getattr(by_position, attr) == getattr(by_keyword, attr) == VALUES[attr][1], attr


@pytest.mark.parametrize("attr", ATTRIBUTES)
def test_assignment_converts_like_the_constructor(attr):
    good, read_back, none_ok, bad, text = VALUES[attr]
    cfg = PyTaskConfig("t")
    setattr(cfg, attr, good)
    assert getattr(cfg, attr) == read_back
    # A value that does not convert raises the constructor's error and keeps the old value.
    with pytest.raises(TypeError) as info:
        setattr(cfg, attr, bad)
    assert str(info.value) == f"argument '{attr}': {text}"
    assert getattr(cfg, attr) == read_back
    with pytest.raises(TypeError) as ctor_info:
        PyTaskConfig(**{"name": "t", attr: bad})
    assert str(ctor_info.value) == str(info.value)


@pytest.mark.parametrize("attr", ATTRIBUTES)
def test_none(attr):
    good, read_back, none_ok, _, _ = VALUES[attr]
    cfg = PyTaskConfig("t")
    setattr(cfg, attr, good)
    if none_ok:
        setattr(cfg, attr, None)
        assert getattr(cfg, attr) is None
        assert getattr(PyTaskConfig(**{"name": "t", attr: None}), attr) is None
    else:
        with pytest.raises(TypeError, match=rf"^argument '{attr}': .*NoneType"):
            setattr(cfg, attr, None)
        assert getattr(cfg, attr) == read_back
        with pytest.raises(TypeError, match=rf"^argument '{attr}': .*NoneType"):
            PyTaskConfig(**{"name": "t", attr: None})


@pytest.mark.parametrize("attr", THIRTY_TWO_BIT)
@pytest.mark.parametrize(
    "value, text", [(2**31, "number too large to fit in target type"), (-(2**31) - 1, "number too small to fit in target type")]
)
def test_32_bit_attributes_refuse_out_of_range(attr, value, text):
    with pytest.raises(OverflowError) as info:
        PyTaskConfig("t", **{attr: value})
    assert str(info.value) == f"argument '{attr}': {text}"
    cfg = PyTaskConfig("t")
    before = getattr(cfg, attr)
    with pytest.raises(OverflowError):
        setattr(cfg, attr, value)
    assert getattr(cfg, attr) == before


@pytest.mark.parametrize("attr", ["timeout", "circuit_breaker_window", "circuit_breaker_cooldown", "max_retry_delay"])
def test_64_bit_attributes_take_the_full_range(attr):
    cfg = PyTaskConfig("t", **{attr: 2**63 - 1})
    assert getattr(cfg, attr) == 2**63 - 1
    with pytest.raises(OverflowError):
        PyTaskConfig("t", **{attr: 2**63})


def test_none_for_queue_is_refused_none_for_rate_limit_accepted():
    with pytest.raises(TypeError, match=r"^argument 'queue': "):
        PyTaskConfig("t", queue=None)
    assert PyTaskConfig("t", rate_limit=None).rate_limit is None


def test_retry_delays_tuple_of_ints_reads_as_a_new_list_of_floats():
    cfg = PyTaskConfig("t", retry_delays=(1, 2, 3))
    first = cfg.retry_delays
    assert first == [1.0, 2.0, 3.0]
    assert all(type(x) is float for x in first)
    first.append(9.0)
    assert cfg.retry_delays == [1.0, 2.0, 3.0]
    assert cfg.retry_delays is not cfg.retry_delays


def test_retry_delays_accepts_any_sequence_of_numbers():
    assert PyTaskConfig("t", retry_delays=range(3)).retry_delays == [0.0, 1.0, 2.0]
    assert PyTaskConfig("t", retry_delays=[]).retry_delays == []
    with pytest.raises(TypeError, match=r"^argument 'retry_delays': must be real number, not NoneType$"):
        PyTaskConfig("t", retry_delays=[1, None])


def test_max_concurrent_back_to_none():
    cfg = PyTaskConfig("t", max_concurrent=4)
    cfg.max_concurrent = None
    assert cfg.max_concurrent is None


def test_values_are_stored_unjudged():
    cfg = PyTaskConfig("t", max_retries=-5, timeout=0, rate_limit="fast", on_excess="explode",
                       retry_backoff=math.inf, retry_delays=[-1.0])
    assert (cfg.max_retries, cfg.timeout, cfg.rate_limit, cfg.on_excess) == (-5, 0, "fast", "explode")
    assert cfg.retry_backoff == math.inf
    assert cfg.retry_delays == [-1.0]
    assert math.isnan(PyTaskConfig("t", retry_backoff=math.nan).retry_backoff)


def test_attributes_cannot_be_deleted_or_added():
    cfg = PyTaskConfig("t")
    with pytest.raises(AttributeError):
        del cfg.queue
    assert cfg.queue == "default"
    with pytest.raises(AttributeError):
        cfg.extra = 1


@pytest.mark.parametrize(
    "attr, doc",
    [
        ("retry_budget", 'Retry-rate cap, same syntax as `rate_limit` (e.g. "100/m").'),
        ("on_excess", 'What a saturated rate limit does to this task\'s jobs: `"defer"`\n(the default) or `"drop"`.'),
        ("name", None),
    ],
)
def test_attribute_docstrings(attr, doc):
    assert vars(PyTaskConfig)[attr].__doc__ == doc


def test_assignment_during_a_conversion_of_the_same_object():
    # A value whose conversion reads the object: conversion happens before the
    # object is taken for assignment, so this is no borrow conflict.
    cfg = PyTaskConfig("t", priority=1)

    class Reads:
        def __index__(self):
            return cfg.priority + 1

    cfg.priority = Reads()
    assert cfg.priority == 2


def _downcast_hook():
    import ctypes

    import native_testing

    lib = native_testing.load()
    lib.tarvon_testing_task_config_name.argtypes = [ctypes.py_object]
    lib.tarvon_testing_task_config_name.restype = ctypes.py_object
    return lib.tarvon_testing_task_config_name


@pytest.mark.parametrize(
    "value, text",
    [
        ("t", "'str' object cannot be converted to 'PyTaskConfig'"),
        (None, "'NoneType' object cannot be converted to 'PyTaskConfig'"),
    ],
)
def test_native_readers_refuse_what_is_no_task_config(value, text):
    read_name = _downcast_hook()
    assert read_name(PyTaskConfig("send")) == "send"
    with pytest.raises(TypeError) as info:
        read_name(value)
    assert str(info.value) == text
