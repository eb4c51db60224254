"""What a worker and a queue say about themselves: the start-up line and repr name the store in use (never a
password), a db_url the backend would not read is refused, a scheduled retry and a dead letter each have their
line, a failed attempt has the same line with its traceback on every executor, a clean stop warns of nothing, and
settings that do nothing are warned about when the worker starts."""

import json
import os
import re
import subprocess
import sys
import urllib.parse

import pytest

from pg_fixtures import pg_url, schema  # noqa: F401 - fixtures
from pkg_scripts import run_worker_process
from tarvon import Queue
from tarvon._tarvon import VeZadad

ADD = """
@queue.task(name="add")
def add(a, b):
    return a + b

jobs.append(add.delay(2, 3).id)
"""


def with_password(url, password):
    """`url` with `password` for its user (the test server trusts its role, so the password is never checked)."""
    parts = urllib.parse.urlsplit(url)
    netloc = f"{parts.username}:{password}@{parts.hostname}:{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


@pytest.fixture
def stores(tmp_path, pg_url, schema, redis_db):  # noqa: F811 - fixtures
    """Per store: the queue options, the start-up line's store text and the repr's store fields."""
    parts = urllib.parse.urlsplit(pg_url)
    db = str(tmp_path / "q.db")
    secret_url = with_password(pg_url, "s3cret-pw")
    where = f"{parts.hostname}:{parts.port} database {parts.path.lstrip('/')}"
    redis = urllib.parse.urlsplit(redis_db[0])
    redis_db_number = int(redis.path.lstrip("/") or "0")
    return {
        "sqlite": ({"db_path": db, "workers": 2}, f"store sqlite {db}", f"db_path='{db}'"),
        "postgres": ({"backend": "postgres", "db_url": secret_url, "schema": schema, "workers": 2},
                     f"store postgres {where} schema {schema}",
                     f"backend='postgres', host='{parts.hostname}', port={parts.port}, "
                     f"database='{parts.path.lstrip('/')}', schema='{schema}'"),
        # A Redis store by host, port and logical database (never its user or password).
        "redis": ({"backend": "redis", "db_url": redis_db[0], "workers": 2},
                  f"store redis {redis.hostname}:{redis.port} db {redis_db_number}",
                  f"backend='redis', host='{redis.hostname}', port={redis.port}, db={redis_db_number}"),
    }


@pytest.mark.parametrize("store", ["sqlite", "postgres", "redis"])
def test_the_start_line_and_repr_name_the_store_in_use(tmp_path, stores, store):
    options, line, fields = stores[store]
    out = run_worker_process(json.dumps(options), ADD, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "complete 5" in out.stdout
    started = f"INFO:_tarvon.py_queue.worker:[tarvon] worker w-1 started: {line}, queues default, task threads 2, " \
              "async slots 100"
    assert started in out.stderr
    assert "s3cret-pw" not in out.stderr + out.stdout

    engine = VeZadad(**options)
    assert repr(engine) == f"VeZadad({fields}, workers=2)"
    assert repr(Queue(**options, namespace="n1")) == f"Queue({fields}, workers=2, namespace='n1')"
    assert "s3cret-pw" not in repr(engine)


def test_a_relative_sqlite_path_shows_as_given_in_the_repr_and_absolute_in_the_start_line(tmp_path, monkeypatch):
    out = run_worker_process(json.dumps({"db_path": "rel/q.db", "workers": 1}), ADD, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert f"started: store sqlite {tmp_path / 'rel' / 'q.db'}, queues default" in out.stderr
    monkeypatch.chdir(tmp_path)
    assert repr(VeZadad("rel/q.db", workers=1)) == "VeZadad(db_path='rel/q.db', workers=1)"


@pytest.mark.parametrize("url", ["sqlite:///x.db", "postgresql://u:pw-in-url@h/db", ""])
def test_a_db_url_the_sqlite_backend_would_not_read_is_refused(tmp_path, monkeypatch, url):
    monkeypatch.chdir(tmp_path)
    for make in (VeZadad, Queue):
        with pytest.raises(ValueError) as info:
            make(db_path=str(tmp_path / "q.db"), db_url=url)
        text = str(info.value)
        assert text.startswith("db_url is not read by the sqlite backend")
        assert "pw-in-url" not in text and "x.db" not in text
    assert not (tmp_path / "q.db").exists()
    assert not (tmp_path / ".tarvon").exists()  # nor the default file in its place


def test_a_retry_and_a_dead_letter_each_have_their_line(tmp_path):
    body = """
    task_configs.append(PyTaskConfig("flaky", retry_delays=[0.25]))

    @queue.task(name="flaky", max_retries=1)
    def flaky():
        raise ConnectionError("mail server busy")

    jobs.append(flaky.delay().id)
    """
    out = run_worker_process(json.dumps({"db_path": str(tmp_path / "q.db"), "workers": 1}), body, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    job_id = out.stdout.split()[0]
    assert f"{job_id} dead None" in out.stdout
    target = "tarvon_core.scheduler.result_handler"
    retry = f"INFO:{target}:[tarvon] job {job_id} (flaky) failed, retry 1/1 in 0.25 s: ConnectionError: mail " \
            "server busy\n"
    dead = f"WARNING:{target}:[tarvon] job {job_id} (flaky) moved to the dead-letter queue after 2 attempts: " \
           "ConnectionError: mail server busy\n"
    assert retry in out.stderr
    assert dead in out.stderr
    assert out.stderr.index(retry) < out.stderr.index(dead)
    # The failed attempts keep their own error lines.
    assert len(re.findall(r"ERROR:.*\[tarvon\] Task flaky \[" + job_id + r"\] failed", out.stderr)) == 2


# An application whose tasks fail their first attempt and succeed on the retry; run as a script it runs one job of
# the task argv[1] on the executor argv[2] ("threads", or "prefork" with itself as the children's application).
FAILS_ONCE = """
import logging, os, sys, threading, time
from tarvon import PyTaskConfig, Queue, current_job

queue = Queue(db_path=os.environ["LINES_DB"], workers=1)

@queue.task(name="flaky", max_retries=1)
def flaky():
    if current_job().retry_count == 0:
        raise ConnectionError("mail server busy")
    return "sent"

@queue.task(name="flaky_async", max_retries=1)
async def flaky_async():
    if current_job().retry_count == 0:
        raise ConnectionError("mail server busy")
    return "sent"

if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(levelname)s:%(name)s:%(message)s")
    task, executor = sys.argv[1], sys.argv[2]
    job = queue.enqueue(task, ())

    def stop_when_done():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not queue.get_result(job.id).finished:
            time.sleep(0.02)
        queue.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    pool = {"pool": "prefork", "app_path": __file__} if executor == "prefork" else {}
    queue.run_worker(task_configs=[PyTaskConfig(task, retry_delays=[0.05])], drain_timeout_secs=5, **pool)
    print(job.id, queue.get_result(job.id).status)
"""


@pytest.mark.parametrize("task, executor", [("flaky", "threads"), ("flaky_async", "threads"), ("flaky", "prefork")])
def test_a_failed_attempt_has_its_line_and_traceback_on_every_executor_and_a_clean_stop_warns_of_nothing(
        tmp_path, task, executor):
    app = tmp_path / "fails_once.py"
    app.write_text(FAILS_ONCE)
    env = {**os.environ, "LINES_DB": str(tmp_path / "q.db")}
    out = subprocess.run([sys.executable, str(app), task, executor], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    job_id, status = out.stdout.split()
    assert status == "complete"
    # The job succeeded on its retry: the failed first attempt still has its line, once, with the traceback.
    head = f"ERROR:_tarvon.py_worker:[tarvon] Task {task} [{job_id}] failed: ConnectionError: mail server busy\n"
    assert out.stderr.count(head) == 1, out.stderr
    tail = out.stderr[out.stderr.index(head) + len(head):]
    assert tail.startswith("\nTraceback (most recent call last):\n"), tail[:300]
    assert 'raise ConnectionError("mail server busy")' in tail
    assert "WARNING:" not in out.stderr, out.stderr


def test_the_worker_start_warns_of_what_it_will_not_do(tmp_path):
    body = """
    queue.register_periodic("ghost-report", "reports.ghost", "0 0 3 * * *")
    queue.register_periodic("other-queue", "reports.elsewhere", "0 0 3 * * *", queue="batch")
    queue.register_periodic("known", "add", "0 0 3 * * *")

    @queue.task(name="add")
    def add(a, b):
        return a + b

    @queue.task(name="slow", timeout=2)
    def slow():
        return None

    jobs.append(add.delay(1, 1).id)
    """
    out = run_worker_process(json.dumps({"db_path": str(tmp_path / "q.db"), "workers": 1}), body, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    ghost = "WARNING:tarvon:periodic schedule 'ghost-report' fires task 'reports.ghost' on queue 'default', which " \
            "this worker does not register"
    assert out.stderr.count(ghost) == 1
    assert "other-queue" not in out.stderr and "'known'" not in out.stderr
    timeout = "WARNING:tarvon:task 'slow' has timeout=2, which an in-process worker does not enforce"
    assert out.stderr.count(timeout) == 1
    assert "task 'add' has timeout" not in out.stderr
    # Both come before the worker's start line.
    assert out.stderr.index(timeout) < out.stderr.index("[tarvon] worker w-1 started")


def test_a_prefork_worker_enforces_timeouts_so_it_does_not_warn(caplog):
    from tarvon._periodic import warn_unenforced_timeouts

    class T:
        enqueue_options = {"timeout": 2}

    warn_unenforced_timeouts({"slow": T()}, "prefork")
    assert caplog.records == []
    warn_unenforced_timeouts({"slow": T()}, None)
    assert [r.getMessage() for r in caplog.records][0].startswith("task 'slow' has timeout=2")
