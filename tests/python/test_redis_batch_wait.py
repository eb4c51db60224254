"""A large batch on Redis is waited for by the work it sent: its transaction's reply comes only once the server has run
the whole of it, so a batch the server is still storing never fails for the connection's read timeout, while a server
that stops answering is still told within the batch's own bound, with the text that says the batch may have been
stored. Each test runs a redis-server of its own and shortens the read timeout (a process-wide knob, put back); the
first also sets what each job adds to the batch's wait (another, put back)."""

import re
import signal
import threading
import time

import pytest

import native_testing
from durability_helpers import CuttableProxy, own_redis, wait_for  # noqa: F401 (a fixture)
from redis_fixtures import RedisClient
from tarvon._tarvon import VeZadad

EXEC = b"*1\r\n$4\r\nEXEC\r\n"


@pytest.fixture
def read_timeout():
    with native_testing.knob("redis_io_timeout_ms", 30_000) as set_to:
        yield set_to


class FrozenAfterExec:
    """A proxy in front of `server` that, once armed, freezes on the first request holding EXEC (or `marker`): that
    request goes on to the server, then no byte passes either way and the server itself is stopped (SIGSTOP), as a
    server that stopped while it held the transaction; `thaw()` lets both go on."""

    def __init__(self, server, marker=EXEC):
        self.server = server
        self.marker = marker
        self.proxy = CuttableProxy(server.port)
        self.url = f"redis://127.0.0.1:{self.proxy.port}/0"
        self.stopped = threading.Event()
        self.stopped_at = None

    def arm(self):
        self.proxy.freeze(after=self.marker)
        threading.Thread(target=self._stop, daemon=True).start()

    def _stop(self):
        if wait_for(lambda: not self.proxy.flowing.is_set(), 120, step=0.001):
            self.server.proc.send_signal(signal.SIGSTOP)
            self.stopped_at = time.monotonic()
            self.stopped.set()

    def thaw(self):
        self.server.proc.send_signal(signal.SIGCONT)
        self.proxy.thaw()

    def close(self):
        self.server.proc.send_signal(signal.SIGCONT)
        self.proxy.close()


def batch(engine, jobs):
    return engine.enqueue_batch(["batch.task"] * jobs, [b"%d" % i for i in range(jobs)], queues=["batch"] * jobs)


def stored(admin):
    """(jobs in the store, in the batch queue's index, pending)."""
    return (int(admin.command("ZCARD", "tarvon:jobs:all")), int(admin.command("SCARD", "tarvon:jobs:by_queue:batch")),
            int(admin.command("SCARD", "tarvon:jobs:status:0")))


@pytest.fixture
def wait_per_job():
    with native_testing.knob("redis_transaction_wait_per_unit_us", 250) as set_to:
        yield set_to


def test_a_batch_whose_transaction_runs_past_the_read_timeout_returns_every_job_stored_once(own_redis,  # noqa: F811
                                                                                            read_timeout,
                                                                                            wait_per_job):
    server = own_redis()
    read_timeout(500)
    # What the batch's work adds to its wait, far beyond what a server needs per job even on a machine loaded many
    # times over (a quarter of a millisecond otherwise, on top of a read timeout of 30 s): the test shows that the
    # reply is waited for past the read timeout, not how fast this server stores jobs.
    wait_per_job(10_000)
    jobs = 20_000
    frozen = FrozenAfterExec(server)
    stall = 1.5  # three read timeouts
    try:
        engine = VeZadad(backend="redis", db_url=frozen.url)
        frozen.arm()

        def go_on():
            # The server holds the transaction for three read timeouts, then runs it.
            if frozen.stopped.wait(120):
                time.sleep(stall)
                frozen.thaw()

        threading.Thread(target=go_on, daemon=True).start()
        out = batch(engine, jobs)
        answered_at = time.monotonic()
    finally:
        frozen.close()
    # The premise: the answer came only after the stall, past the read timeout.
    assert frozen.stopped_at is not None and answered_at - frozen.stopped_at >= stall
    assert len({j.id for j in out}) == jobs
    admin = RedisClient(server.url)
    assert stored(admin) == (jobs, jobs, jobs)
    admin.close()


def test_a_server_frozen_after_the_batch_was_sent_is_told_within_the_batchs_bound(own_redis, read_timeout):  # noqa: F811
    server = own_redis()
    read_timeout(1000)
    jobs = 4_000
    frozen = FrozenAfterExec(server)
    try:
        engine = VeZadad(backend="redis", db_url=frozen.url)
        frozen.arm()
        with pytest.raises(RuntimeError) as info:
            batch(engine, jobs)
        raised_at = time.monotonic()
        assert frozen.stopped.wait(60), "the batch's EXEC never went through the proxy"
    finally:
        frozen.close()
    text = str(info.value)
    assert "timed out: no answer within" in text, text
    assert "the batch may have been stored" in text, text
    # No one job's id: the batch's, every one of them, to look for.
    assert info.value.job_id is None
    assert len(set(info.value.job_ids)) == jobs
    # Its bound is the read timeout and an allowance for the batch's work, and the call kept to it.
    bound_ms = int(re.search(r"no answer within (\d+) ms", text).group(1))
    assert 1000 < bound_ms < 1000 + jobs * 5, bound_ms
    assert raised_at - frozen.stopped_at < bound_ms / 1000 + 10
    # Thawed, the server ran the transaction whole or dropped it whole.
    admin = RedisClient(server.url)
    assert wait_for(lambda: stored(admin) in ((0, 0, 0), (jobs, jobs, jobs)), 30), stored(admin)
    admin.close()


def test_a_single_enqueue_whose_answer_never_came_says_the_job_may_have_been_stored(own_redis, read_timeout):  # noqa: F811
    """One job is sent as its one script call, not as a transaction: its error says so, and names the job."""
    server = own_redis()
    read_timeout(1000)
    frozen = FrozenAfterExec(server, marker=b"EVALSHA")
    try:
        engine = VeZadad(backend="redis", db_url=frozen.url)
        frozen.arm()
        with pytest.raises(RuntimeError) as info:
            engine.enqueue("batch.task", b"one", queue="batch")
        assert frozen.stopped.wait(60), "the call never went through the proxy"
        frozen.thaw()
    finally:
        frozen.close()
    text = str(info.value)
    job_id = info.value.job_id
    assert "timed out: no answer within" in text, text
    assert (f"; its call was sent, so the job {job_id} may have been stored: look for it before sending it again"
            in text), text
    # It was, under that id: the server ran the call it had been sent.
    admin = RedisClient(server.url)
    assert wait_for(lambda: stored(admin) == (1, 1, 1), 60), stored(admin)
    admin.close()
    assert VeZadad(backend="redis", db_url=server.url).get_job(job_id).status == "pending"
