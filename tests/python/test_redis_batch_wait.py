"""A large batch on Redis is waited for by the work it sent: its transaction's reply comes only once the server has run
the whole of it, so a batch the server is still storing never fails for the connection's read timeout, while a server
that stops answering is still told within the batch's own bound, with the text that says the batch may have been
stored. Each test runs a redis-server of its own and shortens the read timeout (a process-wide knob, put back)."""

import ctypes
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
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_redis_io_timeout_ms.argtypes = [ctypes.c_int64]
    try:
        yield lib.tarvon_testing_set_redis_io_timeout_ms
    finally:
        lib.tarvon_testing_set_redis_io_timeout_ms(30000)


class Pinger:
    """Another client sending PING after PING in a thread of its own: `stop()` gives its longest wait in seconds, how
    long the server kept it waiting (a transaction holds the server for its whole EXEC)."""

    def __init__(self, url):
        self.client = RedisClient(url)
        self.longest = 0.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            began = time.monotonic()
            self.client.command("PING")
            self.longest = max(self.longest, time.monotonic() - began)
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.thread.join(60)
        self.client.close()
        return self.longest


def batch(engine, jobs):
    return engine.enqueue_batch(["batch.task"] * jobs, [b"%d" % i for i in range(jobs)], queues=["batch"] * jobs)


def stored(admin):
    """(jobs in the store, in the batch queue's index, pending)."""
    return (int(admin.command("ZCARD", "tarvon:jobs:all")), int(admin.command("SCARD", "tarvon:jobs:by_queue:batch")),
            int(admin.command("SCARD", "tarvon:jobs:status:0")))


def test_a_batch_whose_transaction_runs_past_the_read_timeout_returns_every_job_stored_once(own_redis,  # noqa: F811
                                                                                            read_timeout):
    server = own_redis()
    read_timeout(500)
    engine = VeZadad(backend="redis", db_url=server.url)
    jobs = 100_000
    pinger = Pinger(server.url)
    out = batch(engine, jobs)
    held = pinger.stop()
    # The premise: the server ran the transaction longer than the read timeout (another client waited that long).
    assert held > 0.5, held
    assert len({j.id for j in out}) == jobs
    admin = RedisClient(server.url)
    assert stored(admin) == (jobs, jobs, jobs)
    admin.close()


def test_a_server_frozen_after_the_batch_was_sent_is_told_within_the_batchs_bound(own_redis, read_timeout):  # noqa: F811
    server = own_redis()
    read_timeout(1000)
    jobs = 4_000
    proxy = CuttableProxy(server.port)
    frozen_at = []

    def freeze_the_server():
        # The transaction went on whole (EXEC with it); no answer passes from there on, and the server stops.
        if wait_for(lambda: not proxy.flowing.is_set(), 120, step=0.001):
            server.proc.send_signal(signal.SIGSTOP)
            frozen_at.append(time.monotonic())

    try:
        engine = VeZadad(backend="redis", db_url=f"redis://127.0.0.1:{proxy.port}/0")
        proxy.freeze(after=EXEC)
        stopper = threading.Thread(target=freeze_the_server, daemon=True)
        stopper.start()
        with pytest.raises(RuntimeError) as info:
            batch(engine, jobs)
        raised_at = time.monotonic()
        stopper.join(60)
        assert frozen_at, "the batch's EXEC never went through the proxy"
    finally:
        server.proc.send_signal(signal.SIGCONT)
        proxy.close()
    text = str(info.value)
    assert "timed out: no answer within" in text, text
    assert "the batch may have been stored" in text, text
    # Its bound is the read timeout and an allowance for the batch's work, and the call kept to it.
    bound_ms = int(re.search(r"no answer within (\d+) ms", text).group(1))
    assert 1000 < bound_ms < 1000 + jobs * 5, bound_ms
    assert raised_at - frozen_at[0] < bound_ms / 1000 + 10
    # Thawed, the server ran the transaction whole or dropped it whole.
    admin = RedisClient(server.url)
    assert wait_for(lambda: stored(admin) in ((0, 0, 0), (jobs, jobs, jobs)), 30), stored(admin)
    admin.close()
