"""A worker whose queue has a "redis_streams" sink delivers its job events to a Redis stream: real redis-server,
real worker, real jobs on a SQLite file of the test's own.

The entries, refusals, the two-sink start and `event_sink_stats` use a logical database of the test's own on the
server scripts/test-services.sh starts. What a shared server must not see (a server stopped and restarted, CLIENT
PAUSE) runs on a redis-server of the test's own on a free loopback port. A stalled server is seen through the test
knob of the sink's time limit (5 s otherwise)."""

import ctypes
import json
import logging
import os
import shutil
import signal
import subprocess
import threading
import time
import uuid

import pytest

import native_testing
from durability_helpers import claimed_port
from redis_fixtures import RedisClient, redis_db, redis_url  # noqa: F401 - fixtures
from tarvon import Queue
from tarvon._tarvon import PyTaskConfig
from worker_jobs import WorkerThread, wait_until

pytestmark = pytest.mark.usefixtures("no_queue_ref")

FIELDS = [b"id", b"type", b"source", b"time", b"namespace", b"queue", b"task", b"event"]
HUB = "tarvon_core.events.hub"


@pytest.fixture
def url_var(monkeypatch):
    """The name of an environment variable of the test's own, for the sink's url_env."""
    name = "TARVON_TEST_STREAM_URL_" + uuid.uuid4().hex[:8].upper()
    yield name
    os.environ.pop(name, None)


@pytest.fixture
def testing_lib():
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_redis_stream_time_limit_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_dead_letter_retry_interval.argtypes = [ctypes.c_uint32]
    yield lib
    lib.tarvon_testing_set_redis_stream_time_limit_ms(5000)
    lib.tarvon_testing_set_dead_letter_retry_interval(60)


class OwnServer:
    """A redis-server of the test's own on a loopback TCP port, which the test may stop and start again."""

    def __init__(self, directory):
        self.dir = directory
        self.port, self.claim = claimed_port()
        self.proc = None
        self.url = f"redis://127.0.0.1:{self.port}/0"

    def start(self):
        self.proc = subprocess.Popen(
            [shutil.which("redis-server"), "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
             "--appendonly", "no", "--dir", str(self.dir)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                client = RedisClient(self.url)
                client.command("PING")
                client.close()
                return
            except OSError:
                assert self.proc.poll() is None, "redis-server exited at start"
                assert time.monotonic() < deadline, "redis-server did not answer"
                time.sleep(0.02)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait(30)

    def client(self):
        return RedisClient(self.url)


@pytest.fixture
def own_server(tmp_path):
    server = OwnServer(tmp_path)
    server.start()
    yield server
    server.stop()
    server.claim.close()


def sink(name, url_var, **extra):
    return {"kind": "redis_streams", "name": name, "url_env": url_var, "stream": "events", **extra}


def make_queue(tmp_path, *sinks, **options):
    return Queue(db_path=str(tmp_path / "q.db"), workers=2, event_sinks=json.dumps({"sinks": list(sinks)}),
                 scheduler_poll_interval_ms=5, **options)


def stats_of(queue, name):
    [stats] = [s for s in queue.engine.event_sink_stats() if s["name"] == name]
    return stats


def count(queue, key, name="stream"):
    """One counter of the sink `name`; -1 while no worker has started its hub."""
    stats = [s for s in queue.engine.event_sink_stats() if s["name"] == name]
    return stats[0][key] if stats else -1


def entries(client, key="events"):
    """The stream's entries as (field names, {field: value})."""
    out = []
    for _, flat in client.command("XRANGE", key, "-", "+"):
        names = flat[0::2]
        out.append((names, dict(zip(names, flat[1::2]))))
    return out


def settled(stats):
    return (stats["delivered"] + stats["dropped_buffer_full"] + stats["dropped_rejected"] + stats["dropped_failed"]
            + stats["dropped_shutdown"])


def hub_lines(caplog, sink_name):
    return [r.getMessage() for r in caplog.records
            if r.name == HUB and r.getMessage().startswith(f"events sink '{sink_name}' dropped")]


def test_entries_carry_the_eight_fields_and_the_events_of_a_job_in_publication_order(
        tmp_path, redis_db, url_var, monkeypatch):
    url, r = redis_db
    monkeypatch.setenv(url_var, url)
    q = make_queue(tmp_path, sink("stream", url_var))
    calls = []

    @q.task(name="flaky")
    def flaky(x):
        calls.append(x)
        if len(calls) == 1:
            raise RuntimeError("first try fails")
        return x

    job = q.enqueue("flaky", (5,), max_retries=1)
    run = WorkerThread(q.run_worker, drain_timeout_secs=5, task_configs=[PyTaskConfig("flaky", retry_delays=[0.01])])
    try:
        expected = ["job.started", "job.failed", "job.retrying", "job.started", "job.completed"]
        assert wait_until(lambda: count(q, "delivered") >= len(expected), timeout=30)
    finally:
        run.stop(q.engine)
    got = entries(r)
    assert [e[1][b"type"].decode() for e in got] == ["org.morquell.tarvon." + t for t in expected]
    for names, values in got:
        assert names == FIELDS
        document = json.loads(values[b"event"])
        assert values[b"id"].decode() == document["id"]
        assert values[b"id"].decode().startswith(job.id + ":")
        assert values[b"type"].decode() == document["type"]
        assert values[b"time"].decode() == document["time"]
        assert values[b"source"].decode() == document["source"]
        assert (values[b"namespace"], values[b"queue"], values[b"task"]) == (b"default", b"default", b"flaky")
        assert document["data"]["job_id"] == job.id
        assert "payload_base64" not in document["data"]
    final = stats_of(q, "stream")
    assert final["delivered"] == len(expected) and settled(final) == len(expected) and final["queued"] == 0


def test_a_stream_key_of_another_type_rejects_batches_without_retrying_them(
        tmp_path, redis_db, url_var, monkeypatch, caplog):
    url, r = redis_db
    monkeypatch.setenv(url_var, url)
    r.command("SET", "events", "not a stream")
    caplog.set_level(logging.INFO)
    q = make_queue(tmp_path, sink("stream", url_var, delivery={"max_attempts": 5}))

    @q.task(name="ok")
    def ok():
        return 1

    ok.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: count(q, "dropped_rejected") >= 2, timeout=30)
    finally:
        run.stop(q.engine)
    stats = stats_of(q, "stream")
    assert (stats["delivered"], stats["dropped_failed"], stats["dropped_rejected"]) == (0, 0, 2)
    lines = hub_lines(caplog, "stream")
    assert lines and all(line.endswith("event(s) as rejected: redis refused the batch: extension error")
                         for line in lines), lines
    assert r.command("TYPE", "events") == "string"


def test_a_stopped_server_is_retried_then_dropped_and_delivery_resumes_after_it_restarts(
        tmp_path, own_server, url_var, monkeypatch, caplog):
    monkeypatch.setenv(url_var, own_server.url)
    caplog.set_level(logging.INFO)
    q = make_queue(tmp_path, sink("stream", url_var, delivery={"max_attempts": 3}))

    @q.task(name="ok")
    def ok(n):
        return n

    first = ok.delay(1)
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: count(q, "delivered") == 2, timeout=30)
        own_server.stop()
        ok.delay(2)
        # A drop is counted before its line is logged, and the line reaches `logging` at the next call into the
        # engine (which `count` makes): both are waited for.
        assert wait_until(lambda: count(q, "dropped_failed") == 2 and len(hub_lines(caplog, "stream")) == 2,
                          timeout=30)
        assert hub_lines(caplog, "stream") == [
            "events sink 'stream' dropped 1 event(s) as failed: 3 attempt(s), last: redis unavailable: I/O error"] * 2
        own_server.start()
        third = ok.delay(3)
        assert wait_until(lambda: count(q, "delivered") == 4, timeout=30)
    finally:
        run.stop(q.engine)
    stats = stats_of(q, "stream")
    assert (stats["delivered"], stats["dropped_failed"], stats["dropped_rejected"], stats["queued"]) == (4, 2, 0, 0)
    # The restarted server is empty (no persistence): it holds exactly the third job's two events.
    got = entries(own_server.client())
    assert [(v[b"id"].decode().split(":")[0], v[b"type"].decode()) for _, v in got] == [
        (third.id, "org.morquell.tarvon.job.started"), (third.id, "org.morquell.tarvon.job.completed")]
    assert first.id != third.id


@pytest.mark.long_running
def test_a_paused_server_is_retryable_and_the_jobs_do_not_wait_for_it(
        tmp_path, own_server, url_var, monkeypatch, caplog, testing_lib):
    monkeypatch.setenv(url_var, own_server.url)
    testing_lib.tarvon_testing_set_redis_stream_time_limit_ms(200)
    caplog.set_level(logging.INFO)
    q = make_queue(tmp_path, sink("stream", url_var, delivery={"max_attempts": 2, "max_batch": 10}))

    @q.task(name="ok")
    def ok(n):
        return n

    admin = own_server.client()
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        # Far longer than the limit: every write of the sink waits in vain until the test ends.
        admin.command("CLIENT", "PAUSE", "120000", "ALL")
        paused_until = time.monotonic() + 120
        jobs = [ok.delay(n) for n in range(200)]
        assert wait_until(lambda: all(q.get_result(j.id).finished for j in jobs), timeout=60)
        assert time.monotonic() < paused_until
        assert wait_until(lambda: count(q, "dropped_failed") > 0, timeout=60)
    finally:
        run.stop(q.engine)
        admin.close()
    lines = hub_lines(caplog, "stream")
    failed = [line for line in lines if " as failed: " in line]
    assert failed and all(line.endswith("as failed: 2 attempt(s), last: redis unavailable: I/O error")
                          for line in failed), lines
    stats = stats_of(q, "stream")
    assert stats["delivered"] == 0
    assert settled(stats) == 400 and stats["queued"] == 0


def test_a_second_sink_whose_variable_is_unset_stops_the_run_before_the_worker_registers(
        tmp_path, redis_db, url_var, monkeypatch, caplog):
    url, r = redis_db
    monkeypatch.setenv(url_var, url)
    unset = url_var + "_UNSET"
    monkeypatch.delenv(unset, raising=False)
    q = make_queue(tmp_path, sink("first", url_var), sink("second", unset))
    with pytest.raises(ValueError) as raised:
        q.run_worker()
    assert str(raised.value) == f"events sink 'second': url_env names '{unset}', which is unset or empty"
    assert q.engine.list_workers() == []
    assert q.engine.event_sink_stats() == []
    assert r.command("EXISTS", "events") == 0


def test_a_password_never_reaches_a_message_and_a_remote_host_gets_one_warning(
        tmp_path, url_var, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    # Unroutable documentation address: nothing is sent there, since building a sink connects nowhere and the run
    # stops at the second sink.
    monkeypatch.setenv(url_var, "redis://user:s3cret-pw@192.0.2.7:6379/1")
    monkeypatch.setenv(url_var + "_BAD", "redis://:s3cret-pw@[bad")
    q = make_queue(tmp_path, sink("remote", url_var), sink("bad", url_var + "_BAD"))
    with pytest.raises(ValueError) as raised:
        q.run_worker()
    assert str(raised.value) == "events sink 'bad': url is not a usable redis:// URL (invalid client config)"
    warnings = [r for r in caplog.records if "password travels unencrypted" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
    assert warnings[0].getMessage().startswith("[tarvon] events sink 'remote': ")
    assert not any("s3cret" in r.getMessage() or "192.0.2.7" in r.getMessage() for r in caplog.records)
    assert "s3cret" not in repr(raised.value)


def test_periodic_and_automatically_retried_jobs_give_job_enqueued(
        tmp_path, redis_db, url_var, monkeypatch, testing_lib):
    url, r = redis_db
    monkeypatch.setenv(url_var, url)
    # Due schedules are looked for every tick, and dead letters retried every 5th tick.
    monkeypatch.setenv("TARVON_PERIODIC_CHECK_TICKS", "1")
    testing_lib.tarvon_testing_set_dead_letter_retry_interval(5)
    q = make_queue(tmp_path, sink("stream", url_var, filter={"types": ["job.enqueued"]}),
                   dlq_auto_retry_delay=0, scheduler_cleanup_interval=1)
    runs = []

    @q.periodic("* * * * * *")
    @q.task(name="tick")
    def tick():
        return "ticked"

    @q.task(name="flaky")
    def flaky():
        runs.append(1)
        if len(runs) == 1:
            raise RuntimeError("first attempt fails")

    q.enqueue("flaky", max_retries=0)

    def tasks_enqueued():
        return {e[1][b"task"].decode() for e in entries(r)}

    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: tasks_enqueued() == {"flaky", "tick"}, timeout=60), tasks_enqueued()
    finally:
        run.stop(q.engine)
    got = entries(r)
    assert {v[b"type"] for _, v in got} == {b"org.morquell.tarvon.job.enqueued"}
    retried = [v for _, v in got if v[b"task"] == b"flaky"]
    assert len(retried) == 1
    assert json.loads(retried[0][b"event"])["data"]["job_id"] != ""
    periodic = [v for _, v in got if v[b"task"] == b"tick"]
    assert periodic and all(v[b"id"].endswith(b":-:-:job.enqueued") for v in periodic)


def test_event_sink_stats_are_live_final_and_replaced_by_the_next_worker(tmp_path, redis_db, url_var, monkeypatch):
    url, r = redis_db
    monkeypatch.setenv(url_var, url)
    q = make_queue(tmp_path, sink("stream", url_var))
    release = threading.Event()

    @q.task(name="ok")
    def ok(n):
        return n

    @q.task(name="held")
    def held():
        release.wait(30)

    assert q.engine.event_sink_stats() == []
    for n in range(3):
        ok.delay(n)
    held.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        # Live: the three finished jobs and the held job's start are delivered while the run goes on.
        assert wait_until(lambda: count(q, "delivered") == 7, timeout=30)
        live = stats_of(q, "stream")
        assert (live["kind"], live["queued"], live["dropped_failed"]) == ("redis_streams", 0, 0)
        release.set()
        assert wait_until(lambda: count(q, "delivered") == 8, timeout=30)
    finally:
        release.set()
        run.stop(q.engine)
    final = q.engine.event_sink_stats()
    assert final == [{"name": "stream", "kind": "redis_streams", "delivered": 8, "dropped_buffer_full": 0,
                      "dropped_rejected": 0, "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0}]
    assert len(entries(r)) == 8

    second = WorkerThread(q.run_worker, drain_timeout_secs=5)
    try:
        assert wait_until(lambda: count(q, "delivered") == 0, timeout=30)
        ok.delay(9)
        assert wait_until(lambda: count(q, "delivered") == 2, timeout=30)
    finally:
        second.stop(q.engine)
    assert q.engine.event_sink_stats()[0]["delivered"] == 2
    assert len(entries(r)) == 10
