"""VeZadad.enqueue and VeZadad.enqueue_batch on a real SQLite store: defaults, routes, conversions and refusals."""

import json
import math
import sqlite3
import sys
import threading
import time

import pytest

from tarvon._tarvon import PyJob, VeZadad

MAX_I64 = 2**63 - 1
TOGETHER = "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"
REQUIRE = ("debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
           "debounce_max_wait_ms")
SAME_LENGTH = "task_names and payloads must have the same length"
WINDOW = {"debounce_window_ms": 1000, "debounce_max_wait_ms": 5000}


@pytest.fixture
def db(tmp_path):
    return tmp_path / "q.db"


@pytest.fixture
def q(db):
    return VeZadad(str(db), default_retry=5, default_timeout=300, default_priority=2)


def now_ms():
    return time.time_ns() // 1_000_000


def row(db, job_id):
    """The stored row of a live job, as a dict."""
    with sqlite3.connect(db) as c:
        c.row_factory = sqlite3.Row
        r = c.execute("SELECT * FROM jobs WHERE id = ?", (job_id,)).fetchone()
    assert r is not None, job_id
    return dict(r)


def count(db, table="jobs"):
    with sqlite3.connect(db) as c:
        return c.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


def set_setting(db, key, value):
    with sqlite3.connect(db) as c:
        c.execute("INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0)", (key, value))


def quota_key(ns):
    return "quota:default" if ns is None else f"quota:ns:{len(ns.encode())}:{ns}"


# ---- the refusals of both methods: one table -------------------------------------------------------------------

E, B = "enqueue", "enqueue_batch"
BATCH3 = {"task_names": ["a", "b", "c"], "payloads": [b"1", b"2", b"3"]}

# (method, arguments, exact ValueError text). Each message alone, then pairs showing which check comes first.
VALUE_ERRORS = [
    (E, {"debounce_key": "k", "debounce_window_ms": 10}, TOGETHER),
    (E, {"debounce_key": "k", "debounce_max_wait_ms": 10}, TOGETHER),
    (E, {"debounce_window_ms": 10}, TOGETHER),
    (E, {"debounce_max_wait_ms": 10}, TOGETHER),
    (E, {"debounce_window_ms": 10, "debounce_max_wait_ms": 10}, TOGETHER),
    (E, {"debounce_replace_payload": True}, REQUIRE),
    (E, {"debounce_max_pending": 0}, REQUIRE),
    (E, {"debounce_window_ms": 10, "debounce_replace_payload": True}, TOGETHER),
    (E, {"delay_seconds": math.nan}, "delay_seconds must be a finite non-negative number"),
    (E, {"delay_seconds": math.inf}, "delay_seconds must be a finite non-negative number"),
    (E, {"delay_seconds": -math.inf}, "delay_seconds must be a finite non-negative number"),
    (E, {"delay_seconds": -1.0}, "delay_seconds must be a finite non-negative number"),
    (E, {"delay_seconds": -1e-300}, "delay_seconds must be a finite non-negative number"),
    (E, {"delay_seconds": 1e16}, "delay_seconds too large"),
    (E, {"delay_seconds": 9223372036854778.0}, "delay_seconds too large"),
    (E, {"delay_seconds": 9223372036854776.0}, "delay_seconds too large, would overflow"),
    (E, {"delay_seconds": 9.223372e15}, "delay_seconds too large, would overflow"),
    (E, {"expires": math.nan}, "expires must be a finite non-negative number"),
    (E, {"expires": -0.5}, "expires must be a finite non-negative number"),
    (E, {"expires": 1e16}, "expires too large"),
    (E, {"expires": 9223372036854776.0}, "expires too large, would overflow"),
    (E, {"result_ttl": 2**62}, "result_ttl too large, would overflow"),
    (E, {"result_ttl": -(2**62)}, "result_ttl too large, would overflow"),
    (E, {"timeout": 2**62}, "timeout too large, would overflow"),
    (E, {"timeout": -(2**62)}, "timeout too large, would overflow"),
    # Order: debounce, delay, expiry, result lifetime, timeout.
    (E, {"debounce_window_ms": 10, "delay_seconds": -1.0}, TOGETHER),
    (E, {"debounce_key": "k", "debounce_window_ms": 10, "delay_seconds": math.nan, "timeout": 2**62}, TOGETHER),
    (E, {"delay_seconds": -1.0, "expires": -1.0}, "delay_seconds must be a finite non-negative number"),
    (E, {"expires": 1e16, "result_ttl": 2**62}, "expires too large"),
    (E, {"result_ttl": 2**62, "timeout": 2**62}, "result_ttl too large, would overflow"),
    (B, {"task_names": ["a", "b", "c"], "payloads": [b"1", b"2"], "queues": ["q"] * 3, "priorities": [1, 2, 3]},
     SAME_LENGTH),
    (B, {"task_names": ["a"], "payloads": []}, SAME_LENGTH),
    (B, {"task_names": [], "payloads": [b"x"]}, SAME_LENGTH),
    (B, {**BATCH3, "timeouts": [None, 10**17]}, "timeout too large, would overflow"),
    (B, {**BATCH3, "timeouts": [-(10**17)]}, "timeout too large, would overflow"),
    # The length test comes first.
    (B, {"task_names": ["a", "b"], "payloads": [b"1"], "timeouts": [10**17]}, SAME_LENGTH),
]


@pytest.mark.parametrize("method, kwargs, text", VALUE_ERRORS)
def test_refusals_raise_their_value_error_and_write_nothing(q, db, method, kwargs, text):
    if method == E:
        kwargs = {"task_name": "t", "payload": b"p", **kwargs}
    with pytest.raises(ValueError) as info:
        getattr(q, method)(**kwargs)
    assert type(info.value) is ValueError
    assert str(info.value) == text
    assert count(db) == 0


@pytest.mark.parametrize("method", [E, B])
def test_a_queue_default_timeout_too_large_refuses_the_call(tmp_path, method):
    q = VeZadad(str(tmp_path / "big.db"), default_timeout=2**62)
    args = ("t", b"p") if method == E else (["t"], [b"p"])
    with pytest.raises(ValueError, match=r"^timeout too large, would overflow$"):
        getattr(q, method)(*args)


# (method, arguments, exception type, exact text or a prefix ending in "...").
TYPE_ERRORS = [
    (E, {"task_name": "t", "payload": "text"}, TypeError,
     "argument 'payload': 'str' object cannot be converted to 'bytes'"),
    (E, {"task_name": "t", "payload": b"p", "depends_on": "abc"}, TypeError, "argument 'depends_on': ..."),
    (E, {"task_name": "t", "payload": b"p", "queue": None}, TypeError,
     "argument 'queue': 'NoneType' object cannot be converted to 'str'"),
    (E, {"task_name": "t", "payload": b"p", "debounce_replace_payload": None}, TypeError,
     "argument 'debounce_replace_payload': 'NoneType' object cannot be converted to 'bool'"),
    (E, {"task_name": "t", "payload": b"p", "priority": 2**40}, OverflowError,
     "argument 'priority': number too large to fit in target type"),
    (E, {"task_name": "t", "payload": b"p", "max_retries": -(2**40)}, OverflowError,
     "argument 'max_retries': number too small to fit in target type"),
    (E, {"task_name": "t", "payload": b"p", "delay_seconds": "1"}, TypeError, "argument 'delay_seconds': ..."),
    (E, {"task_name": "t"}, TypeError, "VeZadad.enqueue() missing 1 required positional argument: 'payload'"),
    (E, {"task_name": "t", "payload": b"p", "bogus": 1}, TypeError,
     "VeZadad.enqueue() got an unexpected keyword argument 'bogus'"),
    (B, {"task_names": ["a"], "payloads": [b"1"], "queues": [None]}, TypeError,
     "argument 'queues': 'NoneType' object cannot be converted to 'str'"),
    (B, {"task_names": "ab", "payloads": [b"1", b"2"]}, TypeError, "argument 'task_names': ..."),
    (B, {"task_names": ["a"], "payloads": [None]}, TypeError,
     "argument 'payloads': 'NoneType' object cannot be converted to 'bytes'"),
    (B, {"task_names": ["a"], "payloads": [b"1"], "priorities": [2**31]}, OverflowError,
     "argument 'priorities': number too large to fit in target type"),
    # Every argument is converted before any check runs.
    (E, {"task_name": "t", "payload": b"p", "debounce_window_ms": 1, "delay_seconds": -1.0, "expires": "x"}, TypeError,
     "argument 'expires': ..."),
    (B, {"task_names": ["a", "b"], "payloads": [b"1"], "result_ttl_list": ["x"]}, TypeError,
     "argument 'result_ttl_list': ..."),
    (B, {"task_names": ["a"]}, TypeError,
     "VeZadad.enqueue_batch() missing 1 required positional argument: 'payloads'"),
]


@pytest.mark.parametrize("method, kwargs, exc, text", TYPE_ERRORS)
def test_binding_and_conversion_failures(q, db, method, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(q, method)(**kwargs)
    assert type(info.value) is exc
    if text.endswith("..."):
        assert str(info.value).startswith(text[:-3])
    else:
        assert str(info.value) == text
    assert count(db) == 0


def test_text_signatures_and_docstrings():
    e = VeZadad.enqueue
    assert e.__text_signature__ == (
        '($self, task_name, payload, queue="default", priority=None, delay_seconds=None, max_retries=None, '
        "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, "
        "debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, "
        "debounce_max_pending=None)")
    assert e.__doc__.startswith("Enqueue a job.\n\n")
    assert len(e.__doc__.split("\n\n")) == 3
    b = VeZadad.enqueue_batch
    assert b.__text_signature__ == (
        "($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, timeouts=None, "
        "delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, expires_list=None, "
        "result_ttl_list=None)")
    assert b.__doc__ == "Enqueue multiple jobs in a single transaction."


# ---- enqueue ------------------------------------------------------------------------------------------------------


def test_a_plain_job_takes_the_queue_defaults(tmp_path):
    db = tmp_path / "ns.db"
    q = VeZadad(str(db), default_retry=5, default_timeout=300, default_priority=2, namespace="team-a")
    before = now_ms()
    job = q.enqueue("send_mail", b"\x00payload\xff")
    after = now_ms()
    assert isinstance(job, PyJob)
    assert (job.task_name, job.queue, job.status, job.namespace) == ("send_mail", "default", "pending", "team-a")
    assert (job.priority, job.max_retries, job.timeout_ms, job.retry_count) == (2, 5, 300_000, 0)
    assert job.payload_bytes == b"\x00payload\xff"
    assert before <= job.created_at <= after
    assert before <= job.scheduled_at <= after
    for attr in ["unique_key", "metadata", "notes", "enqueued_by", "started_at", "completed_at", "error",
                 "result_bytes"]:
        assert getattr(job, attr) is None, attr
    r = row(db, job.id)
    assert (r["expires_at"], r["result_ttl_ms"], r["debounce_key"], r["namespace"]) == (None, None, None, "team-a")


def test_arguments_override_the_defaults(q, db):
    job = q.enqueue("t", bytearray(b"ab"), queue="mail", priority=-7, max_retries=0, timeout=-1,
                    unique_key=None, metadata='{"m":1}', notes='{"n":2}', result_ttl=-1)
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms) == ("mail", -7, 0, -1000)
    assert (job.metadata, job.notes, job.payload_bytes) == ('{"m":1}', '{"n":2}', b"ab")
    assert row(db, job.id)["result_ttl_ms"] == -1000


def test_all_arguments_by_position(q, db):
    job = q.enqueue("t", [1, 2, 255], "q2", 4, 0.5, 1, 2, "uk", '{"m": 1}', "notes", [], 60.0, 3, None, None, None,
                    False, None)
    assert (job.queue, job.priority, job.max_retries, job.timeout_ms, job.unique_key) == ("q2", 4, 1, 2000, "uk")
    assert job.payload_bytes == bytes([1, 2, 255])
    assert row(db, job.id)["result_ttl_ms"] == 3000


def test_delay_truncates_to_milliseconds_against_one_clock_reading(q, db):
    job = q.enqueue("t", b"p", delay_seconds=0.0019, expires=0.0)
    assert job.scheduled_at - row(db, job.id)["expires_at"] == 1


def test_negative_zero_delay_is_due_at_once(q, db):
    before = now_ms()
    job = q.enqueue("t", b"p", delay_seconds=-0.0, expires=-0.0)
    assert before <= job.scheduled_at <= now_ms()
    assert row(db, job.id)["expires_at"] == job.scheduled_at


def test_expiry_counts_from_the_call_not_from_the_delay(q, db):
    before = now_ms()
    job = q.enqueue("t", b"p", delay_seconds=10, expires=5)
    after = now_ms()
    expires_at = row(db, job.id)["expires_at"]
    assert before + 5000 <= expires_at <= after + 5000
    assert job.scheduled_at - expires_at == 5000


def test_a_delay_accepts_anything_with_a_float_value(q):
    class Secs:
        def __float__(self):
            return 2.0

    before = now_ms()
    job = q.enqueue("t", b"p", delay_seconds=Secs())
    assert before + 2000 <= job.scheduled_at <= now_ms() + 2000


def test_the_largest_acceptable_delay_is_far_in_the_future(q):
    job = q.enqueue("t", b"p", delay_seconds=9.0e15)
    assert job.scheduled_at > 9.0e18


def test_dependencies_are_recorded(q, db):
    first = q.enqueue("t", b"1")
    second = q.enqueue("t", b"2")
    job = q.enqueue("t", b"3", depends_on=(first.id, second.id))
    with sqlite3.connect(db) as c:
        deps = {r[0] for r in c.execute("SELECT depends_on_job_id FROM job_dependencies WHERE job_id = ?", (job.id,))}
    assert deps == {first.id, second.id}
    assert row(db, job.id)["status"] is not None


@pytest.mark.parametrize("deps", [None, []])
def test_no_dependencies(q, db, deps):
    job = q.enqueue("t", b"p", depends_on=deps)
    assert count(db, "job_dependencies") == 0
    assert job.status == "pending"


def test_a_missing_dependency_is_refused_by_the_store(q, db):
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"p", depends_on=["00000000-0000-0000-0000-000000000000"])
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
        "dependency not found: job 00000000-0000-0000-0000-000000000000 is missing, dead or cancelled"
    )
    assert count(db) == 0


def test_the_unique_route_returns_the_live_holder(q, db):
    first = q.enqueue("t", b"1", unique_key="report:42")
    again = q.enqueue("t", b"2", unique_key="report:42")
    assert again.id == first.id
    assert again.payload_bytes == b"1"
    assert count(db) == 1
    assert q.enqueue("t", b"3", unique_key="report:43").id != first.id


def test_the_debounced_route_slides_one_window(q, db):
    first = q.enqueue("t", b"1", debounce_key="user:7", **WINDOW)
    again = q.enqueue("t", b"2", debounce_key="user:7", **WINDOW)
    assert again.id == first.id
    assert count(db) == 1
    assert row(db, first.id)["debounce_key"] == "user:7"
    assert row(db, first.id)["payload"] == b"1"
    q.enqueue("t", b"3", debounce_key="user:7", debounce_replace_payload=True, **WINDOW)
    assert row(db, first.id)["payload"] == b"3"


def test_a_debounced_enqueue_with_a_unique_key_is_refused_before_any_write(q, db):
    # A window's job is whichever the burst slid: it cannot hold one key.
    with pytest.raises(ValueError) as info:
        q.enqueue("t", b"1", unique_key="u1", debounce_key="d", **WINDOW)
    assert str(info.value) == "debounce_key and unique_key cannot be combined: a debounced job holds no unique key"
    assert count(db) == 0
    assert q.enqueue("t", b"2", unique_key="u1").unique_key == "u1"


def test_debounce_replace_payload_false_alone_is_a_plain_enqueue(q, db):
    a = q.enqueue("t", b"p", debounce_replace_payload=False)
    b = q.enqueue("t", b"p", debounce_replace_payload=False)
    assert a.id != b.id
    assert row(db, a.id)["debounce_key"] is None


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"debounce_key": "", **WINDOW}, "config error: enqueue_debounced requires a non-empty debounce_key"),
        ({"debounce_key": "k", "debounce_window_ms": 0, "debounce_max_wait_ms": 10},
         "config error: debounce window_ms must be positive, got 0"),
        ({"debounce_key": "k", "debounce_window_ms": 10, "debounce_max_wait_ms": 5},
         "config error: debounce max_wait_ms (5) must be at least window_ms (10)"),
        ({"debounce_key": "k", "debounce_max_pending": -1, **WINDOW},
         "config error: debounce max_pending must be non-negative, got -1..."),
    ],
)
def test_the_store_judges_the_debounce_values(q, db, kwargs, text):
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"p", **kwargs)
    assert type(info.value) is RuntimeError
    if text.endswith("..."):
        assert str(info.value).startswith(text[:-3])
    else:
        assert str(info.value) == text
    assert count(db) == 0


def test_the_negative_cap_text_is_the_gates_own(q):
    # The debounce checks belong to the quota gate, whose text ends at the value.
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"p", debounce_key="k", debounce_max_pending=-1, **WINDOW)
    assert str(info.value) == "config error: debounce max_pending must be non-negative, got -1"


@pytest.mark.parametrize("ns", [None, "team-a"])
def test_a_request_shed_by_the_namespace_quota_comes_back_dead(tmp_path, ns):
    db = tmp_path / "quota.db"
    q = VeZadad(str(db), namespace=ns)
    set_setting(db, quota_key(ns), json.dumps({"max_pending": 0, "on_excess": "drop"}))
    job = q.enqueue("t", b"p")
    assert job.status == "dead"
    assert job.error
    assert count(db) == 0
    assert count(db, "dead_letter") == 1


def test_a_rejecting_quota_raises_and_writes_nothing(tmp_path):
    db = tmp_path / "quota.db"
    q = VeZadad(str(db), namespace="ns")
    set_setting(db, quota_key("ns"), json.dumps({"max_pending": 0}))
    with pytest.raises(RuntimeError, match=r"^queue '.*' is full: 0 pending >= max_pending 0$"):
        q.enqueue("t", b"p")
    with pytest.raises(RuntimeError, match=r"is full"):
        q.enqueue_batch(["t"], [b"p"])
    assert count(db) == 0


def test_an_enqueue_rate_quota_that_rejects_raises_the_rate_limit_error(tmp_path):
    db = tmp_path / "rate.db"
    q = VeZadad(str(db))
    set_setting(db, quota_key(None), json.dumps({"enqueue_rate": "1/hour"}))
    q.enqueue("t", b"p")
    with pytest.raises(RuntimeError, match=r"^rate limit exceeded for: "):
        q.enqueue("t", b"p")
    assert count(db) == 1


# ---- enqueue_batch ------------------------------------------------------------------------------------------------


def test_a_batch_returns_its_jobs_in_input_order_with_defaults(tmp_path):
    db = tmp_path / "b.db"
    q = VeZadad(str(db), default_retry=5, default_timeout=30, default_priority=2, namespace="n")
    before = now_ms()
    jobs = q.enqueue_batch(["a", "b", "c"], [b"1", bytearray(b"2"), [51]])
    after = now_ms()
    assert [j.task_name for j in jobs] == ["a", "b", "c"]
    assert [j.payload_bytes for j in jobs] == [b"1", b"2", b"3"]
    for j in jobs:
        assert (j.queue, j.priority, j.max_retries, j.timeout_ms, j.namespace, j.status) == (
            "default", 2, 5, 30_000, "n", "pending")
        assert before <= j.scheduled_at <= after
        assert (j.unique_key, j.metadata, j.notes, j.enqueued_by) == (None, None, None, None)
        assert row(db, j.id)["expires_at"] is None
    assert len({j.id for j in jobs}) == 3


def test_short_lists_and_none_entries_take_the_defaults(q, db):
    jobs = q.enqueue_batch(
        ["a", "b", "c"], [b"1", b"2", b"3"],
        queues=["q1"], priorities=[7], max_retries_list=[None, 9], timeouts=[1, None],
        unique_keys=[None, "u"], metadata_list=['{"m": 1}'], notes_list=[None, None, "n"])
    assert [j.queue for j in jobs] == ["q1", "default", "default"]
    assert [j.priority for j in jobs] == [7, 2, 2]
    assert [j.max_retries for j in jobs] == [5, 9, 5]
    assert [j.timeout_ms for j in jobs] == [1000, 300_000, 300_000]
    assert [j.unique_key for j in jobs] == [None, "u", None]
    assert [j.metadata for j in jobs] == ['{"m": 1}', None, None]
    assert [j.notes for j in jobs] == [None, None, "n"]


def test_lists_longer_than_the_names_are_accepted(q):
    jobs = q.enqueue_batch(["a"], [b"1"], priorities=[1, 2, 3], queues=("x", "y"))
    assert [(j.priority, j.queue) for j in jobs] == [(1, "x")]


def test_a_batch_is_lenient_with_delays_expiries_and_lifetimes(q, db):
    before = now_ms()
    jobs = q.enqueue_batch(
        ["a", "b", "c", "d", "e"], [b""] * 5,
        delay_seconds_list=[-5.0, 1e300, math.nan, 0.0019, None],
        expires_list=[math.nan, -1.0, 1e300, 0.0, math.inf],
        result_ttl_list=[-1, 10**17, None, -(10**17)])
    after = now_ms()
    rows = [row(db, j.id) for j in jobs]
    assert before <= jobs[0].scheduled_at <= after
    assert jobs[1].scheduled_at == MAX_I64
    assert before <= jobs[2].scheduled_at <= after
    assert jobs[3].scheduled_at - rows[3]["expires_at"] == 1
    assert [r["expires_at"] for r in rows[:3]] == [None, None, MAX_I64]
    assert rows[4]["expires_at"] is None
    assert [r["result_ttl_ms"] for r in rows] == [-1000, MAX_I64, None, -(2**63), None]


def test_an_empty_batch_returns_an_empty_list(q, db):
    assert q.enqueue_batch([], []) == []
    assert q.enqueue_batch((), (), queues=["ignored"]) == []
    assert count(db) == 0


def test_the_batch_takes_no_unique_route(q, db):
    jobs = q.enqueue_batch(["a", "b"], [b"1", b"2"], unique_keys=["k", "k2"])
    assert [j.unique_key for j in jobs] == ["k", "k2"]
    assert count(db) == 2


def test_a_batch_shed_by_the_namespace_quota_comes_back_dead_in_place(tmp_path):
    db = tmp_path / "quota.db"
    q = VeZadad(str(db), namespace="ns")
    set_setting(db, quota_key("ns"), json.dumps({"max_pending": 0, "on_excess": "drop"}))
    jobs = q.enqueue_batch(["a", "b"], [b"1", b"2"])
    assert [(j.task_name, j.status) for j in jobs] == [("a", "dead"), ("b", "dead")]
    assert count(db) == 0


def test_a_batch_refused_by_the_store_writes_nothing(q, db):
    q.enqueue_batch(["a"], [b"1"])
    with sqlite3.connect(db) as c:
        c.execute("CREATE TRIGGER refuse BEFORE INSERT ON jobs WHEN NEW.task_name = 'bad' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
    with pytest.raises(RuntimeError, match="refused by trigger"):
        q.enqueue_batch(["ok", "bad"], [b"1", b"2"])
    assert count(db) == 1


# ---- threads --------------------------------------------------------------------------------------------------------


def test_threads_share_one_queue(q, db):
    ids, errors = [], []

    def work(n):
        try:
            for i in range(25):
                ids.append(q.enqueue("t", b"%d" % i).id)
            ids.extend(j.id for j in q.enqueue_batch(["b"] * 5, [b"x"] * 5))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(set(ids)) == 120
    assert count(db) == 120


@pytest.mark.parametrize("method", [E, B])
def test_a_thread_waiting_for_the_write_lock_lets_other_threads_run(q, db, method):
    # A second connection holds SQLite's write lock: the enqueue waits in the
    # busy timeout while the main thread keeps running Python.
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    done = {}
    # Released by the calling thread's profiler just before the call enters the engine: a C function that kept the
    # interpreter lock would from then on let no other thread run until it returned.
    entered = threading.Lock()
    entered.acquire()

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == method and entered.locked():
            entered.release()

    def call():
        sys.setprofile(profile)
        try:
            if method == E:
                done["jobs"] = [q.enqueue("t", b"p")]
            else:
                done["jobs"] = q.enqueue_batch(["t", "u"], [b"p", b"q"])
        except Exception as e:  # noqa: BLE001 - reported below
            done["error"] = e
        finally:
            sys.setprofile(None)

    worker = threading.Thread(target=call)
    worker.start()
    assert entered.acquire(timeout=60)
    # Each tick takes the interpreter lock back after a sleep. A call that held it could give way at most once, in
    # the few instructions between the release above and its start; several ticks show it waits without it.
    ticks = 0
    while ticks < 5 and not done:
        time.sleep(0.001)
        ticks += 1
    assert done == {}, f"the enqueue ended before the write lock was free, after {ticks} ticks: {done}"
    holder.execute("COMMIT")
    worker.join(timeout=60)  # guards against a hang only
    holder.close()
    assert "error" not in done, done
    assert all(j.status == "pending" for j in done["jobs"])
