"""The VeZadad constructor's arguments: binding, conversion, the checks in their order, and what the queue keeps.

Every call opens a real SQLite store in the test's own directory. Most of the
kept configuration has no Python attribute; it is read through an entry point
of the test module.
"""

import ctypes
import math
import os

import pytest

import native_testing
import tarvon._tarvon as native
from tarvon._tarvon import VeZadad

_lib = native_testing.load()
_lib.tarvon_testing_queue_config.argtypes = [ctypes.py_object]
_lib.tarvon_testing_queue_config.restype = ctypes.py_object

NEW = "VeZadad.__new__()"
DRAIN = "event_sinks_drain must be a finite, non-negative number of seconds, got "
CALL = "call_timeout must be a number of seconds from 0.001 to 86400, got "
NO_RETENTION = None


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def check(*args, **kwargs):
    """The configuration a queue built with these arguments keeps."""
    return _lib.tarvon_testing_queue_config(VeZadad(*args, **kwargs))


def test_defaults():
    c = check()
    assert c == {
        "db_path": ".tarvon/tarvon.db",
        "workers": os.cpu_count(),
        "default_retry": 3,
        "default_timeout": 300,
        "default_priority": 0,
        "result_ttl_ms": None,
        "scheduler_poll_interval_ms": 50,
        "scheduler_reap_interval": 100,
        "scheduler_cleanup_interval": 1200,
        "scheduler_batch_size": None,
        "namespace": None,
        "push_dispatch": None,
        "dlq_auto_retry_delay_ms": None,
        "dlq_auto_retry_max": 1,
        "retention": NO_RETENTION,
        "auto_migrate": True,
        "event_sinks_drain": (5, 0),
    }


# (kwargs, exact ValueError text): each fault alone, and pairs showing which check comes first.
VALUE_ERRORS = [
    ({"event_sinks_drain": -1.0}, DRAIN + "-1"),
    ({"event_sinks_drain": math.nan}, DRAIN + "NaN"),
    ({"event_sinks_drain": math.inf}, DRAIN + "inf"),
    ({"event_sinks_drain": -math.inf}, DRAIN + "-inf"),
    ({"event_sinks_drain": -0.5}, DRAIN + "-0.5"),
    ({"event_sinks_drain": 2.0**64}, DRAIN + "18446744073709552000"),  # shortest digits, spelled out
    ({"event_sinks_drain": 1e300}, DRAIN + "1" + "0" * 300),
    ({"event_sinks_drain": -1.25e-7}, DRAIN + "-0.000000125"),
    ({"event_sinks_drain": -123.456}, DRAIN + "-123.456"),
    ({"event_sinks_drain": -0.1}, DRAIN + "-0.1"),
    ({"event_sinks_drain": -5e-324}, DRAIN + "-0." + "0" * 323 + "5"),
    ({"event_sinks_drain": -1.7976931348623157e308}, DRAIN + "-17976931348623157" + "0" * 292),
    ({"call_timeout": 0.0}, CALL + "0"),
    ({"call_timeout": 0.0004}, CALL + "0.0004"),
    ({"call_timeout": -1.0}, CALL + "-1"),
    ({"call_timeout": math.nan}, CALL + "NaN"),
    ({"call_timeout": math.inf}, CALL + "inf"),
    ({"call_timeout": 86400.5}, CALL + "86400.5"),
    ({"result_ttl": -1}, "result_ttl must be non-negative"),
    ({"dlq_auto_retry_delay": -1}, "dlq_auto_retry_delay must be non-negative"),
    ({"dlq_auto_retry_max": -1}, "dlq_auto_retry_max must be non-negative"),
    ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
    ({"retention": {"jobs": 1}}, "unknown retention table 'jobs'"),
    ({"retention": {"jobs": -1}}, "retention windows must be non-negative"),
    ({"retention": {"archived_jobs": -1}}, "retention windows must be non-negative"),
    ({"retention": {"jobs": 2**62}}, "retention window too large, would overflow"),
    ({"dlq_auto_retry_delay": 2**62}, "dlq_auto_retry_delay too large, would overflow"),
    ({"backend": "SQLite"}, "Unknown backend: 'SQLite'. Available backends: sqlite, postgres, redis."),
    ({"backend": ""}, "Unknown backend: ''. Available backends: sqlite, postgres, redis."),
    ({"backend": "postgres"}, "db_url is required for postgres backend"),
    ({"backend": "postgresql"}, "db_url is required for postgres backend"),
    ({"backend": "redis"}, "db_url is required for redis backend"),
    # Order: the drain first, then result_ttl, the dead-letter checks, the
    # conversions to milliseconds, retention, and the backend last.
    ({"event_sinks_drain": -1.0, "result_ttl": -1}, DRAIN + "-1"),
    ({"result_ttl": -1, "dlq_auto_retry_max": -1}, "result_ttl must be non-negative"),
    ({"dlq_auto_retry_delay": -1, "dlq_auto_retry_max": -1}, "dlq_auto_retry_delay must be non-negative"),
    ({"dlq_auto_retry_max": -1, "retention": {"jobs": 1}}, "dlq_auto_retry_max must be non-negative"),
    ({"dlq_auto_retry_max": -1, "result_ttl": 2**62}, "dlq_auto_retry_max must be non-negative"),
    ({"result_ttl": 2**62, "retention": {"jobs": 1}}, "result_ttl too large, would overflow"),
    ({"retention": {"jobs": 1}, "dlq_auto_retry_delay": 2**62}, "unknown retention table 'jobs'"),
    ({"dlq_auto_retry_delay": 2**62, "backend": "nope"}, "dlq_auto_retry_delay too large, would overflow"),
]


@pytest.mark.parametrize("kwargs, text", VALUE_ERRORS)
def test_value_errors_in_order(kwargs, text):
    with pytest.raises(ValueError) as info:
        check(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == text
    assert not os.path.exists(".tarvon"), "a refused construction opens no store"


def test_db_url_never_shows_in_an_error():
    secret = "postgres://user:hunter2@host/db"
    for kwargs in [{"backend": "nope"}, {"backend": "redis", "result_ttl": -1}]:
        with pytest.raises(ValueError) as info:
            check(db_url=secret, **kwargs)
        assert "hunter2" not in str(info.value)


# (kwargs, exception type, exact text or None for the interpreter's own): binding and conversion.
TYPE_ERRORS = [
    ({"workers": -1}, OverflowError, "argument 'workers': can't convert negative int to unsigned"),
    ({"workers": 2**64}, OverflowError, "argument 'workers': int too big to convert"),
    ({"workers": "4"}, TypeError, "argument 'workers': 'str' object cannot be interpreted as an integer"),
    ({"pool_size": -1}, OverflowError, "argument 'pool_size': number too small to fit in target type"),
    ({"pool_size": 2**32}, OverflowError, "argument 'pool_size': number too large to fit in target type"),
    ({"scheduler_reap_interval": -1}, OverflowError, "argument 'scheduler_reap_interval': number too small to fit in target type"),
    ({"default_retry": 2**31}, OverflowError, "argument 'default_retry': number too large to fit in target type"),
    ({"default_timeout": 2**63}, OverflowError, "argument 'default_timeout': int too big to convert"),
    ({"auto_migrate": 1}, TypeError, "argument 'auto_migrate': 'int' object cannot be converted to 'bool'"),
    ({"auto_migrate": None}, TypeError, "argument 'auto_migrate': 'NoneType' object cannot be converted to 'bool'"),
    ({"push_dispatch": "yes"}, TypeError, "argument 'push_dispatch': 'str' object cannot be converted to 'bool'"),
    ({"retention": [("task_logs", 1)]}, TypeError, "argument 'retention': 'list' object cannot be converted to 'dict'"),
    ({"retention": {1: 1}}, TypeError, "argument 'retention': 'int' object cannot be converted to 'str'"),
    ({"retention": {"task_logs": 1.5}}, TypeError,
     "argument 'retention': 'float' object cannot be interpreted as an integer"),
    ({"retention": {"task_logs": 2**63}}, OverflowError, "argument 'retention': int too big to convert"),
    ({"db_path": None}, TypeError, "argument 'db_path': 'NoneType' object cannot be converted to 'str'"),
    ({"event_sinks_drain": "5"}, TypeError, "argument 'event_sinks_drain': must be real number, not str"),
    ({"call_timeout": "5"}, TypeError, "argument 'call_timeout': must be real number, not str"),
    ({"call_timeout": True}, TypeError, "argument 'call_timeout': must be real number, not bool"),
    ({"call_timeout": False}, TypeError, "argument 'call_timeout': must be real number, not bool"),
    ({"bogus": 1}, TypeError, f"{NEW} got an unexpected keyword argument 'bogus'"),
    ({"db_path": "a", "workers": 1, "x": 1}, TypeError, f"{NEW} got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("kwargs, exc, text", TYPE_ERRORS)
def test_binding_and_conversion_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        check(**kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


def test_too_many_positional_and_given_twice():
    with pytest.raises(TypeError) as info:
        check(*range(24))
    assert str(info.value) == f"{NEW} takes 23 positional arguments but 24 were given"
    with pytest.raises(TypeError) as info:
        VeZadad("p", db_path="q")
    assert str(info.value) == f"{NEW} got multiple values for argument 'db_path'"


def test_conversion_errors_come_before_value_checks():
    with pytest.raises(TypeError, match=r"^argument 'event_sinks_drain'"):
        check(result_ttl=-1, event_sinks_drain="x")


@pytest.mark.parametrize(
    "drain, expected",
    [(-0.0, (0, 0)), (0.0, (0, 0)), (5.0, (5, 0)), (1.5, (1, 500_000_000)), (0.000000001, (0, 1)),
     (2.0**63, (2**63, 0))],
)
def test_drain_duration(drain, expected):
    assert check(event_sinks_drain=drain)["event_sinks_drain"] == expected


def test_drain_accepts_an_int():
    assert check(event_sinks_drain=2)["event_sinks_drain"] == (2, 0)


def test_retention_windows():
    assert check(retention={})["retention"] == dict.fromkeys(
        ["archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"])
    r = check(retention={"archived_jobs": 60, "job_errors": 0, "task_logs": 9223372036854775})["retention"]
    assert r["archived_jobs"] == 60_000
    assert r["job_errors"] == 0
    assert r["task_logs"] == 9223372036854775000
    assert r["dead_letter"] is None
    assert check(retention=None)["retention"] is None


@pytest.mark.parametrize(
    "kwargs, key, value",
    [
        ({"workers": 3}, "workers", 3),
        ({"scheduler_batch_size": 0}, "scheduler_batch_size", 1),
        ({"scheduler_batch_size": 7}, "scheduler_batch_size", 7),
        ({"namespace": ""}, "namespace", ""),
        ({"push_dispatch": False}, "push_dispatch", False),
        ({"result_ttl": 0}, "result_ttl_ms", 0),
        ({"result_ttl": 9223372036854775}, "result_ttl_ms", 9223372036854775000),
        ({"dlq_auto_retry_delay": 30}, "dlq_auto_retry_delay_ms", 30000),
        ({"dlq_auto_retry_max": 0}, "dlq_auto_retry_max", 0),
        ({"default_retry": -4, "default_timeout": -1}, "default_timeout", -1),
        ({"auto_migrate": False}, "auto_migrate", False),
    ],
)
def test_accepted_values(kwargs, key, value):
    assert check(**kwargs)[key] == value


def test_all_arguments_by_position():
    c = check("x.db", 2, 5, 60, 1, 10, "sqlite", None, "tarvon", None, 20, 30, 40, 50, "ns", True, 7, 2,
              {"dead_letter": 1}, False, None, 0.25)
    assert (c["db_path"], c["workers"], c["default_retry"], c["default_timeout"], c["default_priority"]) == (
        "x.db", 2, 5, 60, 1)
    assert (c["result_ttl_ms"], c["scheduler_poll_interval_ms"], c["scheduler_reap_interval"]) == (10000, 20, 30)
    assert (c["scheduler_cleanup_interval"], c["scheduler_batch_size"], c["namespace"], c["push_dispatch"]) == (
        40, 50, "ns", True)
    assert (c["dlq_auto_retry_delay_ms"], c["dlq_auto_retry_max"], c["retention"]["dead_letter"]) == (7000, 2, 1000)
    assert (c["auto_migrate"], c["event_sinks_drain"]) == (False, (0, 250_000_000))
