"""What a PostgreSQL call that timed out leaves behind stays bounded: against a server that never answers and holds
every cancel request's connection open, 200 calls under a 0.2 s call_timeout leave the process's threads and open
sockets at a small fixed number (at most one cancel request is in flight per server, and each has a bound of its
own), whether the request goes over the engine's own socket or through libpq; and once the server answers again, a
statement cut at its bound is cancelled on it."""

import contextlib
import ctypes
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import native_testing
from conftest import psql
from durability_helpers import through, wait_for

from tarvon._tarvon import VeZadad

CALL_TIMEOUT_S = 0.2
CALLS = 200
CALLERS = 8
POOL = 8


class HoldProxy:
    """The proxy process (pg_hold_proxy.py) and its commands."""

    def __init__(self, upstream_port):
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).with_name("pg_hold_proxy.py")),
                                      str(upstream_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.kill()
        self.proc.wait()


@contextlib.contextmanager
def hold_proxy(pg_url):
    proxy = HoldProxy(urlsplit(pg_url).port)
    try:
        yield proxy
    finally:
        proxy.close()


def threads_and_sockets():
    """This process's threads and open sockets."""
    sockets = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            sockets += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
    return len(os.listdir("/proc/self/task")), sockets


@pytest.fixture(params=["own socket", "through libpq"])
def cancel_path(request):
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_pg_cancel_through_libpq.argtypes = [ctypes.c_int]
    lib.tarvon_testing_set_pg_cancel_through_libpq(int(request.param == "through libpq"))
    try:
        yield request.param
    finally:
        lib.tarvon_testing_set_pg_cancel_through_libpq(0)


def migrated(pg_url, schema):
    """The schema migrated over a direct connection (quicker than through the proxy)."""
    VeZadad(backend="postgres", db_url=pg_url, schema=schema)


def served(call):
    """What `call` answers once it answers within the call_timeout: on a loaded machine an ordinary call may take
    longer than 0.2 s, and that is the bound's doing, not the connection's. Any other failure is raised."""
    deadline = time.monotonic() + 120  # guards against a hang only
    while True:
        try:
            return call()
        except RuntimeError as e:
            if "did not answer within" not in str(e) or time.monotonic() > deadline:
                raise


def test_calls_timing_out_on_a_server_that_holds_its_cancels_leave_threads_and_sockets_flat(
        cancel_path, pg_url, schema):
    migrated(pg_url, schema)
    with hold_proxy(pg_url) as proxy:
        engine = VeZadad(backend="postgres", db_url=through(pg_url, proxy.port), schema=schema, pool_size=POOL,
                         call_timeout=CALL_TIMEOUT_S)
        served(lambda: engine.list_jobs(limit=1))
        base_threads, base_sockets = threads_and_sockets()
        assert proxy.ask("hold") == "ok"
        seen = []
        errors = []
        done = threading.Event()

        def sample():
            while not done.wait(0.01):
                seen.append(threads_and_sockets())

        def call(n):
            for _ in range(n):
                try:
                    engine.list_jobs(limit=1)
                    errors.append("answered")
                except RuntimeError as e:
                    errors.append(str(e))

        sampler = threading.Thread(target=sample)
        sampler.start()
        callers = [threading.Thread(target=call, args=(CALLS // CALLERS,)) for _ in range(CALLERS)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        done.set()
        sampler.join()
        seen.append(threads_and_sockets())
        assert len(errors) == CALLS
        server = f"127.0.0.1:{proxy.port}"
        timed_out = f"the PostgreSQL server {server} did not answer within {int(CALL_TIMEOUT_S * 1000)} ms"
        assert all(timed_out in e for e in errors), {e for e in errors if timed_out not in e}
        # The callers and the sampler, the pool's connections, and one cancel in flight (with its thread where
        # libpq sends it); a thread or socket per call would pass this a hundredfold.
        most_threads = max(t for t, _ in seen)
        most_sockets = max(s for _, s in seen)
        assert most_threads <= base_threads + CALLERS + 1 + 2, (base_threads, most_threads)
        assert most_sockets <= base_sockets + POOL + 2, (base_sockets, most_sockets)
        # The cancels kept going out while earlier ones were held: none wedged the server's slot.
        sent = int(proxy.ask("cancels"))
        assert sent >= 10 if cancel_path == "own socket" else sent >= 1, sent


def test_a_statement_cut_at_its_bound_is_cancelled_on_a_server_that_answers(cancel_path, pg_url, schema):
    migrated(pg_url, schema)
    with hold_proxy(pg_url) as proxy:
        engine = VeZadad(backend="postgres", db_url=through(pg_url, proxy.port), schema=schema, pool_size=1,
                         call_timeout=CALL_TIMEOUT_S)
        # The lock's row, written by a queue without the short bound (a repeated take is not the same call); the
        # queue's own connection opened before the row is held.
        assert VeZadad(backend="postgres", db_url=pg_url, schema=schema).acquire_lock("held", "first", 60_000)
        served(lambda: engine.list_jobs(limit=1))
        # Another session holds the lock's row: the next taker's statement waits on it in the server.
        holder = subprocess.Popen(["psql", pg_url, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write(f'BEGIN; SELECT 1 FROM "{schema}".distributed_locks WHERE lock_name = \'held\' '
                               "FOR UPDATE;\nSELECT 'holder ' || pg_backend_pid();\n")
            holder.stdin.flush()
            line = ""
            while not line.startswith("holder "):
                line = holder.stdout.readline()
                assert line, "the holder ended"
            holder_pid = int(line.split()[1])
            waiting = f"SELECT count(*) FROM pg_stat_activity WHERE {holder_pid} = ANY(pg_blocking_pids(pid))"
            with pytest.raises(RuntimeError, match="did not answer within 200 ms"):
                engine.acquire_lock("held", "second", 60_000)
            # The cancel reached the server through the proxy: the waiting statement ended though the row is
            # still held (a statement left running would wait as long as the holder).
            assert wait_for(lambda: psql(pg_url, waiting) == "0", 10), psql(pg_url, waiting)
            assert int(proxy.ask("cancels")) >= 1
        finally:
            holder.stdin.close()
            holder.kill()
            holder.wait()
        assert served(lambda: engine.list_jobs(limit=1)) is not None
