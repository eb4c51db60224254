"""Helpers of the durability tests: worker processes of their own, a small tmpfs that can be filled, a PostgreSQL
server and a Redis server of a test's own that can be stopped and started again, a TCP proxy whose connections a
test can cut, and reads of a SQLite store's rows."""

import contextlib
import fcntl
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import urllib.parse

import pytest

# The start of every worker script: the store path (or URL) is argv[1]; `ready()` tells the test the worker is
# about to run (and its process id); `testing()` is the test module as a ctypes library, for the knobs of production time constants.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, logging, os, signal, sqlite3, sys, threading, time
    import tarvon
    from tarvon import Queue

    ARG = sys.argv[1]

    def ready():
        print("ready", os.getpid(), flush=True)

    def testing():
        import tarvon._tarvon_testing as t
        return ctypes.CDLL(t.__file__)

    class Lines(logging.Handler):
        # Keeps the native log lines; an event per needle seen.
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.lines = []
        def emit(self, record):
            self.lines.append(record.levelname + " " + record.getMessage())

    LINES = Lines()
    logging.getLogger().addHandler(LINES)
    logging.getLogger().setLevel(logging.INFO)
    """
)


def start_worker(tmp_path, body, arg, name="worker.py", prefix=()):
    """Starts `PRELUDE + body` as a process of its own with `arg` as argv[1] (under the command `prefix`, such as
    strace); waits for its "ready" line."""
    script = tmp_path / name
    script.write_text(PRELUDE + textwrap.dedent(body))
    proc = subprocess.Popen([*prefix, sys.executable, str(script), str(arg)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("ready "):
        out, err = proc.communicate(timeout=30)
        raise AssertionError(f"the worker did not start: {line}{out}\n{err}")
    # The script's own process (not that of a command it runs under), for signals.
    proc.script_pid = int(line.split()[1])
    return proc


def spawn_with_job_ids(argv, name):
    """Starts the command `argv` and waits for its line "ready <pid> <JSON list of job ids>"; the process, its job
    ids kept as `job_ids` and that pid (its own, in its pid namespace) as `ready_pid`."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split(maxsplit=2)
    if len(line) != 3 or line[0] != "ready":
        _, err = proc.communicate(timeout=30)
        raise AssertionError(f"worker {name} did not start: {line}\n{err}")
    proc.job_ids = json.loads(line[2])
    proc.ready_pid = int(line[1])
    return proc


def one(db, sql, *args):
    c = sqlite3.connect(db, timeout=60)
    try:
        return c.execute(sql, args).fetchone()[0]
    finally:
        c.close()


def completed(db):
    """Jobs that ended complete, in the live table or in the archive."""
    return (one(db, "SELECT COUNT(*) FROM jobs WHERE status = 2")
            + one(db, "SELECT COUNT(*) FROM archived_jobs WHERE status = 2"))


def stop_process(proc):
    """SIGTERM (a drain) and a wait for the end; SIGKILL after 30 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def all_threads_stopped(pid):
    """Every thread of the process is in the stopped state: a SIGSTOP is sent at once but takes each thread as the
    kernel next schedules it, which on a loaded machine can be after the sender's next steps."""
    states = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
    return bool(states) and all(state in ("T", "t") for state in states)


def freeze(pids, timeout=60):
    """SIGSTOPs each process of `pids` and waits until every thread of each is stopped: a SIGSTOP takes each thread
    as the kernel next schedules it, so on a loaded machine a server signalled a moment ago may still answer."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGSTOP)
        except ProcessLookupError:
            pass
    for pid in pids:
        assert wait_for(lambda: not os.path.exists(f"/proc/{pid}") or all_threads_stopped(pid), timeout, step=0.01), \
            f"process {pid} did not stop"


def sqlite_write_locked(db_path):
    """Whether another connection holds the SQLite store's write lock now (a write transaction or a checkpoint that
    keeps writers out)."""
    c = sqlite3.connect(db_path, timeout=0, isolation_level=None)
    try:
        c.execute("BEGIN IMMEDIATE")
        c.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError as e:
        if "locked" in str(e) or "busy" in str(e):
            return True
        raise
    finally:
        c.close()


def stall_holding_no_lock(pid, store, timeout=60):
    """Stops process `pid` (SIGSTOP, every thread) at a moment it holds no write lock of `store` (a fixture store
    with `kind` and `options`). A process stopped inside a SQLite write transaction keeps every other process from
    writing until it resumes (that is SQLite's): such a stop is undone and made again a moment later. The servers'
    stores take a stopped client's locks as they are; their tests stall where the client holds none."""
    end = time.monotonic() + timeout
    while True:
        os.kill(pid, signal.SIGSTOP)
        assert wait_for(lambda: all_threads_stopped(pid), timeout, step=0.01), f"process {pid} did not stop"
        if store.kind != "sqlite" or not sqlite_write_locked(store.options["db_path"]):
            return
        os.kill(pid, signal.SIGCONT)
        assert time.monotonic() < end, f"process {pid} held the SQLite write lock at every stop for {timeout} s"
        time.sleep(0.005)


# ---- a small disk ---------------------------------------------------------------------------------------------------


@contextlib.contextmanager
def small_disk(where, size="32m"):
    """A tmpfs of `size` mounted at `where` for the block; skips the test where this process cannot mount one."""
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)], capture_output=True,
                          text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN): {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], capture_output=True)


def fill_disk(path, chunk=64 * 1024):
    """Writes `path` until the disk is full; the bytes written."""
    written = 0
    block = b"\0" * chunk
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            try:
                n = os.write(fd, block if chunk else b"\0")
            except OSError:
                if chunk > 512:
                    chunk //= 2
                    block = b"\0" * chunk
                    continue
                return written
            written += n
    finally:
        os.close(fd)


# ---- a PostgreSQL server of the test's own --------------------------------------------------------------------------


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


PORT_CLAIMS = pathlib.Path(tempfile.gettempdir()) / "tarvon-test-ports"


def claimed_port():
    """A loopback port for a server the test stops and starts again, and the open file that claims it (close it when
    the server is gone). The port lies below the kernel's ephemeral range, so that no outgoing connection of another
    test is given it while the server is down or still starting (which a port from bind(0) may be, and the server
    then cannot start); the lock on its claim file keeps the test processes running beside this one off it."""
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    first = max(10000, low - 12000)
    if first >= low:
        first, low = low, 65536
    PORT_CLAIMS.mkdir(exist_ok=True)
    with contextlib.suppress(PermissionError):
        os.chmod(PORT_CLAIMS, 0o1777)
    for _ in range(1000):
        port = random.randrange(first, low)
        try:
            claim = open(PORT_CLAIMS / f"{port}.lock", "a")
        except PermissionError:
            continue
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            claim.close()
            continue
        return port, claim
    raise AssertionError("no free loopback port to claim")


def pg_bin():
    found = sorted(p for p in os.listdir("/usr/lib/postgresql") if os.path.isdir(f"/usr/lib/postgresql/{p}/bin"))
    return f"/usr/lib/postgresql/{found[-1]}/bin"


class OwnPostgres:
    """A throw-away PostgreSQL cluster on a free loopback port (trusting loopback, no durability), so that a test may
    stop and start it under a worker without touching the server other tests share."""

    def __init__(self):
        # Under /tmp itself: the server runs as "postgres" when the tests run as root, and pytest's own temporary
        # folders are closed to other users.
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarvon-own-pg-"))
        os.chmod(self.root, 0o755)
        self.data = self.root / "data"
        self.port, self.claim = claimed_port()
        self.url = f"postgresql://tarvon@127.0.0.1:{self.port}/postgres"
        self.user = None
        if os.geteuid() == 0:
            self.user = "postgres"
            shutil.chown(self.root, self.user)
        root = self.root
        self.run("initdb", "-D", str(self.data), "-U", "tarvon", "--auth=trust", "-E", "UTF8", "--locale=C")
        with open(self.data / "postgresql.conf", "a") as conf:
            conf.write(f"listen_addresses = '127.0.0.1'\nport = {self.port}\nunix_socket_directories = '{root}'\n"
                       "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 100\n")
        (self.data / "pg_hba.conf").write_text("local all all trust\nhost all all 127.0.0.1/32 trust\n")
        self.start()

    def run(self, tool, *args):
        cmd = [f"{pg_bin()}/{tool}", *args]
        if self.user:
            cmd = ["runuser", "-u", self.user, "--", *cmd]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"{tool} failed: {done.stdout}\n{done.stderr}")

    def start(self):
        try:
            self.run("pg_ctl", "-D", str(self.data), "-l", str(self.root / "server.log"), "-w", "-t", "60", "start")
        except AssertionError as e:
            log = self.root / "server.log"
            raise AssertionError(f"{e}\nthe server's log:\n{log.read_text()[-4000:] if log.exists() else ''}") from None

    def stop(self, mode="immediate"):
        self.run("pg_ctl", "-D", str(self.data), "-m", mode, "-w", "-t", "60", "stop")

    def close(self):
        with contextlib.suppress(Exception):
            self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)
        self.claim.close()


@pytest.fixture
def own_postgres():
    if not os.path.isdir("/usr/lib/postgresql"):
        if os.environ.get("TARVON_TEST_STRICT") == "1":
            pytest.fail("the PostgreSQL server binaries are not installed")
        pytest.skip("the PostgreSQL server binaries are not installed")
    server = OwnPostgres()
    try:
        yield server
    finally:
        server.close()


# ---- a Redis server of the test's own -------------------------------------------------------------------------------


class OwnRedis:
    """A Redis server on a free loopback port that keeps its data in an append-only file, so that a test may kill
    it and start it again (the data back) under a worker without touching the server other tests share.
    `fsync` is its appendfsync setting: "always" keeps every write it answered across a SIGKILL."""

    def __init__(self, fsync="everysec"):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tarvon-own-redis-"))
        self.port, self.claim = claimed_port()
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.fsync = fsync
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir", str(self.root),
             "--appendonly", "yes", "--appendfsync", self.fsync, "--save", "", "--protected-mode", "yes"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(self.answers, 30, step=0.05):
            raise AssertionError("the test's own redis-server did not start")

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(64).startswith(b"+PONG")
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=60)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        self.claim.close()


@pytest.fixture
def own_redis():
    if shutil.which("redis-server") is None:
        if os.environ.get("TARVON_TEST_STRICT") == "1":
            pytest.fail("redis-server is not installed")
        pytest.skip("redis-server is not installed")
    servers = []

    def make(fsync="everysec"):
        servers.append(OwnRedis(fsync))
        return servers[-1]

    try:
        yield make
    finally:
        for s in servers:
            s.close()


# ---- a connection to a store that the test can cut ------------------------------------------------------------------


class CuttableProxy:
    """A TCP proxy on a free loopback port in front of `port` on loopback, for the connections of one worker: `cut()`
    resets every connection through it and refuses new ones (each is accepted and reset at once) until `restore()`,
    as a worker cut off from its store sees it while the store itself and every other client go on; `late_answers()`
    holds the replies back for a while instead; `freeze()` holds every byte both ways (new connections are taken and
    held too) until `thaw()`, as a server that accepts and never answers."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = set()
        self.is_cut = False
        self.closed = False
        # Replies wait until this monotonic instant (late_answers).
        self.replies_held_until = 0.0
        self.late_marker = None
        self.late_for = 0.0
        # Set while bytes flow; cleared by a freeze. `freeze_marker`: the request that starts the freeze.
        self.flowing = threading.Event()
        self.flowing.set()
        self.freeze_marker = None
        self.upstream_ports = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    @staticmethod
    def _reset(sock):
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # A close alone leaves the socket open while another thread's recv waits on it (the peer would see
            # nothing); shutting its reading down ends that recv, and the reset goes out once it has.
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RD)
            sock.close()
        except OSError:
            pass

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.is_cut or self.closed:
                    self._reset(client)
                    continue
                try:
                    upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
                    upstream.settimeout(None)
                except OSError:
                    self._reset(client)
                    continue
                self.open.update((client, upstream))
                self.upstream_ports.append(upstream.getsockname()[1])
            for src, dst, replies in ((client, upstream, False), (upstream, client, True)):
                threading.Thread(target=self._pump, args=(src, dst, replies), daemon=True).start()

    def _pump(self, src, dst, replies):
        try:
            while data := src.recv(65536):
                self.flowing.wait()
                if not replies and self.freeze_marker is not None and self.freeze_marker in data:
                    # Frozen before the request goes on, so that no answer to it passes.
                    self.freeze_marker = None
                    self.flowing.clear()
                    dst.sendall(data)
                    continue
                if not replies and self.late_marker is not None and self.late_marker in data:
                    self.late_marker = None
                    self.replies_held_until = time.monotonic() + self.late_for
                if replies:
                    time.sleep(max(0.0, self.replies_held_until - time.monotonic()))
                dst.sendall(data)
        except OSError:
            pass
        with self.lock:
            for sock in (src, dst):
                if sock in self.open:
                    self.open.discard(sock)
                    self._reset(sock)

    def cut(self):
        with self.lock:
            self.is_cut = True
            for sock in self.open:
                self._reset(sock)
            self.open.clear()

    def late_answers(self, marker, seconds):
        """From the first request holding `marker` on, every reply is held back `seconds` after it: a store whose
        answers come late, the request (a write) done all the same."""
        self.late_for = seconds
        self.late_marker = marker

    def freeze(self, after=None):
        """Holds every byte both ways from now on, or (`after`: bytes) from the first request holding them on, that
        request itself passed to the server: its work done, its answer never seen."""
        if after is None:
            self.flowing.clear()
        else:
            self.freeze_marker = after

    def thaw(self):
        self.freeze_marker = None
        self.flowing.set()

    def restore(self):
        with self.lock:
            self.is_cut = False

    def close(self):
        self.closed = True
        self.thaw()
        self.cut()
        self.listener.close()


# A worker process over the store its argument names (and under its "worker_id", when given) that prints each log
# record at INFO and above as a line "LOG LEVEL message" and serves the task "ping".
PINGING_WORKER = """
    class Said(logging.Handler):
        def emit(self, record):
            print("LOG " + record.levelname + " " + record.getMessage().replace("\\n", " | "), flush=True)

    logging.getLogger().addHandler(Said(logging.INFO))
    store = json.loads(ARG)
    worker_id = store.pop("worker_id", None)
    q = Queue(**store)

    @q.task(name="ping")
    def ping(i):
        return i

    ready()
    q.run_worker(worker_id=worker_id, drain_timeout_secs=5)
"""


@contextlib.contextmanager
def pinging_worker_behind(proxy, tmp_path, store):
    """(the process, its output lines as they come) of a PINGING_WORKER over `store`, whose server sits behind
    `proxy`; at the end the proxy thaws and the worker gets SIGTERM and is waited for."""
    worker = start_worker(tmp_path, PINGING_WORKER, json.dumps(store))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(worker.stdout.readline, "")), daemon=True)
    reader.start()
    try:
        yield worker, lines
    finally:
        proxy.thaw()
        worker.send_signal(signal.SIGTERM)
        worker.wait(timeout=60)
        reader.join(timeout=10)


def through(url, port):
    """`url` with its port replaced by `port` (a proxy's)."""
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(netloc=re.sub(r":\d+$", f":{port}", parts.netloc)))


@contextlib.contextmanager
def cuttable_proxy(port):
    proxy = CuttableProxy(port)
    try:
        yield proxy
    finally:
        proxy.close()


def process_stats():
    """(pid, the fields of /proc/PID/stat after the command: state, parent, process group, ...) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                yield int(entry), f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue


def server_pids(kind, server):
    """The server's processes: the Redis server, or the PostgreSQL postmaster and every process it started."""
    if kind == "redis":
        return [server.proc.pid]
    postmaster = int((server.data / "postmaster.pid").read_text().split()[0])
    return [postmaster, *(pid for pid, fields in process_stats() if int(fields[1]) == postmaster)]


def freeze_server(kind, server):
    """Stops the server's processes (`freeze`) and returns them: the PostgreSQL postmaster first, and the processes
    it started read only once it is stopped, so that none it starts meanwhile (a backend for a new connection) answers
    on through the freeze. On a loaded machine the time between reading them and stopping them is long enough."""
    freeze(server_pids(kind, server)[:1])
    pids = server_pids(kind, server)
    freeze(pids)
    return pids
