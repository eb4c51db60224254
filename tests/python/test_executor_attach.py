"""Executor: a process attached to a scheduler, running the jobs it is sent in prefork children.

The scheduler that accepts attachments is not part of this system: these tests attach to a small scheduler of their
own (`Scheduler` below) that speaks the executor protocol's frames over TCP on loopback.
"""

import fcntl
import json
import logging
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time

import cloudpickle
import pytest

import tarvon._tarvon as native
from tarvon._tarvon import Executor

F_GETPIPE_SZ = 1032  # fcntl: the capacity of a pipe

APP = textwrap.dedent(
    """
    import os, time
    from tarvon import Queue

    q = Queue(db_path=os.environ["EXECUTOR_TEST_DB"])

    @q.task(name="double")
    def double(n, pause=0.0):
        time.sleep(pause)
        return (n * 2, os.getpid())
    """
)


class Scheduler:
    """One attachment's scheduler end: answers the hello, sends jobs, reads the executor's frames."""

    def __init__(self, capabilities=("lease", "steps"), protocol_version=1, refuse=False, tls=None, unix_path=None):
        if unix_path is not None:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            self.listener.listen(1)
            self.port = None
        else:
            self.listener = socket.create_server(("127.0.0.1", 0))
            self.port = self.listener.getsockname()[1]
        self.tls = tls
        self.hello = None
        self.conn = None
        self.reader = None
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._accept, args=(list(capabilities), protocol_version, refuse),
                                       daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _accept(self, capabilities, protocol_version, refuse):
        self.listener.settimeout(30)
        conn, _ = self.listener.accept()
        conn.settimeout(30)
        if self.tls is not None:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):  # a client that refused our certificate
                conn.close()
                return
        self.conn = conn
        self.reader = conn.makefile("rb")
        self.hello = json.loads(self.reader.readline())
        if refuse:
            conn.shutdown(socket.SHUT_RDWR)
        else:
            self._send({"type": "hello_ack", "scheduler_id": "sched-py", "protocol_version": protocol_version,
                        "capabilities": capabilities})
        self.ready.set()

    def _send(self, header, body=b""):
        self.conn.sendall(json.dumps(header, separators=(",", ":")).encode() + b"\n" + body)

    def send_job(self, job_id, task_name, *args, lease=None):
        body = cloudpickle.dumps((tuple(args), {}))
        header = {"type": "job", "id": job_id, "task_name": task_name, "payload_len": len(body), "retry_count": 0,
                  "max_retries": 0, "queue": "default", "timeout_ms": 0, "namespace": None,
                  "disabled_middleware": [], "metadata": None}
        if lease is not None:
            header["lease"] = lease
        self._send(header, body)

    def frame(self):
        """The next frame the executor sent: (header, trailing bytes)."""
        line = self.reader.readline()
        assert line, "the executor closed the connection"
        header = json.loads(line)
        length = header.get("result_len") or header.get("extra_len") or header.get("payload_len") or 0
        return header, self.reader.read(length) if length else b""

    def frame_where(self, predicate, within=30.0):
        """The next frame `predicate` accepts, passing over others (heartbeats among them) for at most `within` s."""
        end = time.monotonic() + within
        while time.monotonic() < end:
            header, body = self.frame()
            if predicate(header):
                return header, body
        raise AssertionError(f"no such frame within {within} s")

    def close(self):
        if self.conn is not None:
            self.reader.close()
            self.conn.close()
        self.listener.close()


def app_file(tmp_path, monkeypatch, name, text):
    """`text` written as the app module `name` in tmp_path; its queue's store is the test's own app.db."""
    path = tmp_path / name
    path.write_text(text)
    monkeypatch.setenv("EXECUTOR_TEST_DB", str(tmp_path / "app.db"))
    return str(path)


@pytest.fixture
def app(tmp_path, monkeypatch):
    return app_file(tmp_path, monkeypatch, "executor_app.py", APP)


@pytest.fixture
def scheduler():
    made = []

    def make(**kwargs):
        s = Scheduler(**kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def test_arguments_are_checked_before_anything_is_dialed(app):
    with pytest.raises(ValueError, match="^slots must be at least 1$"):
        Executor("127.0.0.1:9", app, [], 0)
    with pytest.raises(ValueError, match="^no tasks are registered on this app, so the executor would never be sent "
                                         "any work$"):
        Executor("127.0.0.1:9", app, [], 2)
    with pytest.raises(TypeError, match="tasks"):
        Executor("127.0.0.1:9", app, "double", 1)
    with pytest.raises(OverflowError, match="slots"):
        Executor("127.0.0.1:9", app, ["double"], -1)
    with pytest.raises(TypeError, match="tls_ca"):
        Executor("tls://127.0.0.1:9", app, ["double"], 1, tls_ca=7)


@pytest.mark.parametrize(
    "address, kwargs, message",
    [
        ("  ", {}, "an attach address must not be empty"),
        ("localhost", {}, "'localhost' has no port — an attach address looks like host:port or unix:/run/tarvon.sock"),
        ("127.0.0.1:9", {"tls_ca": "/tmp/ca.pem"},
         "could not reach the scheduler at tcp://127.0.0.1:9: TLS options are set, but 'tcp://127.0.0.1:9' is a "
         "plaintext address — dial tls://127.0.0.1:9 instead"),
        ("tls://127.0.0.1:9", {"tls_cert": "/tmp/c.pem"},
         "could not reach the scheduler at tls://127.0.0.1:9: a client certificate and its key are set together or "
         "not at all"),
    ],
)
def test_address_and_tls_failures_raise_runtime_errors(app, address, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        Executor(address, app, ["double"], 1, **kwargs)
    assert str(e.value) == message


def test_an_unreachable_scheduler(app):
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    with pytest.raises(RuntimeError, match=rf"^could not reach the scheduler at tcp://127\.0\.0\.1:{port}: "):
        Executor(f"127.0.0.1:{port}", app, ["double"], 1)


def test_a_refused_attach_and_a_version_mismatch(app, scheduler):
    refusing = scheduler(refuse=True)
    with pytest.raises(RuntimeError) as e:
        Executor(refusing.address, app, ["double"], 1, token="very-secret-token")
    assert str(e.value) == "the scheduler refused the attach (check the attach token)"
    assert refusing.hello["token"] == "very-secret-token"

    newer = scheduler(protocol_version=2)
    with pytest.raises(RuntimeError) as e:
        Executor(newer.address, app, ["double"], 1, token="very-secret-token")
    assert str(e.value) == (f"could not attach to tcp://{newer.address}: protocol version mismatch: we speak 1, "
                            "peer speaks 2")
    assert "very-secret-token" not in str(e.value)


def test_jobs_sent_to_two_slots_all_come_back(app, scheduler, caplog):
    native._init_native_logging()
    caplog.set_level(logging.INFO)
    s = scheduler()
    ex = Executor(s.address, app, ["double"], 2, token="tok-7f3a")
    try:
        assert s.ready.wait(60)
        assert s.hello == {"type": "hello", "executor_id": ex.executor_id, "sdk": "python", "version": "2.1.0",
                           "tasks": ["double"], "slots": 2, "protocol_version": 1,
                           "capabilities": ["steps", "lease"], "token": "tok-7f3a"}
        assert re.fullmatch(r"python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}",
                            ex.executor_id)
        assert ex.scheduler_id == "sched-py"
        assert ex.peer == f"tcp:{s.address}"
        assert ex.is_running()
        assert ex.wait(0) is False

        # Twice as many jobs as slots (what the executor queues): each child takes a job only when it is free,
        # and none is lost; then another round on the same children.
        results = {}
        for first, last in ((0, 4), (4, 8)):
            for n in range(first, last):
                s.send_job(f"j{n}", "double", n, 0.2, lease=f"L{n}")
            while len(results) < last:
                header, body = s.frame_where(lambda h: h["type"] in ("success", "failure"))
                assert header["type"] == "success", header
                assert header["lease"] == f"L{header['job_id'][1:]}"
                results[header["job_id"]] = cloudpickle.loads(body)
        assert {k: v[0] for k, v in results.items()} == {f"j{n}": 2 * n for n in range(8)}
        assert len({pid for _, pid in results.values()}) == 2

        ex.stop()
        assert s.frame_where(lambda h: h["type"] == "heartbeat" and h["free_slots"] == 0)
        assert not ex.is_running()
        assert ex.wait(0) is True
        s.send_job("late", "double", 1, lease="L9")
        header, _ = s.frame_where(lambda h: h["type"] == "failure")
        assert header["error"] == "executor did not run 'double': the executor is draining"
        assert header["should_retry"] is True and header["lease"] == "L9"
    finally:
        ex.shutdown()
    assert ex.shutdown() is None
    assert not ex.is_running()
    assert ex.wait(0) is True
    messages = [r.getMessage() for r in caplog.records]
    assert f"[tarvon] executor {ex.executor_id} detached" in messages
    assert not any("tok-7f3a" in m for m in messages)
    # Loopback is local: the token travelling in clear is not warned about there.
    assert not any("unencrypted" in m for m in messages)


def test_a_scheduler_without_steps_is_logged_and_its_shutdown_frame_ends_the_session(app, scheduler, caplog):
    native._init_native_logging()
    caplog.set_level(logging.INFO)
    s = scheduler(capabilities=["lease"])
    ex = Executor(s.address, app, ["double"], 1, executor_id="ex-fixed")
    try:
        assert ex.executor_id == "ex-fixed"
        assert s.ready.wait(60)
        s._send({"type": "shutdown"})
        assert ex.wait(30000) is True
        assert not ex.is_running()
    finally:
        ex.shutdown()
    messages = [r.getMessage() for r in caplog.records]
    assert ("[tarvon] scheduler sched-py advertises no step store; durable steps on executor ex-fixed will be "
            "refused rather than run un-memoized") in messages
    assert "[tarvon] scheduler asked executor ex-fixed to shut down" in messages


def test_the_class_documents_itself():
    assert Executor.__doc__.startswith("A running attachment to a scheduler.")
    assert "__new__" in Executor.__doc__
    assert Executor.is_running.__doc__.startswith("Whether the scheduler session is still open.")
    assert Executor.wait.__doc__.startswith("Block for at most `timeout_ms`, returning whether the session has ended.")
    assert Executor.stop.__doc__.startswith("Ask the scheduler to stop sending work and finish what is in flight.")
    assert Executor.shutdown.__doc__.startswith("Drain in-flight work, disconnect, and join. Idempotent.")
    assert Executor.peer.__doc__ == "Peer label of the scheduler connection."


# ---- AttachedSteps: durable steps of a dispatched job, committed through a relay ------------------------------------

from tarvon import context, steps  # noqa: E402
from tarvon.steps.errors import StepError, StepSupersededError, StepUnavailableError  # noqa: E402

JOB_FRAME = json.dumps({"type": "job", "id": "j1", "task_name": "t", "payload_len": 0, "retry_count": 0,
                        "max_retries": 2, "queue": "default", "timeout_ms": 0, "namespace": None,
                        "disabled_middleware": [], "metadata": None})


class Ack:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Relay:
    """Records every commit and answers with the ack it was given (or raises it)."""

    def __init__(self, answer):
        self.answer = answer
        self.commits = []

    def commit(self, *args):
        self.commits.append(args)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def in_job(attached, body):
    context._set_context("j1", "t", 0, "default", None, attached, None)
    try:
        return body()
    finally:
        context._clear_context()


def test_a_step_commits_through_the_relay():
    relay = Relay(Ack(ok=True, already=False))
    attached = native.AttachedSteps(relay, JOB_FRAME, b"", True)
    assert in_job(attached, lambda: steps.run("fetch", lambda: 41 + 1)) == 42
    assert len(relay.commits) == 1
    job_id, seq, key, kind, wake_at, payload = relay.commits[0]
    assert (job_id, seq, kind, wake_at) == ("j1", 0, "run", None)
    assert key.startswith("fetch") and isinstance(payload, bytes) and payload


@pytest.mark.parametrize(
    "answer, error_type, message",
    [
        (Ack(ok=False), StepUnavailableError, "a step commit for job j1 was refused without saying why"),
        (Ack(ok=False, error="gone", failure="superseded"), StepSupersededError, "execution claim lost for job j1"),
        (Ack(ok=False, error="journal is full", failure="permanent"), StepError, "journal is full"),
        (Ack(ok=False, error="try later", failure="nonsense"), StepUnavailableError, "try later"),
        (Ack(ok="yes"), StepUnavailableError, "the executor returned an unreadable step ack: "),
        (RuntimeError("link down"), StepUnavailableError, "could not be committed through the executor: link down"),
    ],
)
def test_refused_and_unreadable_acks_raise_step_errors(answer, error_type, message):
    attached = native.AttachedSteps(Relay(answer), JOB_FRAME, b"", True)
    with pytest.raises(StepError) as e:
        in_job(attached, lambda: steps.run("fetch", lambda: 1))
    assert type(e.value) is error_type
    assert message in str(e.value)
    assert e.value.should_retry is (error_type is StepUnavailableError)


def test_a_sleep_acknowledged_without_a_deadline_fails():
    attached = native.AttachedSteps(Relay(Ack(ok=True, already=False, wake_at=None)), JOB_FRAME, b"", True)
    with pytest.raises(StepUnavailableError, match="^the sleep of job j1 was acknowledged without a deadline$"):
        in_job(attached, lambda: steps.sleep(60))


def test_sessions_are_refused_without_steps_or_for_another_attempt():
    relay = Relay(Ack(ok=True))
    with pytest.raises(StepUnavailableError) as e:
        native.AttachedSteps(relay, JOB_FRAME, b"", False).open_step_session("j1", 0)
    assert str(e.value) == ("job j1 uses durable steps, but the scheduler this executor is attached to offers no step "
                            "store")
    assert e.value.should_retry is True
    with pytest.raises(StepSupersededError):
        native.AttachedSteps(relay, JOB_FRAME, b"", True).open_step_session("j1", 1)
    assert relay.commits == []


def test_the_dispatch_frame_must_be_a_job_frame():
    with pytest.raises(ValueError, match="^durable steps need the job's own dispatch frame, not a control frame$"):
        native.AttachedSteps(Relay(None), '{"type":"cancel","job_id":"j1"}', b"", True)
    with pytest.raises(ValueError, match="^the dispatch frame could not be read back: "):
        native.AttachedSteps(Relay(None), "{not json", b"", True)
    with pytest.raises(TypeError, match="snapshot"):
        native.AttachedSteps(Relay(None), JOB_FRAME, "text", True)


STEP_APP = textwrap.dedent(
    """
    import os
    from tarvon import Queue, steps

    q = Queue(db_path=os.environ["EXECUTOR_TEST_DB"])

    @q.task(name="stepper")
    def stepper(n):
        return steps.run("triple", lambda: n * 3) + 1
    """
)


@pytest.fixture
def step_app(tmp_path, monkeypatch):
    return app_file(tmp_path, monkeypatch, "step_app.py", STEP_APP)


def test_a_step_of_an_executor_job_is_relayed_to_the_scheduler_and_acknowledged(step_app, scheduler):
    s = scheduler(capabilities=["lease", "steps"])
    ex = Executor(s.address, step_app, ["stepper"], 1)
    try:
        s.send_job("s1", "stepper", 5, lease="LS")
        commit, payload = s.frame_where(lambda h: h["type"] == "step_commit")
        assert (commit["job_id"], commit["seq"], commit["kind"], commit["lease"]) == ("s1", 0, "run", "LS")
        assert commit["step_key"].startswith("triple") and payload
        s._send({"type": "step_ack", "job_id": "s1", "seq": 0, "ok": True, "already": False})
        header, body = s.frame_where(lambda h: h["type"] in ("success", "failure"))
        assert header["type"] == "success", header
        assert cloudpickle.loads(body) == 16
    finally:
        ex.shutdown()


class Child:
    """A prefork child of an attached executor, driven directly: this test is its parent."""

    def __init__(self, app_path):
        self.proc = subprocess.Popen([sys.executable, "-m", "tarvon.prefork", app_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = self.proc.stdout.fileno()
        assert self.frame()[0]["type"] == "hello"
        self.send(({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1,
                    "capabilities": ["lease", "steps"]}, b""))

    def send(self, *frames):
        """Writes the (header, body) frames at once, so the child reads them in this order."""
        out = b"".join(json.dumps(h, separators=(",", ":")).encode() + b"\n" + body for h, body in frames)
        self.proc.stdin.write(out)
        self.proc.stdin.flush()

    def _read(self, n, deadline):
        got = b""
        while len(got) < n:
            left = deadline - time.monotonic()
            assert left > 0, f"{len(got)} of {n} bytes arrived"
            if select.select([self.out], [], [], left)[0]:
                chunk = os.read(self.out, n - len(got))
                assert chunk, "the child closed its output"
                got += chunk
        return got

    def frame(self, within=30.0):
        """The child's next frame, (header, trailing bytes), read whole within `within` seconds."""
        deadline = time.monotonic() + within
        line = b""
        while not line.endswith(b"\n"):
            line += self._read(1, deadline)
        header = json.loads(line)
        length = header.get("result_len") or header.get("payload_len") or 0
        return header, self._read(length, deadline) if length else b""

    def unread_bytes(self):
        return struct.unpack("i", fcntl.ioctl(self.out, termios.FIONREAD, b"\0\0\0\0"))[0]

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.mark.parametrize("cancelled, ack, outcome", [
    # The cancel lands while the job waits for its step's ack: the attempt was cancelled.
    (True, {"ok": True, "already": False}, {"type": "cancelled"}),
    # No cancel: a refused step is the job's failure.
    (False, {"ok": False, "error": "no", "failure": "permanent"}, {"type": "failure", "should_retry": False}),
])
def test_a_cancel_during_a_relayed_step_commit_cancels_the_job(step_app, cancelled, ack, outcome):
    child = Child(step_app)
    try:
        body = cloudpickle.dumps(((5,), {}))
        child.send(({"type": "job", "id": "c1", "task_name": "stepper", "payload_len": len(body), "retry_count": 0,
                     "max_retries": 3, "queue": "default", "timeout_ms": 0, "namespace": None,
                     "disabled_middleware": [], "metadata": None}, body))
        commit, _ = child.frame()
        assert commit["type"] == "step_commit"
        answer = ({"type": "step_ack", "job_id": "c1", "seq": commit["seq"], **ack}, b"")
        child.send(*([({"type": "cancel", "job_id": "c1"}, b"")] if cancelled else []), answer)
        header, _ = child.frame()
        assert {k: header.get(k) for k in outcome} == outcome, header
    finally:
        child.close()


SIGNAL_APP = textwrap.dedent(
    """
    import os, signal
    from tarvon import Queue, steps

    signal.signal(signal.SIGUSR1, lambda *_: None)  # a signal the application handles itself
    q = Queue(db_path=os.environ["EXECUTOR_TEST_DB"])

    @q.task(name="blob")
    def blob():
        return len(steps.run("blob", lambda: b"x" * 200000))
    """
)


def test_a_step_frame_larger_than_the_pipe_arrives_whole_when_a_signal_interrupts_its_write(tmp_path, monkeypatch):
    child = Child(app_file(tmp_path, monkeypatch, "signal_app.py", SIGNAL_APP))
    try:
        body = cloudpickle.dumps(((), {}))
        child.send(({"type": "job", "id": "b1", "task_name": "blob", "payload_len": len(body), "retry_count": 0,
                     "max_retries": 0, "queue": "default", "timeout_ms": 0, "namespace": None,
                     "disabled_middleware": [], "metadata": None}, body))
        # The step's frame fills the pipe; the child waits for room when the signal comes.
        capacity = fcntl.fcntl(child.out, F_GETPIPE_SZ)
        end = time.monotonic() + 30
        while child.unread_bytes() < capacity:
            assert time.monotonic() < end, "the child never filled its pipe"
            time.sleep(0.01)
        os.kill(child.proc.pid, signal.SIGUSR1)
        commit, payload = child.frame(within=10)
        assert commit["type"] == "step_commit" and len(payload) == commit["payload_len"] > capacity
        child.send(({"type": "step_ack", "job_id": "b1", "seq": commit["seq"], "ok": True, "already": False}, b""))
        header, result = child.frame(within=10)
        assert header["type"] == "success", header
        assert cloudpickle.loads(result) == 200000
    finally:
        child.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A test CA and a server certificate for 127.0.0.1, made with the openssl command."""
    d = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tarvon-test-ca")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "server.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return d


def test_jobs_run_over_tls_with_a_test_ca(app, scheduler, pki):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki / "server.pem", pki / "server.key")
    s = scheduler(tls=ctx)
    ex = Executor(f"tls://{s.address}", app, ["double"], 1, token="t", tls_ca=pki / "ca.pem")
    try:
        assert ex.peer == f"tls:{s.address}"
        for n in range(2):  # what one slot queues
            s.send_job(f"t{n}", "double", n)
        got = {}
        while len(got) < 2:
            header, body = s.frame_where(lambda h: h["type"] == "success")
            got[header["job_id"]] = cloudpickle.loads(body)[0]
        assert got == {"t0": 0, "t1": 2}
    finally:
        ex.shutdown()

    untrusted = scheduler(tls=ctx)
    with pytest.raises(RuntimeError, match=rf"^could not reach the scheduler at tls://{untrusted.address}: .*"
                                           "certificate verify failed"):
        Executor(f"tls://{untrusted.address}", app, ["double"], 1)


def test_jobs_run_over_a_unix_socket(app, scheduler, tmp_path):
    path = str(tmp_path / "sched.sock")
    s = scheduler(unix_path=path)
    ex = Executor(f"unix:{path}", app, ["double"], 1)
    try:
        assert ex.peer == f"unix:{path}"
        s.send_job("u1", "double", 21)
        header, body = s.frame_where(lambda h: h["type"] == "success")
        assert (header["job_id"], cloudpickle.loads(body)[0]) == ("u1", 42)
    finally:
        ex.shutdown()


def test_an_executor_dropped_without_shutdown_drains_and_disconnects(app, scheduler):
    s = scheduler()
    ex = Executor(s.address, app, ["double"], 1)
    assert s.ready.wait(60)
    del ex
    assert s.frame_where(lambda h: h["type"] == "heartbeat" and h["free_slots"] == 0)
    assert s.reader.readline() == b""  # the connection ends


def test_recorded_steps_travel_to_the_child_and_an_unreadable_snapshot_keeps_the_job_back(step_app, scheduler):
    s = scheduler(capabilities=["lease", "steps"])
    ex = Executor(s.address, step_app, ["stepper"], 1)
    try:
        recorded = cloudpickle.dumps(999)
        entry = {"seq": 0, "step_key": steps.derive_step_key("triple"), "kind": "run", "result_len": len(recorded),
                 "wake_at": None, "created_at": 0}
        body = json.dumps([entry], separators=(",", ":")).encode() + b"\n" + recorded
        s._send({"type": "job_steps", "job_id": "r1", "payload_len": len(body)}, body)
        s.send_job("r1", "stepper", 5)
        header, result = s.frame_where(lambda h: h["type"] in ("success", "failure", "step_commit"))
        assert header["type"] == "success", header  # the step was replayed, not run and committed again
        assert cloudpickle.loads(result) == 1000

        s._send({"type": "job_steps", "job_id": "r2", "payload_len": 5}, b'[{"se')
        s.send_job("r2", "stepper", 5)
        header, _ = s.frame_where(lambda h: h["type"] in ("success", "failure"))
        assert header["type"] == "failure" and header["job_id"] == "r2"
        assert header["error"].startswith("the steps job r2 already committed could not be read, so it was not "
                                          "dispatched: ")
        assert header["should_retry"] is True
    finally:
        ex.shutdown()


def test_a_stop_from_another_thread_ends_a_wait_under_way(app, scheduler):
    s = scheduler()
    ex = Executor(s.address, app, ["double"], 1)
    try:
        assert s.ready.wait(60)
        waited = {}
        waiter = threading.Thread(target=lambda: waited.update(ended=ex.wait(60000)))
        waiter.start()
        time.sleep(0.2)  # the wait is under way
        stopper = threading.Thread(target=ex.stop)
        stopper.start()
        stopper.join(60)
        assert not stopper.is_alive(), "stop() waited for a wait() of another thread"
        waiter.join(60)
        assert not waiter.is_alive(), "wait() did not see the stop"
        assert waited == {"ended": True}
        assert s.frame_where(lambda h: h["type"] == "heartbeat" and h["free_slots"] == 0)
    finally:
        ex.shutdown()


PAUSED_STEP_APP = textwrap.dedent(
    """
    import os, time
    from tarvon import Queue, steps

    q = Queue(db_path=os.environ["EXECUTOR_TEST_DB"])

    @q.task(name="paused_stepper")
    def paused_stepper(n, started, go):
        open(started, "w").close()
        while not os.path.exists(go):
            time.sleep(0.01)
        return steps.run("triple", lambda: n * 3) + 1
    """
)


def test_a_step_acknowledged_while_the_executor_drains_lets_its_job_finish(tmp_path, monkeypatch, scheduler):
    app = app_file(tmp_path, monkeypatch, "paused_step_app.py", PAUSED_STEP_APP)
    started, go = tmp_path / "started", tmp_path / "go"
    s = scheduler(capabilities=["lease", "steps"])
    ex = Executor(s.address, app, ["paused_stepper"], 1)
    stopper = threading.Thread(target=ex.shutdown)
    try:
        s.send_job("d1", "paused_stepper", 5, str(started), str(go))
        end = time.monotonic() + 30
        while not started.exists():
            assert time.monotonic() < end, "the job never started"
            time.sleep(0.01)
        # The drain closes the dispatch: the child is told to shut down while its job still runs.
        stopper.start()
        s.frame_where(lambda h: h["type"] == "heartbeat" and h["free_slots"] == 0)
        go.touch()
        commit, _ = s.frame_where(lambda h: h["type"] == "step_commit")
        s._send({"type": "step_ack", "job_id": "d1", "seq": commit["seq"], "ok": True, "already": False})
        header, body = s.frame_where(lambda h: h["type"] in ("success", "failure"), within=10.0)
        assert header["type"] == "success", header
        assert cloudpickle.loads(body) == 16
    finally:
        go.touch()
        if stopper.ident is None:
            ex.shutdown()
        else:
            stopper.join(60)
