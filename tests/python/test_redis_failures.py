"""What a Redis failure says, against real sockets: every kind names the server by host:port (or its socket path) and
never the URL's user or password: a refused port, a wrong password and NOAUTH on a redis-server of the test's own
started with requirepass, a TCP server that is no Redis server (answering garbage, closing, or never answering past a
shortened read timeout), and the worker's WARNING when the store it polls stops answering. A host or socket path too
long for a message is cut short as every message cuts a long value."""

import ctypes
import logging
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

import native_testing
import tarvon._tarvon as native
from durability_helpers import claimed_port, free_port, own_redis, wait_for  # noqa: F401 (a fixture)
from redis_fixtures import RedisClient
from tarvon import Queue
from tarvon._tarvon import VeZadad
from worker_jobs import WorkerThread

PASSWORD = "s3cret-pw"
SECRETS = ("hunter2", "alice", PASSWORD)


def redis_server_of_own(options, ping_answer):
    """A redis-server of the test's own on a free loopback port, started with `options`, for a `with` block that
    gets its port once PING is answered with a reply starting with `ping_answer`."""
    if shutil.which("redis-server") is None:
        pytest.fail("redis-server is not installed")
    root = tempfile.mkdtemp(prefix="tarvon-own-redis-")
    port, claim = claimed_port()
    proc = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--dir", root,
                             "--save", "", "--appendonly", "no", *options],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def answers():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(64).startswith(ping_answer)
        except OSError:
            return False

    try:
        assert wait_for(answers, 30, step=0.05), "the test's own redis-server did not start"
        yield port
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
        claim.close()


@pytest.fixture
def locked_redis():
    """A redis-server of the test's own that asks for PASSWORD: its port."""
    yield from redis_server_of_own(["--requirepass", PASSWORD], b"-NOAUTH")


@pytest.fixture
def redis_without_auth():
    """A redis-server of the test's own whose AUTH is renamed away: it answers AUTH as an unknown command, quoting
    the command's arguments (the user and the password) in its reply. Its port."""
    yield from redis_server_of_own(["--rename-command", "AUTH", ""], b"+PONG")


def command_words(data):
    """The words of the commands in `data`, as a client sends them (arrays of bulk strings): one list per command."""
    commands, lines = [], data.split(b"\r\n")
    i = 0
    while i < len(lines) and lines[i].startswith(b"*"):
        n = int(lines[i][1:])
        commands.append([lines[i + 2 + 2 * k].decode() for k in range(n)])
        i += 1 + 2 * n
    return commands


def echoed(how, words):
    """The reply of an echoing peer to one command: every word of it sent back, in an error reply, as a status, as
    an error reply whose first word is the command's last argument, or +OK to everything ("ok")."""
    if how == "ok":
        return b"+OK\r\n"
    quoted = " ".join(f"'{w}'" for w in words[1:])
    if how == "echo-error":
        return f"-ERR unknown command '{words[0]}', with args beginning with: {quoted}\r\n".encode()
    if how == "echo-status":
        return f"+{words[0]} {quoted}\r\n".encode()
    return f"-{words[-1]} {quoted}\r\n".encode()  # "echo-code": the password in place of the reply's code


class NotRedis:
    """A TCP server on a free loopback port that is no Redis server, for a `with` block. Each connection it accepts
    reads what the client sends, then, by `how`: "garbage" answers an HTTP error, "close" closes the connection,
    "silent" never answers (the socket stays open until the block ends); "ok", "echo-error", "echo-status" and
    "echo-code" answer each command as `echoed` says."""

    def __init__(self, how):
        self.how = how
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.held.append(conn)
            if self.how == "silent":
                continue
            if self.how in ("ok", "echo-error", "echo-status", "echo-code"):
                threading.Thread(target=self._echo, args=(conn,), daemon=True).start()
                continue
            try:
                conn.recv(65536)
                if self.how == "garbage":
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                else:
                    conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _echo(self, conn):
        try:
            while data := conn.recv(65536):
                conn.sendall(b"".join(echoed(self.how, words) for words in command_words(data)))
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.close()
        for c in self.held:
            c.close()


@pytest.fixture
def testing_lib():
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_redis_io_timeout_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
    try:
        yield lib
    finally:
        lib.tarvon_testing_set_redis_io_timeout_ms(30000)
        lib.tarvon_testing_set_outage_max_pause_ms(5000)


def opening_fails(url):
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="redis", db_url=url)
    text = str(info.value)
    for secret in SECRETS:
        assert secret not in text, text
    return text


# (how the URL reaches the server, what the message starts with). "{port}" is the locked server's.
LOCKED_CASES = [
    # AUTH with a password the server does not take, with and without a user.
    ("redis://:hunter2@127.0.0.1:{port}/0",
     "config error: Redis connection error: WRONGPASS the server refused AUTH: wrong user name or password, or a "
     "disabled user"),
    ("redis://alice:hunter2@127.0.0.1:{port}/0",
     "config error: Redis connection error: WRONGPASS the server refused AUTH: wrong user name or password, or a "
     "disabled user"),
    # No password: the first command is refused, PING on database 0, SELECT on another.
    ("redis://127.0.0.1:{port}/0", "config error: Redis ping failed: NOAUTH Authentication required."),
    ("redis://127.0.0.1:{port}/3",
     "config error: Redis connection error: NOAUTH Authentication required. (SELECT 3, the URL's db)"),
]


@pytest.mark.parametrize("url, start", LOCKED_CASES,
                         ids=["wrong-password", "wrong-user-and-password", "noauth-ping", "noauth-select"])
def test_a_server_that_refuses_the_login_is_named(locked_redis, url, start):
    text = opening_fails(url.format(port=locked_redis))
    assert text == f"{start} (at 127.0.0.1:{locked_redis})"


def no_secret_anywhere(error, records):
    """Asserts that no user name or password of SECRETS is in the exception (its text, its repr, what it was raised
    from) or in any log record."""
    shown = [str(error), repr(error), repr(error.__cause__), repr(error.__context__)]
    shown += [r.getMessage() for r in records]
    for text in shown:
        for secret in SECRETS:
            assert secret not in text, text


def test_a_server_that_echoes_the_login_in_its_refusal_shows_no_credential(redis_without_auth, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(RuntimeError) as info:
        Queue(backend="redis", db_url=f"redis://alice:hunter2@127.0.0.1:{redis_without_auth}/0")
    no_secret_anywhere(info.value, caplog.records)
    assert str(info.value) == ("config error: Redis connection error: ERR the server refused AUTH: unknown command "
                               f"(at 127.0.0.1:{redis_without_auth})")


# What a peer that echoes the login makes the opening say, after "config error: Redis connection error: ".
ECHO_CASES = [
    ("echo-error", "ERR the server refused AUTH: unknown command"),
    ("echo-status", "unexpected reply: expected OK, got status"),
    ("echo-code", "the server refused AUTH with an error reply (not shown: it may repeat the credentials)"),
]


@pytest.mark.parametrize("how, named", ECHO_CASES, ids=[c[0] for c in ECHO_CASES])
@pytest.mark.parametrize("login", ["alice:hunter2", ":hunter2"])
def test_a_peer_that_echoes_the_login_shows_no_credential(how, named, login, caplog):
    caplog.set_level(logging.DEBUG)
    with NotRedis(how) as server, pytest.raises(RuntimeError) as info:
        Queue(backend="redis", db_url=f"redis://{login}@127.0.0.1:{server.port}/0")
    no_secret_anywhere(info.value, caplog.records)
    assert str(info.value) == f"config error: Redis connection error: {named} (at 127.0.0.1:{server.port})"


def test_a_peer_that_answers_ok_to_everything_is_named():
    with NotRedis("ok") as server:
        text = opening_fails(f"redis://alice:hunter2@127.0.0.1:{server.port}/0")
    assert text == ("config error: Redis version check failed: INFO server names no redis_version "
                    f"(at 127.0.0.1:{server.port})")


def test_the_right_password_opens_the_store(locked_redis):
    q = VeZadad(backend="redis", db_url=f"redis://:{PASSWORD}@127.0.0.1:{locked_redis}/0")
    assert q.get_job(q.enqueue("t", b"p").id) is not None


@pytest.mark.parametrize("how, start", [
    ("garbage", "config error: Redis ping failed: protocol error: Protocol error, got \"H\" as reply type byte"),
    ("close", "redis error: Redis ping failed: connection closed by the server"),
    ("silent", "redis error: Redis ping failed: timed out: no answer within 300 ms"),
])
def test_a_peer_that_is_no_redis_server_is_named(testing_lib, how, start):
    testing_lib.tarvon_testing_set_redis_io_timeout_ms(300)
    with NotRedis(how) as server:
        text = opening_fails(f"redis://127.0.0.1:{server.port}/0")
    assert text.startswith(start), text
    assert text.endswith(f"(at 127.0.0.1:{server.port})"), text


def test_a_peer_that_is_no_redis_server_is_named_when_it_answers_the_login():
    with NotRedis("garbage") as server:
        text = opening_fails(f"redis://alice:hunter2@127.0.0.1:{server.port}/2")
    assert text.startswith("config error: Redis connection error: protocol error: "), text
    assert text.endswith(f"(at 127.0.0.1:{server.port})"), text


def test_a_refused_port_is_named_with_the_connection_errors_prefix():
    port = free_port()
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="redis", db_url=f"redis://alice:hunter2@127.0.0.1:{port}/0")
    no_secret_anywhere(info.value, [])
    assert str(info.value) == ("config error: Redis connection error: I/O error: Connection refused "
                               f"(connecting to 127.0.0.1:{port})")


@pytest.mark.parametrize("url, where", [
    pytest.param("redis://" + "h" * 100_000 + ":6379/0", "'" + "h" * 64 + "'... (100005 bytes)", id="host"),
    pytest.param("unix:///" + "s" * 100_000, "unix socket '/" + "s" * 63 + "'... (100001 bytes)", id="socket-path"),
])
def test_a_long_host_or_socket_path_is_cut_short(url, where):
    text = opening_fails(url)
    assert text.startswith("config error: Redis connection error: "), text[:200]
    assert text.endswith(f"(connecting to {where})"), text[:200]
    assert len(text) < 400


def test_the_workers_outage_warning_names_the_server(own_redis, testing_lib, tmp_path, caplog):  # noqa: F811
    server = own_redis()
    # A stopped server is found out after 500 ms, and found again within 300 ms of its return.
    testing_lib.tarvon_testing_set_redis_io_timeout_ms(500)
    testing_lib.tarvon_testing_set_outage_max_pause_ms(300)
    native._init_native_logging()
    caplog.set_level(logging.WARNING, logger="tarvon_core")
    q = Queue(backend="redis", db_url=server.url, workers=1)

    @q.task(name="mark")
    def mark(i):
        return i

    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    stopped = False
    try:
        first = mark.delay(1)
        assert wait_for(lambda: q.engine.get_job(first.id).status == "complete", 30)
        server.proc.send_signal(signal.SIGSTOP)
        stopped = True

        def warned():
            return [r.getMessage() for r in caplog.records
                    if r.levelno == logging.WARNING and "the store is unavailable" in r.getMessage()]

        assert wait_for(warned, 60), [r.getMessage() for r in caplog.records]
        message = warned()[0]
        assert message.startswith("[tarvon] the store is unavailable; retrying with backoff while the worker runs: ")
        assert f"(at 127.0.0.1:{server.port})" in message or f"(connecting to 127.0.0.1:{server.port})" in message, \
            message
    finally:
        if stopped:
            server.proc.send_signal(signal.SIGCONT)
        run.stop(q.engine)
    client = RedisClient(server.url)
    try:
        assert client.command("PING") == "PONG"
    finally:
        client.close()
