"""Fixtures of the tests that run against the Redis server scripts/test-services.sh starts (TARVON_TEST_REDIS_URL):
a logical database of the test's own, claimed in database 0 under "tarvon-test:db:<n>" (the keys the C++ tests claim
through too), flushed with FLUSHDB when the test ends (never FLUSHALL), and a small client for looking at keys
directly. Without a server the tests skip, except under TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import os
import random
import socket
import urllib.parse

import pytest

REDIS_URL = os.environ.get("TARVON_TEST_REDIS_URL", "")

# A claim outlives any one test; a killed test's lapses after this.
CLAIM_SECONDS = 900


class RedisClient:
    """Just enough of the wire protocol to set up and read keys: one blocking socket, one command at a time."""

    def __init__(self, url, db=0, timeout=30):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port or 6379), timeout=timeout)
        self.buf = b""
        if db:
            self.command("SELECT", str(db))

    def close(self):
        self.sock.close()

    def command(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(a), a))
        self.sock.sendall(b"".join(out))
        return self._reply()

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("redis closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise RuntimeError(f"unexpected reply {line!r}")


@pytest.fixture
def redis_url():
    if not REDIS_URL:
        if os.environ.get("TARVON_TEST_STRICT") == "1" or os.environ.get("CI") == "true":
            pytest.fail("TARVON_TEST_REDIS_URL is not set")
        pytest.skip("TARVON_TEST_REDIS_URL is not set; start servers with eval \"$(scripts/test-services.sh start)\"")
    return REDIS_URL


@pytest.fixture
def redis_db(redis_url):
    """(url of a database of the test's own, a client on it)."""
    admin = RedisClient(redis_url)
    try:
        count = int(admin.command("CONFIG", "GET", "databases")[1])
        start = random.randrange(1, count)
        for i in range(count - 1):
            db = 1 + (start - 1 + i) % (count - 1)
            if admin.command("SET", f"tarvon-test:db:{db}", str(os.getpid()), "NX", "EX", str(CLAIM_SECONDS)):
                break
        else:
            pytest.fail("every logical database of the Redis test server is claimed")
        client = RedisClient(redis_url, db)
        client.command("FLUSHDB")
        parts = urllib.parse.urlsplit(redis_url)
        try:
            yield urllib.parse.urlunsplit((parts.scheme, parts.netloc, f"/{db}", "", "")), client
        finally:
            client.command("FLUSHDB")
            client.close()
            admin.command("DEL", f"tarvon-test:db:{db}")
    finally:
        admin.close()
