"""Worker and task arguments refused at once: run_worker's names, settings and task configurations before any
thread starts or anything is registered, the task decorator's options before anything is registered, and a
prefork pool whose application does not import, which raises naming the application and the child's error."""

import math
import sqlite3
import textwrap
import threading
import time

import pytest

import tarvon
from input_stores import BIG, MESSAGE_LIMIT, assert_shows_no_long_value
from tarvon._tarvon import PyTaskConfig, VeZadad


def workers(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT COUNT(*) FROM workers").fetchone()[0]


@pytest.mark.parametrize(
    "kwargs, arg",
    [
        ({"worker_id": "w\x00"}, "worker_id"),
        ({"worker_id": "w" * BIG}, "worker_id"),
        ({"worker_id": "\ud800"}, "worker_id"),
        ({"queues": ["a", "b\x00"]}, "queues"),
        ({"tags": "t\x00"}, "tags"),
        ({"tags": "t" * BIG}, "tags"),
        ({"resources": "x"}, "resources"),
        ({"resources": "[1]"}, "resources"),
        ({"queue_configs": '{"q": {"max_concurent": 2}}'}, "max_concurent"),
        ({"queue_configs": '{"q": {"codel_target_ms": 0, "codel_interval_ms": 0}}'}, "codel_target_ms"),
        ({"queue_configs": '{"q": {"codel_target_ms": 5}}'}, "codel_interval_ms"),
        ({"queue_configs": '{"q": {"dispatch_order": "random"}}'}, "dispatch_order"),
        ({"task_configs": [PyTaskConfig("t", circuit_breaker_threshold=-1)]}, "circuit_breaker_threshold"),
        ({"task_configs": [PyTaskConfig("t", circuit_breaker_threshold=3,
                                        circuit_breaker_half_open_success_rate=math.nan)]},
         "circuit_breaker_half_open_success_rate"),
        ({"task_configs": [PyTaskConfig("t", circuit_breaker_half_open_success_rate=2.0)]},
         "circuit_breaker_half_open_success_rate"),
    ],
)
def test_a_bad_run_worker_argument_is_refused_before_the_worker_starts(tmp_path, kwargs, arg):
    db = tmp_path / "q.db"
    q = VeZadad(str(db))
    threads = threading.active_count()
    kwargs.setdefault("task_configs", [])
    started = time.monotonic()
    with pytest.raises(ValueError) as info:
        q.run_worker({}, **kwargs)
    assert time.monotonic() - started < 5
    message = str(info.value)
    assert arg in message and len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert_shows_no_long_value(message)
    assert workers(db) == 0 and q.list_workers() == []
    assert threading.active_count() == threads


def test_a_negative_async_concurrency_counts_as_one(tmp_path):
    q = VeZadad(str(tmp_path / "q.db"))
    q.begin_run()
    q.request_shutdown()
    try:
        q.run_worker({}, [], async_concurrency=-5, queue_configs='{"q": {"codel_target_ms": 5, '
                                                                 '"codel_interval_ms": 100}}')
    finally:
        q.end_run()


# ---- the task decorator -----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, exc, arg",
    [
        ({"name": ""}, ValueError, "name"),
        ({"name": 5}, TypeError, "name"),
        ({"name": "a\x00b"}, ValueError, "name"),
        ({"name": "n" * BIG}, ValueError, "name"),
        ({"name": "\ud800"}, ValueError, "name"),
        ({"queue": ""}, ValueError, "queue"),
        ({"queue": "q\x00"}, ValueError, "queue"),
        ({"priority": "hi"}, TypeError, "priority"),
        ({"priority": 2**31}, ValueError, "priority"),
        ({"max_retries": -1}, ValueError, "max_retries"),
        ({"max_retries": True}, TypeError, "max_retries"),
        ({"timeout": 1.5}, TypeError, "timeout"),
        ({"retry_on": [42]}, TypeError, "retry_on[0]"),
        ({"retry_on": ValueError}, TypeError, "retry_on"),
        ({"dont_retry_on": "x"}, TypeError, "dont_retry_on"),
    ],
)
def test_a_bad_task_option_is_refused_before_anything_is_registered(tmp_path, options, exc, arg):
    q = tarvon.Queue(db_path=str(tmp_path / "q.db"))
    with pytest.raises(exc) as info:

        @q.task(**options)
        def work():
            pass

    message = str(info.value)
    assert type(info.value) is exc and arg in message and len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert_shows_no_long_value(message)
    assert dict(q.tasks) == {}


def test_a_task_that_is_no_function_is_refused(tmp_path):
    q = tarvon.Queue(db_path=str(tmp_path / "q.db"))
    with pytest.raises(TypeError, match="the task must be a function .*got int"):
        q.task(42)
    with pytest.raises(TypeError, match="got str"):
        q.task(name="x")("not a function")
    assert dict(q.tasks) == {}


def test_the_task_options_with_a_meaning_are_kept(tmp_path):
    q = tarvon.Queue(db_path=str(tmp_path / "q.db"))

    @q.task(name="n" * 1024, queue="q", priority=-5, max_retries=0, timeout=-1, retry_on=(OSError,),
            dont_retry_on=[KeyError])
    def work():
        pass

    job = work.delay()
    assert (job.task_name, job.priority, job.max_retries, job.timeout_ms) == ("n" * 1024, -5, 0, -1000)


# ---- a prefork application that does not import --------------------------------------------------------------


def test_prefork_with_an_app_that_does_not_import_raises_the_childs_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    app = tmp_path / "broken_app.py"
    app.write_text(textwrap.dedent("""
        import tarvon
        queue = tarvon.Queue(db_path="q.db")
        raise RuntimeError("the settings module is missing")
    """))
    q = tarvon.Queue(db_path="q.db", workers=1)
    jobs = [q.enqueue("broken_app.work") for _ in range(3)]
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        q.run_worker(pool="prefork", app_path=str(app), drain_timeout_secs=5)
    assert time.monotonic() - started < 10
    message = str(info.value)
    assert str(app) in message, message
    assert "the settings module is missing" in message, message
    # Nothing ran and nothing was lost: the jobs wait for a worker that can import the application.
    assert [q.get_job(j.id).status for j in jobs] == ["pending"] * 3


def test_prefork_app_path_with_a_nul_is_refused_before_any_child_starts(tmp_path, monkeypatch):
    # A child's command line ends each argument at its first NUL: the children would import the file named
    # by the text before it, not the one the caller named.
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "imported"
    (tmp_path / "other_app.py").write_text(textwrap.dedent(f"""
        open({str(marker)!r}, "w").close()
        raise RuntimeError("other_app was imported")
    """))
    q = tarvon.Queue(db_path="q.db", workers=1)
    job = q.enqueue("app.work")
    threads = threading.active_count()
    with pytest.raises(ValueError) as info:
        q.run_worker(pool="prefork", app_path=str(tmp_path / "other_app.py") + "\x00" + str(tmp_path / "app.py"),
                     drain_timeout_secs=5)
    message = str(info.value)
    assert "app_path" in message and "NUL" in message and len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert_shows_no_long_value(message)
    assert not marker.exists()
    assert workers(tmp_path / "q.db") == 0 and threading.active_count() == threads
    assert q.get_job(job.id).status == "pending"


# ---- an executor's address and token, checked before dialing ------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, arg",
    [
        (("a" * BIG, "app.py", ["t"], 1), {}, "address"),
        (("127.0.0.1:9\x00", "app.py", ["t"], 1), {}, "address"),
        (("127.0.0.1:9", "app.py", ["t", ""], 1), {}, "tasks[1]"),
        (("127.0.0.1:9", "app.py", ["t"], 1), {"token": "to\x00ken-secret"}, "token"),
        (("127.0.0.1:9", "app.py", ["t"], 1), {"token": ""}, "token"),
        (("127.0.0.1:9", "app.py", ["t"], 1), {"executor_id": "e\x00"}, "executor_id"),
        (("127.0.0.1:9", "other_app.py\x00app.py", ["t"], 1), {}, "app_path"),
    ],
)
def test_an_executor_argument_is_refused_before_dialing(args, kwargs, arg):
    from tarvon._tarvon import Executor

    with pytest.raises(ValueError) as info:
        Executor(*args, **kwargs)
    message = str(info.value)
    assert arg in message and len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert_shows_no_long_value(message)
    # Refused by the check, not by a failed dial; the token is a secret and never shown.
    assert "could not reach" not in message and "secret" not in message
