"""A busy Redis server never makes a call of another client fail: a large batch enqueue is written in scripts that each
end well within the server's busy threshold, so that other clients wait for it instead of getting BUSY; and a script
of another program that runs past the threshold is waited out by tarvon's calls (a producer's enqueues, a worker's
claims and outcomes) within their deadlines. A batch is one transaction however many scripts it takes: cut before its
EXEC reached the server it leaves nothing, cut after (the reply lost) it is stored whole. Each test runs a
redis-server of its own (the busy tests with a low threshold)."""

import logging
import os
import socket
import threading
import time

import pytest

import native_testing
from durability_helpers import CuttableProxy, own_redis, wait_for  # noqa: F401 (a fixture)
from redis_fixtures import RedisClient
import tarvon._tarvon as native
from tarvon import Queue
from tarvon._tarvon import VeZadad
from worker_jobs import WorkerThread

# The server's busy threshold in these tests (the least, for a batch), and the length of another program's long
# script: several thresholds.
THRESHOLD_MS = 300
FOREIGN_SCRIPT_MS = 1500
# The most jobs one script of a batch writes (the engine's slice), and the jobs of a batch that measures how long the
# server takes per job of a batch on this host now.
SLICE_JOBS = 1000
MEASURE_JOBS = 5000
# How long a worker's poll round waits for the server in all before it counts as away, and how long a connection
# waits for one reply, in the busy tests: past anything a batch that holds the server takes on a loaded host.
BATCH_ANSWER_MS = 600_000

SPIN = ("local t = redis.call('TIME') local from = t[1] * 1e6 + t[2] "
        "repeat t = redis.call('TIME') until t[1] * 1e6 + t[2] - from > tonumber(ARGV[1]) * 1000 return 1")


class LongestWait:
    """While the block runs, another client PINGs the server again and again: `longest` is the longest it waited for an
    answer (seconds), as long as something else held the server in one piece."""

    def __init__(self, url):
        self.client = RedisClient(url, timeout=BATCH_ANSWER_MS / 1000)
        self.longest = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._ping, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def _ping(self):
        # Ahead of the host's other processes as the server is (below), so that the longest wait is the server's hold,
        # not this thread's turn on a core.
        try:
            os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
        except PermissionError:
            pass
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                self.client.command("PING")
            except RuntimeError:
                pass  # BUSY: the test counts the server's BUSY replies itself
            self.longest = max(self.longest, time.monotonic() - began)
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(60)
        self.client.close()


def enqueue_batch(engine, jobs):
    return engine.enqueue_batch(["batch.task"] * jobs, [b"%d" % i for i in range(jobs)], queues=["batch"] * jobs)


def large_batch(engine, admin, url):
    """Writes a batch that holds the server for several busy thresholds, each slice's script well within one: its
    size and the threshold are measured on this host now (the server's time per job grows with the host's load, and
    the batch is one transaction, which holds the server whole). The batches written (each measure is one too), once
    the server was held for more than three."""
    batches, threshold, held = [], THRESHOLD_MS / 1000, 0.0
    for _ in range(5):
        with LongestWait(url) as measure:
            batches.append(enqueue_batch(engine, MEASURE_JOBS))
        per_job = max(measure.longest, 0.001) / MEASURE_JOBS
        threshold = max(THRESHOLD_MS / 1000, 10 * SLICE_JOBS * per_job)
        admin.command("CONFIG", "SET", "busy-reply-threshold", str(int(threshold * 1000)))
        with LongestWait(url) as hold:
            batches.append(enqueue_batch(engine, max(int(4 * threshold / per_job), 4 * SLICE_JOBS)))
        held = hold.longest
        # A host whose load fell since the measure writes it faster: measured again.
        if held > 3 * threshold:
            return batches
    raise AssertionError(f"no batch held the server for more than three thresholds of {threshold} s: {held} s")


@pytest.fixture
def read_timeout():
    """Sets how long the connections this process opens from now on wait for one reply, the default back after."""
    with native_testing.knob("redis_io_timeout_ms", 30_000) as set_to:
        yield set_to


@pytest.fixture
def answer_wait():
    """Sets how long a worker's poll round waits for the store in all (this process's), the default back after."""
    with native_testing.knob("store_answer_wait_ms", 10_000) as set_to:
        yield set_to


def busy_replies(client):
    """How many BUSY replies the server has given since it started (INFO errorstats)."""
    for line in client.command("INFO", "errorstats").decode().splitlines():
        if line.startswith("errorstat_BUSY:"):
            return int(line.split("count=")[1].split(",")[0])
    return 0


@pytest.mark.parametrize("load", ["a large batch", "another program's long script"])
def test_a_busy_server_fails_no_call_of_a_producer_or_a_worker(own_redis, answer_wait, read_timeout, load,
                                                             caplog):  # noqa: F811
    server = own_redis()
    admin = RedisClient(server.url)
    # A server that does not answer a worker's poll round for 10 s is away to it (the outage tests show that rule):
    # the batch here holds the server for several thresholds, one transaction, and a loaded host stretches that hold
    # by its load, past 10 s at times. The rounds here wait as long as one reply of any call may (the read timeout).
    answer_wait(BATCH_ANSWER_MS)
    read_timeout(BATCH_ANSWER_MS)
    if load != "a large batch":
        admin.command("CONFIG", "SET", "busy-reply-threshold", str(THRESHOLD_MS))
    else:
        # The server's busy clock is a wall clock: the turns the host's other processes take on the cores while a
        # slice runs stretch it past any threshold measured before. The server goes ahead of them (a real-time
        # process), so that what is tested is the slices' size. That takes root, as the test command runs;
        # elsewhere the test runs at the host's pace.
        try:
            os.sched_setscheduler(server.proc.pid, os.SCHED_RR, os.sched_param(1))
        except PermissionError:
            pass
    native._init_native_logging()
    caplog.set_level(logging.WARNING, logger="tarvon_core")
    q = Queue(backend="redis", db_url=server.url, workers=1)

    @q.task(name="mark", queue="other")
    def mark(i):
        return i

    produced, failures = [], []
    stop = threading.Event()

    def produce():
        # Another client's enqueues, one after another, each job run by the worker of queue "other".
        i = 0
        while not stop.is_set():
            try:
                produced.append(mark.delay(i).id)
            except Exception as exc:  # noqa: BLE001 - every failure is the finding
                failures.append(repr(exc))
            i += 1
            time.sleep(0.005)

    run = WorkerThread(q.run_worker, queues=["other"], drain_timeout_secs=5)
    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    batches = None
    try:
        assert wait_for(lambda: len(produced) >= 5, 60), failures
        if load == "a large batch":
            batches = large_batch(VeZadad(backend="redis", db_url=server.url), admin, server.url)
        else:
            foreign = RedisClient(server.url)
            assert foreign.command("EVAL", SPIN, "0", str(FOREIGN_SCRIPT_MS)) == 1
            assert busy_replies(admin) > 0, "the script never made the server busy"
        written = len(produced)
        assert wait_for(lambda: len(produced) >= written + 5, 60), failures
    finally:
        stop.set()
        producer.join(60)
        done = wait_for(lambda: all(q.engine.get_job(j).status == "complete" for j in list(produced)), 120)
        run.stop(q.engine)

    assert failures == []
    assert done, "the worker did not run every job of the other client"
    assert len(set(produced)) == len(produced)
    assert sum(q.engine.stats_by_queue("other").values()) == len(produced)
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert not [w for w in warnings if "BUSY" in w or "unavailable" in w], warnings
    if batches is not None:
        stored = sum(len(batch) for batch in batches)
        assert len({j.id for batch in batches for j in batch}) == stored
        assert q.engine.stats_by_queue("batch")["pending"] == stored
        assert sum(q.engine.stats_by_queue("batch").values()) == stored
        assert busy_replies(admin) == 0, "a script of the batch ran past the busy threshold"
    admin.close()


def held_writes(admin):
    """The ids of the clients whose write the paused server holds."""
    lines = admin.command("CLIENT", "LIST").decode().splitlines()
    fields = [dict(f.split("=", 1) for f in line.split(" ") if "=" in f) for line in lines]
    return {f["id"] for f in fields if "b" in f["flags"] and f["cmd"] in ("eval", "evalsha")}


UNAVAILABLE = "[tarvon] the store is unavailable; retrying with backoff while the worker runs: "
ANSWERS_AGAIN = "[tarvon] the store answers again after an outage of "


# How long the worker waits for an answer in all before the store counts as away (None: the default, 10 s), and
# whether the held start is an outage: the server answers as soon as one call gave up, or only once the outage was told.
@pytest.mark.parametrize("answer_ms, outage", [(None, False), (1500, True)],
                         ids=["held within the bound for an answer", "held past it"])
def test_a_worker_whose_start_waits_for_a_held_server_tells_an_outage_only_past_its_bound_for_an_answer(
        own_redis, answer_wait, caplog, answer_ms, outage):  # noqa: F811
    """The server holds the worker's first write, which takes its entry, past the short bound of that one call (as
    while another client's large batch holds the server whole): the start waits it out and goes on. Only a server that
    does not answer for as long as a poll round waits is an outage, told once, and its end too."""
    server = own_redis()
    admin = RedisClient(server.url)
    if answer_ms is not None:
        answer_wait(answer_ms)
    native._init_native_logging()
    caplog.set_level(logging.INFO, logger="tarvon_core")
    q = Queue(backend="redis", db_url=server.url, workers=1)

    @q.task(name="mark", queue="other")
    def mark(i):
        return i

    def told(start):
        return [r.getMessage() for r in caplog.records if r.getMessage().startswith(start)]

    job = mark.delay(1)
    # Writes wait (reads go on) until the test lets them: longer than any wait of the test's.
    admin.command("CLIENT", "PAUSE", "120000", "WRITE")
    run = WorkerThread(q.run_worker, queues=["other"], drain_timeout_secs=5)
    try:
        assert wait_for(lambda: held_writes(admin), 60)
        first = held_writes(admin)
        # The call gave up its wait (its connection closed, or a later try of it took its place).
        assert wait_for(lambda: not first & held_writes(admin), 60)
        if outage:
            assert wait_for(lambda: told(UNAVAILABLE), 60)
        admin.command("CLIENT", "UNPAUSE")
        assert wait_for(lambda: q.engine.get_job(job.id).status == "complete", 60)
    finally:
        admin.command("CLIENT", "UNPAUSE")
        run.stop(q.engine)
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if outage:
        assert len(told(UNAVAILABLE)) == 1, warnings
        assert "no answer by the call's deadline" in told(UNAVAILABLE)[0]
        assert len(told(ANSWERS_AGAIN)) == 1, told(ANSWERS_AGAIN)
        warnings = [w for w in warnings if not w.startswith(UNAVAILABLE)]
    assert not [w for w in warnings if "unavailable" in w or "timed out" in w], warnings
    assert not told(ANSWERS_AGAIN) or outage
    admin.close()


class CutAfter(CuttableProxy):
    """A proxy that cuts the connection a request holding `marker` goes through, right after passing that request on:
    the server gets what was sent up to there and then the connection's end, and the client never gets a reply."""

    def __init__(self, port, marker):
        self.marker = marker
        self.passed = threading.Event()
        self.with_exec = False
        super().__init__(port)

    def _pump(self, src, dst, replies):
        if replies:
            return super()._pump(src, dst, replies)
        try:
            while data := src.recv(65536):
                dst.sendall(data)
                if self.marker in data and not self.passed.is_set():
                    self.with_exec = EXEC in data
                    self.passed.set()
                    # The server's side ends in order (a reset would drop what it has not read yet).
                    with self.lock:
                        self.open.discard(dst)
                    dst.shutdown(socket.SHUT_WR)
                    self.cut()
                    return
        except OSError:
            pass


MULTI, EXEC = b"*1\r\n$5\r\nMULTI\r\n", b"*1\r\n$4\r\nEXEC\r\n"


@pytest.mark.parametrize("cut, stored", [(MULTI, False), (EXEC, True)], ids=["before EXEC", "after EXEC"])
def test_a_batch_whose_connection_is_cut_part_way_is_stored_whole_or_not_at_all(own_redis, cut, stored):  # noqa: F811
    server = own_redis()
    admin = RedisClient(server.url)
    jobs = 20_000
    proxy = CutAfter(server.port, cut)
    try:
        engine = VeZadad(backend="redis", db_url=f"redis://127.0.0.1:{proxy.port}/0")
        with pytest.raises(RuntimeError):
            engine.enqueue_batch(["batch.task"] * jobs, [b"%d" % i for i in range(jobs)], queues=["batch"] * jobs)
        assert proxy.passed.is_set()
        assert proxy.with_exec == stored
    finally:
        proxy.close()
    # The server ends the connection once it has read what was sent: the transaction ran whole or was discarded.
    expected = jobs if stored else 0
    assert wait_for(lambda: int(admin.command("ZCARD", "tarvon:jobs:all")) == expected, 30), \
        int(admin.command("ZCARD", "tarvon:jobs:all"))
    assert int(admin.command("SCARD", "tarvon:jobs:by_queue:batch")) == expected
    assert int(admin.command("SCARD", "tarvon:jobs:status:0")) == expected
    admin.close()
