"""The "http" events sink end to end: a real worker runs real jobs and its sink posts their job.completed events to
a loopback HTTP server of the test's own (Python's http.server on a thread), scripted per case.

Statuses become delivered, retried or rejected with "HTTP {}"; redirects are never followed; the receiver verifies
the signature and the bearer header; structured and batch mode carry their content types and bodies; a closed port,
a slow server, a refused resolution and a self-signed certificate are retried and then dropped; proxy variables of
the environment are ignored; no reason, log line or repr shows the URL's path or query, the token or the key; and
`run_worker` refuses sinks it cannot build with their exact texts.
"""

import hashlib
import hmac
import json
import logging
import os
import socket
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tarvon import Queue, context

PATH = "/hook-PATHSECRET"
QUERY = "q=QUERYSECRET"
TOKEN = "TOKENSECRET-abc"
KEY = "KEYSECRET-xyz"
SECRETS = ("PATHSECRET", "QUERYSECRET", TOKEN, KEY)


@pytest.fixture(autouse=True)
def no_queue_ref(monkeypatch):
    monkeypatch.setattr(context, "_queue_ref", None)


class Receiver:
    """A loopback HTTP server that records every request and answers by a script: `statuses[path]` is the list of
    statuses for that path's successive requests (the last one repeats); `hold` keeps every answer back until it is
    set."""

    def __init__(self, statuses=None, tls_context=None):
        self.statuses = statuses or {}
        self.requests = []
        self.lock = threading.Lock()
        self.hold = None
        self.released = threading.Event()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?")[0]
                with receiver.lock:
                    receiver.requests.append({"method": self.command, "path": path, "target": self.path,
                                              "headers": list(self.headers.items()), "body": body})
                    seen = sum(1 for r in receiver.requests if r["path"] == path)
                return path, seen

            def do_POST(self):
                path, seen = self._record()
                if receiver.hold is not None:
                    receiver.hold.wait(30)
                    return
                script = receiver.statuses.get(path, [204])
                status = script[min(seen, len(script)) - 1]
                self.send_response(status)
                if status in (301, 302):
                    self.send_header("Location", f"http://127.0.0.1:{receiver.port}/redirected")
                body = b"" if status == 204 else b"x" * 64
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path=PATH, scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}?{QUERY}"

    def on(self, path):
        with self.lock:
            return [r for r in self.requests if r["path"] == path]

    def close(self):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()


class Listener:
    """A TCP port that counts the connections made to it and says nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def receiver():
    servers = []

    def make(**kwargs):
        server = Receiver(**kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


def sink(name, url, **extra):
    out = {"kind": "http", "name": name, "url": url, "allow": ["127.0.0.1"], "allow_loopback": True,
           "filter": {"types": ["job.completed"]}, "delivery": {"max_attempts": 2}}
    out.update(extra)
    return out


class Worker:
    """A queue whose worker runs on a thread with the given sinks, `jobs` jobs of a task that succeeds enqueued
    first."""

    def __init__(self, tmp_path, sinks, jobs=1):
        self.q = Queue(db_path=str(tmp_path / "q.db"), workers=1, event_sinks=json.dumps({"sinks": sinks}),
                       event_sinks_drain=5.0)

        @self.q.task(name="noop")
        def noop(i):
            return i

        self.jobs = [noop.delay(i) for i in range(jobs)]
        self.error = None
        self.thread = threading.Thread(target=self._body, daemon=True)
        self.thread.start()

    def _body(self):
        try:
            self.q.run_worker(drain_timeout_secs=5)
        except BaseException as exc:  # noqa: BLE001 - the test reports it
            self.error = exc

    def stats(self):
        return {s["name"]: s for s in self.q.engine.event_sink_stats()}

    def settled(self, names, count):
        """Waits until each named sink has settled `count` events (delivered or dropped); returns the stats."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            assert self.error is None, self.error
            stats = self.stats()
            if all(n in stats and settled_count(stats[n]) >= count for n in names):
                return stats
            time.sleep(0.02)
        raise AssertionError(f"sinks did not settle: {self.stats()}")

    def stop(self):
        self.q.engine.request_shutdown()
        self.thread.join(30)
        assert not self.thread.is_alive(), "run_worker did not return"
        if self.error is not None:
            raise self.error


def settled_count(s):
    return s["delivered"] + s["dropped_rejected"] + s["dropped_failed"] + s["dropped_shutdown"]


def drop_reasons(caplog, name):
    prefix = f"events sink '{name}' dropped "
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith(prefix)]


def assert_no_secrets(caplog, *objects):
    texts = [r.getMessage() for r in caplog.records] + [repr(o) for o in objects]
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, text


DELIVERED = [200, 204]
RETRIED = [500, 503, 408, 429]
REJECTED = [400, 401, 404, 410, 422, 301, 302]


def test_statuses_are_delivered_retried_or_rejected_and_redirects_never_followed(tmp_path, receiver, caplog):
    caplog.set_level(logging.DEBUG)
    server = receiver(statuses={f"/s{code}": [code] for code in DELIVERED + RETRIED + REJECTED})
    sinks = [sink(f"s{code}", server.url(f"/s{code}")) for code in DELIVERED + RETRIED + REJECTED]
    worker = Worker(tmp_path, sinks)
    stats = worker.settled([s["name"] for s in sinks], 1)
    worker.stop()
    for code in DELIVERED:
        assert stats[f"s{code}"]["delivered"] == 1, stats[f"s{code}"]
        assert len(server.on(f"/s{code}")) == 1
        assert drop_reasons(caplog, f"s{code}") == []
    for code in RETRIED:
        assert stats[f"s{code}"]["dropped_failed"] == 1, stats[f"s{code}"]
        assert len(server.on(f"/s{code}")) == 2
        assert drop_reasons(caplog, f"s{code}") == [
            f"events sink 's{code}' dropped 1 event(s) as failed: 2 attempt(s), last: HTTP {code}"]
    for code in REJECTED:
        assert stats[f"s{code}"]["dropped_rejected"] == 1, stats[f"s{code}"]
        assert len(server.on(f"/s{code}")) == 1
        assert drop_reasons(caplog, f"s{code}") == [f"events sink 's{code}' dropped 1 event(s) as rejected: HTTP {code}"]
    assert server.on("/redirected") == []
    assert all(r["method"] == "POST" and r["target"].endswith("?" + QUERY) for r in server.requests)
    assert_no_secrets(caplog, worker.q, worker.q.engine)


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    assert len(values) <= 1, values
    return values[0] if values else None


def verify_signature(request, key):
    timestamp = header(request, "x-tarvon-event-timestamp")
    assert timestamp.isdigit()
    assert abs(int(timestamp) - time.time() * 1000) < 600_000
    digest = hmac.new(key.encode(), timestamp.encode() + b"." + request["body"], hashlib.sha256).hexdigest()
    assert header(request, "x-tarvon-event-signature") == "v1=" + digest


def compact(document):
    return json.dumps(document, separators=(",", ":"), sort_keys=True).encode()


# The headers of HTTP itself, which the client must send; every other header a request carries is one the sink
# sets (no "Accept: */*" of the client's own).
CLIENT_HEADERS = {"host", "content-length"}


def test_signed_structured_posts_carry_the_bearer_header_and_one_event_each(tmp_path, receiver, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("TARVON_TEST_HOOK_TOKEN", TOKEN)
    monkeypatch.setenv("TARVON_TEST_HOOK_KEY", KEY)
    server = receiver()
    sinks = [sink("signed", server.url("/signed"), bearer_token_env="TARVON_TEST_HOOK_TOKEN",
                  hmac_secret_env="TARVON_TEST_HOOK_KEY"),
             sink("plain", server.url("/plain"))]
    worker = Worker(tmp_path, sinks, jobs=3)
    stats = worker.settled(["signed", "plain"], 3)
    worker.stop()
    assert stats["signed"]["delivered"] == 3 and stats["plain"]["delivered"] == 3
    signed = server.on("/signed")
    assert len(signed) == 3
    seen_jobs = set()
    for request in signed:
        names = [k.lower() for k, _ in request["headers"] if k.lower() not in CLIENT_HEADERS]
        assert names == ["content-type", "authorization", "x-tarvon-event-timestamp", "x-tarvon-event-signature"]
        assert header(request, "Content-Type") == "application/cloudevents+json"
        assert header(request, "Authorization") == "Bearer " + TOKEN
        verify_signature(request, KEY)
        event = json.loads(request["body"])
        assert request["body"] == compact(event)
        assert event["type"] == "org.morquell.tarvon.job.completed"
        assert event["specversion"] == "1.0" and event["source"] == "/tarvon"
        assert event["id"].startswith(event["subject"] + ":") and event["id"].endswith(":job.completed")
        seen_jobs.add(event["subject"])
    assert seen_jobs == {j.id for j in worker.jobs}
    for request in server.on("/plain"):
        names = [k.lower() for k, _ in request["headers"] if k.lower() not in CLIENT_HEADERS]
        assert names == ["content-type"]
    assert_no_secrets(caplog, worker.q, worker.q.engine)


def test_a_batch_retried_after_two_503s_is_delivered_on_the_third_attempt_with_one_id(tmp_path, receiver, monkeypatch):
    monkeypatch.setenv("TARVON_TEST_HOOK_KEY", KEY)
    server = receiver(statuses={"/batch": [503, 503, 204]})
    sinks = [sink("batch", server.url("/batch"), hmac_secret_env="TARVON_TEST_HOOK_KEY",
                  delivery={"max_batch": 10, "max_attempts": 5})]
    worker = Worker(tmp_path, sinks)
    stats = worker.settled(["batch"], 1)
    worker.stop()
    assert stats["batch"]["delivered"] == 1 and stats["batch"]["dropped_failed"] == 0
    attempts = server.on("/batch")
    assert len(attempts) == 3
    ids = set()
    for request in attempts:
        assert header(request, "Content-Type") == "application/cloudevents-batch+json"
        verify_signature(request, KEY)
        events = json.loads(request["body"])
        assert isinstance(events, list) and len(events) == 1
        assert request["body"] == compact(events)
        ids.add(events[0]["id"])
    assert len(ids) == 1
    assert ids.pop().startswith(worker.jobs[0].id + ":")


def test_a_closed_port_and_a_slow_server_are_retried_then_dropped_failed(tmp_path, receiver, caplog):
    caplog.set_level(logging.DEBUG)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    closed.close()
    slow = receiver()
    slow.hold = threading.Event()
    sinks = [sink("closed", f"http://127.0.0.1:{closed_port}{PATH}?{QUERY}"),
             sink("slow", slow.url(), timeout_ms=300)]
    worker = Worker(tmp_path, sinks)
    stats = worker.settled(["closed", "slow"], 1)
    worker.stop()
    assert stats["closed"]["dropped_failed"] == 1 and stats["slow"]["dropped_failed"] == 1
    assert len(slow.on(PATH)) == 2
    [closed_line] = drop_reasons(caplog, "closed")
    assert closed_line.startswith("events sink 'closed' dropped 1 event(s) as failed: 2 attempt(s), last: "
                                  "Couldn't connect to server"), closed_line
    assert f"127.0.0.1 port {closed_port}" in closed_line
    [slow_line] = drop_reasons(caplog, "slow")
    assert "last: Timeout was reached: " in slow_line, slow_line
    assert_no_secrets(caplog, worker.q, worker.q.engine)


def test_localhost_without_allow_loopback_is_refused_by_the_resolver(tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    listener = Listener()
    try:
        sinks = [sink("local", f"https://localhost:{listener.port}{PATH}?{QUERY}", allow=["localhost"],
                      allow_loopback=False)]
        worker = Worker(tmp_path, sinks)
        stats = worker.settled(["local"], 1)
        worker.stop()
    finally:
        listener.close()
    assert stats["local"]["dropped_failed"] == 1
    assert listener.accepted == 0
    [line] = drop_reasons(caplog, "local")
    assert line.startswith("events sink 'local' dropped 1 event(s) as failed: 2 attempt(s), last: "), line
    assert line.endswith(", which is never a valid destination"), line
    assert "host 'localhost' resolves to " in line
    assert_no_secrets(caplog)


@pytest.fixture
def self_signed(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


def test_https_to_a_self_signed_server_is_never_delivered(tmp_path, receiver, self_signed, caplog):
    caplog.set_level(logging.DEBUG)
    server = receiver(tls_context=self_signed)
    worker = Worker(tmp_path, [sink("tls", server.url(scheme="https"))])
    stats = worker.settled(["tls"], 1)
    worker.stop()
    assert stats["tls"]["delivered"] == 0 and stats["tls"]["dropped_failed"] == 1
    assert server.requests == []
    [line] = drop_reasons(caplog, "tls")
    assert "certificate" in line, line
    assert_no_secrets(caplog)


def test_proxy_variables_of_the_environment_are_ignored(tmp_path, receiver, self_signed, monkeypatch):
    proxy = Listener()
    try:
        for name in ("HTTPS_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"):
            monkeypatch.setenv(name, f"http://127.0.0.1:{proxy.port}")
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        server = receiver()
        tls = receiver(tls_context=self_signed)
        worker = Worker(tmp_path, [sink("direct", server.url()), sink("tls", tls.url(scheme="https"))])
        stats = worker.settled(["direct", "tls"], 1)
        worker.stop()
    finally:
        proxy.close()
    assert stats["direct"]["delivered"] == 1
    assert len(server.on(PATH)) == 1
    assert stats["tls"]["dropped_failed"] == 1
    assert proxy.accepted == 0


UNSET = "TARVON_TEST_HOOK_UNSET_VARIABLE"

# The URL's rules, judged when the queue is made (the sink judges them again when a worker builds it).
URL_ERRORS = [
    ({"url": "   "}, "url is empty"),
    ({"url": f"ftp://127.0.0.1{PATH}?{QUERY}"}, "url scheme must be http or https, got 'ftp'"),
    ({"url": f"127.0.0.1{PATH}?{QUERY}"}, "url is not usable: relative URL without a base"),
    ({"url": "https://"}, "url must include a hostname"),
    ({"url": f"https://user:{TOKEN}@127.0.0.1{PATH}?{QUERY}"}, "url must not carry userinfo"),
    ({"url": f"https://169.254.169.254{PATH}?{QUERY}", "allow": ["169.254.169.254"]},
     "url host '169.254.169.254' is not on the allowlist"),
    ({"url": f"http://127.0.0.1:8080{PATH}?{QUERY}", "allow_loopback": False},
     "url host '127.0.0.1' is not on the allowlist"),
    ({"url": f"http://hooks.example.net{PATH}?{QUERY}", "allow": ["hooks.example.net"]},
     "url host 'hooks.example.net' must be reached over https; cleartext http is allowed only to a loopback host "
     "with allow_loopback"),
]


@pytest.mark.parametrize(("changes", "message"), URL_ERRORS, ids=[m for _, m in URL_ERRORS])
def test_a_sink_url_its_rules_refuse_makes_no_queue(tmp_path, changes, message):
    config = sink("hook", f"http://127.0.0.1:9{PATH}?{QUERY}")
    config.update(changes)
    db = tmp_path / "q.db"
    with pytest.raises(ValueError) as raised:
        Queue(db_path=str(db), workers=1, event_sinks=json.dumps({"sinks": [config]}))
    assert str(raised.value) == "events sink 'hook': " + message
    assert TOKEN not in str(raised.value) and QUERY not in str(raised.value)
    assert not db.exists(), "a refused configuration opens no store"


# What only a worker can judge: the variables the sink names, read when it is built.
BUILD_ERRORS = [
    ({"bearer_token_env": "TARVON_TEST_HOOK_BROKEN_TOKEN"}, "bearer token is not a valid header value"),
    ({"bearer_token_env": UNSET}, f"bearer_token_env names '{UNSET}', which is unset or empty"),
    ({"bearer_token_env": "TARVON_TEST_HOOK_TOKEN", "hmac_secret_env": UNSET},
     f"hmac_secret_env names '{UNSET}', which is unset or empty"),
    ({"bearer_token_env": "TARVON_TEST_HOOK_TOKEN", "hmac_secret_env": "TARVON_TEST_HOOK_EMPTY"},
     "hmac_secret_env names 'TARVON_TEST_HOOK_EMPTY', which is unset or empty"),
]


@pytest.mark.parametrize(("changes", "message"), BUILD_ERRORS, ids=[m for _, m in BUILD_ERRORS])
def test_run_worker_refuses_a_sink_it_cannot_build(tmp_path, monkeypatch, caplog, changes, message):
    caplog.set_level(logging.DEBUG)
    monkeypatch.delenv(UNSET, raising=False)
    monkeypatch.setenv("TARVON_TEST_HOOK_TOKEN", TOKEN)
    monkeypatch.setenv("TARVON_TEST_HOOK_BROKEN_TOKEN", TOKEN + "\nX-Injected: 1")
    monkeypatch.setenv("TARVON_TEST_HOOK_EMPTY", "")
    config = sink("hook", f"http://127.0.0.1:9{PATH}?{QUERY}")
    config.update(changes)
    q = Queue(db_path=str(tmp_path / "q.db"), workers=1, event_sinks=json.dumps({"sinks": [config]}))
    with pytest.raises(ValueError) as raised:
        q.engine.run_worker(task_registry={}, task_configs=[])
    assert str(raised.value) == "events sink 'hook': " + message
    assert q.engine.list_workers() == []
    assert_no_secrets(caplog, q, q.engine, raised.value)


def test_a_token_of_spaces_is_accepted(tmp_path, receiver, monkeypatch):
    monkeypatch.setenv("TARVON_TEST_HOOK_SPACES", "   ")
    server = receiver()
    worker = Worker(tmp_path, [sink("spaces", server.url(), bearer_token_env="TARVON_TEST_HOOK_SPACES")])
    stats = worker.settled(["spaces"], 1)
    worker.stop()
    assert stats["spaces"]["delivered"] == 1
    assert header(server.on(PATH)[0], "Authorization").startswith("Bearer")
