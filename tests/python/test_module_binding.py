"""Binding and conversion failures: the exact TypeError and OverflowError texts of every method."""

import ctypes

import pytest

import native_testing
import tarvon._tarvon as native

NEW = "PyTaskConfig.__new__()"


def _hooks():
    lib = native_testing.load()
    lib.tarvon_testing_convert.argtypes = [ctypes.py_object, ctypes.py_object]
    lib.tarvon_testing_convert.restype = ctypes.py_object
    return lib


HOOKS = _hooks()


def convert(kind, value):
    return HOOKS.tarvon_testing_convert(kind, value)


# (args, kwargs, exception type, exact text): binding through a constructor
# with 18 parameters, one of them required.
BINDING_CASES = [
    ((), {}, TypeError, f"{NEW} missing 1 required positional argument: 'name'"),
    ((), {"max_retries": 1}, TypeError, f"{NEW} missing 1 required positional argument: 'name'"),
    (tuple(range(19)), {}, TypeError, f"{NEW} takes 18 positional arguments but 19 were given"),
    (tuple(["n"] * 25), {}, TypeError, f"{NEW} takes 18 positional arguments but 25 were given"),
    (("n",), {"bogus": 1}, TypeError, f"{NEW} got an unexpected keyword argument 'bogus'"),
    (("n",), {"name": "m"}, TypeError, f"{NEW} got multiple values for argument 'name'"),
    (("n", 1), {"max_retries": 2}, TypeError, f"{NEW} got multiple values for argument 'max_retries'"),
    # A conversion TypeError names the parameter.
    ((5,), {}, TypeError, "argument 'name': 'int' object cannot be converted to 'str'"),
    (("n",), {"queue": None}, TypeError, "argument 'queue': 'NoneType' object cannot be converted to 'str'"),
    (("n",), {"max_retries": "3"}, TypeError, "argument 'max_retries': 'str' object cannot be interpreted as an integer"),
    (("n",), {"max_retries": 1.5}, TypeError, "argument 'max_retries': 'float' object cannot be interpreted as an integer"),
    (("n",), {"max_retries": None}, TypeError, "argument 'max_retries': 'NoneType' object cannot be interpreted as an integer"),
    (("n",), {"timeout": "x"}, TypeError, "argument 'timeout': 'str' object cannot be interpreted as an integer"),
    (("n",), {"retry_backoff": "1.0"}, TypeError, "argument 'retry_backoff': must be real number, not str"),
    (("n",), {"retry_delays": "1,2"}, TypeError, "argument 'retry_delays': 'str' object cannot be converted to 'Sequence'"),
    (("n",), {"retry_delays": 3}, TypeError, "argument 'retry_delays': 'int' object cannot be converted to 'Sequence'"),
    (("n",), {"retry_delays": [1, "x"]}, TypeError, "argument 'retry_delays': must be real number, not str"),
    (("n",), {"rate_limit": 10}, TypeError, "argument 'rate_limit': 'int' object cannot be converted to 'str'"),
    # 32-bit parameters: the binding layer's own OverflowError, naming the argument.
    (("n",), {"priority": 2**31}, OverflowError, "argument 'priority': number too large to fit in target type"),
    (("n",), {"priority": 2**40}, OverflowError, "argument 'priority': number too large to fit in target type"),
    (("n",), {"priority": 2**100}, OverflowError, "argument 'priority': number too large to fit in target type"),
    (("n",), {"priority": -(2**31) - 1}, OverflowError, "argument 'priority': number too small to fit in target type"),
    (("n",), {"max_concurrent": -(2**70)}, OverflowError,
     "argument 'max_concurrent': number too small to fit in target type"),
]


@pytest.mark.parametrize("args, kwargs, exc, text", BINDING_CASES)
def test_constructor_binding_and_conversion_failures(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        native.PyTaskConfig(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


def test_first_failing_argument_in_parameter_order_wins():
    with pytest.raises(TypeError, match=r"^argument 'max_retries'"):
        native.PyTaskConfig("n", priority="x", max_retries="y")


def test_64_bit_overflow_is_the_interpreters_own_naming_the_argument():
    with pytest.raises(OverflowError) as info:
        native.PyTaskConfig("n", timeout=2**63)
    try:
        ctypes.pythonapi.PyLong_AsLongLong.argtypes = [ctypes.py_object]
        ctypes.pythonapi.PyLong_AsLongLong(2**63)
    except OverflowError as own:
        assert str(info.value) == f"argument 'timeout': {own}"
    else:  # pragma: no cover
        pytest.fail("the interpreter accepted 2**63 as a 64-bit value")


def test_bounds_of_32_bit_parameters_are_accepted():
    cfg = native.PyTaskConfig("n", priority=2**31 - 1, max_retries=-(2**31))
    assert (cfg.priority, cfg.max_retries) == (2**31 - 1, -(2**31))


# (kind, value, expected result or (exception, text)) for every conversion.
CONVERSIONS = [
    ("str", "héllo", "héllo"),
    ("str", b"x", (TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'")),
    ("i32", True, 1),
    ("i32", 2**31, (OverflowError, "argument 'value': number too large to fit in target type")),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", 2**32, (OverflowError, "argument 'value': number too large to fit in target type")),
    ("u32", -1, (OverflowError, "argument 'value': number too small to fit in target type")),
    ("u32", "1", (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("i64", -(2**63), -(2**63)),
    ("i64", 2**63, (OverflowError, "argument 'value': int too big to convert")),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", -1, (OverflowError, "argument 'value': can't convert negative int to unsigned")),
    ("u64", 2**64, (OverflowError, "argument 'value': int too big to convert")),
    ("f64", 3, 3.0),
    ("f64", 2**2000, (OverflowError, "argument 'value': int too large to convert to float")),
    ("f64", None, (TypeError, "argument 'value': must be real number, not NoneType")),
    ("bool", True, True),
    ("bool", 1, (TypeError, "argument 'value': 'int' object cannot be converted to 'bool'")),
    ("bool", None, (TypeError, "argument 'value': 'NoneType' object cannot be converted to 'bool'")),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", bytearray(b"ab"), b"ab"),
    ("bytes", [0, 1, 255], b"\x00\x01\xff"),
    ("bytes", (104, 105), b"hi"),
    ("bytes", "abc", (TypeError, "argument 'value': 'str' object cannot be converted to 'bytes'")),
    ("bytes", 5, (TypeError, "argument 'value': 'int' object cannot be converted to 'bytes'")),
    ("bytes", [256], (OverflowError, "argument 'value': number too large to fit in target type")),
    ("bytes", [-1], (OverflowError, "argument 'value': number too small to fit in target type")),
    ("bytes", [None], (TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer")),
    ("opt_i32", None, None),
    ("opt_i32", 7, 7),
    ("opt_i32", "7", (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("list_str", ("a", "b"), ["a", "b"]),
    ("list_str", [], []),
    ("list_str", "ab", (TypeError, "argument 'value': 'str' object cannot be converted to 'Sequence'")),
    ("list_str", {"a": 1}, (TypeError, "argument 'value': 'dict' object cannot be converted to 'Sequence'")),
    ("list_str", ["a", None], (TypeError, "argument 'value': 'NoneType' object cannot be converted to 'str'")),
    ("list_i64", range(3), [0, 1, 2]),
    ("dict_i64", {"a": 1, "b": 2}, [("a", 1), ("b", 2)]),
    ("dict_i64", [("a", 1)], (TypeError, "argument 'value': 'list' object cannot be converted to 'dict'")),
    ("dict_i64", {1: 1}, (TypeError, "argument 'value': 'int' object cannot be converted to 'str'")),
    ("dict_i64", {"a": "1"}, (TypeError, "argument 'value': 'str' object cannot be interpreted as an integer")),
    ("dict_i64", {"a": 2**64}, (OverflowError, "argument 'value': int too big to convert")),
]


@pytest.mark.parametrize("kind, value, expected", CONVERSIONS)
def test_conversions(kind, value, expected):
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type):
        exc, text = expected
        with pytest.raises(exc) as info:
            convert(kind, value)
        assert type(info.value) is exc
        assert str(info.value) == text
    else:
        got = convert(kind, value)
        assert got == expected
        assert type(got) is type(expected)


def test_int_parameters_accept_index_objects():
    class Seven:
        def __index__(self):
            return 7

    assert convert("i32", Seven()) == 7
    assert native.PyTaskConfig("n", timeout=Seven()).timeout == 7


def test_missing_names_are_listed_the_interpreters_way():
    # Only one parameter of the constructors built so far is required; the
    # queue methods with two or three required ones list them this way.
    with pytest.raises(TypeError) as info:
        native.PyTaskConfig(max_retries=1, priority=2)
    assert str(info.value).endswith("required positional argument: 'name'")


HOOKS.tarvon_testing_bind.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object, ctypes.py_object]
HOOKS.tarvon_testing_bind.restype = ctypes.py_object

GET = "VeZadad.get_job()"
# A parameter list with three required parameters and one default.
PARAMS = ["task_name", "payload", "queue", "priority"]

BIND_CASES = [
    (("t", b"p", "q"), {}, {"task_name": "t", "payload": b"p", "queue": "q"}),
    (("t",), {"queue": "q", "payload": b"p"}, {"task_name": "t", "payload": b"p", "queue": "q"}),
    ((), {"queue": "q", "payload": b"p", "task_name": "t", "priority": 1},
     {"task_name": "t", "payload": b"p", "queue": "q", "priority": 1}),
    ((), {}, (f"{GET} missing 3 required positional arguments: 'task_name', 'payload', and 'queue'")),
    (("t",), {}, (f"{GET} missing 2 required positional arguments: 'payload' and 'queue'")),
    (("t", b"p"), {}, (f"{GET} missing 1 required positional argument: 'queue'")),
    ((), {"payload": 1}, (f"{GET} missing 2 required positional arguments: 'task_name' and 'queue'")),
    ((1, 2, 3, 4, 5), {}, f"{GET} takes 4 positional arguments but 5 were given"),
    (("t", b"p", "q"), {"task": 1}, f"{GET} got an unexpected keyword argument 'task'"),
    (("t", b"p", "q"), {"payload": 1}, f"{GET} got multiple values for argument 'payload'"),
    # Too many positional arguments is reported before a bad keyword.
    ((1, 2, 3, 4, 5), {"zzz": 1}, f"{GET} takes 4 positional arguments but 5 were given"),
    # A bad keyword is reported before missing parameters.
    ((), {"zzz": 1}, f"{GET} got an unexpected keyword argument 'zzz'"),
]


@pytest.mark.parametrize("args, kwargs, expected", BIND_CASES)
def test_binder(args, kwargs, expected):
    if isinstance(expected, dict):
        assert HOOKS.tarvon_testing_bind(GET, PARAMS, 3, args, kwargs) == expected
    else:
        with pytest.raises(TypeError) as info:
            HOOKS.tarvon_testing_bind(GET, PARAMS, 3, args, kwargs)
        assert str(info.value) == expected


def test_binder_one_extra_argument_was_given():
    with pytest.raises(TypeError) as info:
        HOOKS.tarvon_testing_bind("VeZadad.stats_by()", [], 0, (1,), {})
    assert str(info.value) == "VeZadad.stats_by() takes 0 positional arguments but 1 was given"


def test_methods_without_parameters_take_no_arguments():
    with pytest.raises(TypeError):
        native.reserved_setting_prefixes(1)
    with pytest.raises(TypeError):
        native.reserved_setting_prefixes(x=1)
