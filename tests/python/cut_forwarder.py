"""A loopback TCP forwarder in front of a PostgreSQL or Redis server that cuts one connection at a chosen request, as
a broken network or a vanished client host cuts it while the server and every other client go on.

It reads the client's requests as the protocol frames them (PostgreSQL: a simple query, or the extended messages up
to their Sync; Redis: one command) and, once armed (`arm`), cuts at the `nth` request that `match(request bytes,
Redis command arguments or None)` takes. `how`:

- "before": the request never reaches the server; the server's side of the connection ends in order (a session in
  a transaction rolls it back) and the client's side is reset.
- "answer": the request reaches the server, which does it, and then the end of its side in order; its answer is
  dropped and the client's side is reset: the client never learns whether it was done.
- "half-open": the request reaches the server, its answer is dropped and the client's side is reset, while the
  server's side is kept open without a word, as a vanished client host or a dropped NAT entry leaves it.

`done` is set once the cut was made; every other connection passes untouched, and so does each made later, unless
the arm said `refuse_after`: then each later connection is reset at once, as a server that can no longer be reached,
until `restore()`. `requests` records (connection number, request) while `record` is set."""

import contextlib
import socket
import struct
import threading

SSL_CODE = 80877103
GSSENC_CODE = 80877104


def _reset(sock):
    with contextlib.suppress(OSError):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # A close alone leaves a socket open while another thread's recv waits on it.
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_RD)
        sock.close()


class _PgFrames:
    """Splits a PostgreSQL client's bytes into requests: the start-up exchange passes as it comes."""

    def __init__(self):
        self.buf = b""
        self.started = False
        self.pending = b""

    def feed(self, data):
        """(request bytes, is_request) pieces in order; the pieces of the start-up are not requests."""
        self.buf += data
        out = []
        while True:
            if not self.started:
                if len(self.buf) < 8:
                    break
                length, code = struct.unpack("!II", self.buf[:8])
                if len(self.buf) < length:
                    break
                piece, self.buf = self.buf[:length], self.buf[length:]
                if code not in (SSL_CODE, GSSENC_CODE):
                    self.started = True
                out.append((piece, False))
                continue
            if len(self.buf) < 5:
                break
            kind = self.buf[:1]
            length = struct.unpack("!I", self.buf[1:5])[0]
            if len(self.buf) < 1 + length:
                break
            message, self.buf = self.buf[:1 + length], self.buf[1 + length:]
            if kind in (b"p",):  # a password or SASL answer during the start-up
                out.append((message, False))
                continue
            self.pending += message
            if kind in (b"Q", b"S", b"X"):
                out.append((self.pending, True))
                self.pending = b""
        return out


class _RedisFrames:
    """Splits a Redis client's bytes into commands (RESP arrays of bulk strings)."""

    def __init__(self):
        self.buf = b""

    def _command(self):
        buf = self.buf
        if not buf.startswith(b"*"):
            return None
        end = buf.find(b"\r\n")
        if end < 0:
            return None
        count = int(buf[1:end])
        at = end + 2
        args = []
        for _ in range(count):
            end = buf.find(b"\r\n", at)
            if end < 0:
                return None
            size = int(buf[at + 1:end])
            start = end + 2
            if len(buf) < start + size + 2:
                return None
            args.append(buf[start:start + size])
            at = start + size + 2
        return at, args

    def feed(self, data):
        self.buf += data
        out = []
        while (got := self._command()) is not None:
            at, args = got
            out.append((self.buf[:at], args))
            self.buf = self.buf[at:]
        return out


class CutForwarder:
    def __init__(self, port, protocol):
        assert protocol in ("postgres", "redis")
        self.target = port
        self.protocol = protocol
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.armed = None  # (marker, nth, how)
        self.seen = 0
        self.done = threading.Event()
        self.record = False
        self.requests = []
        self.refusing = False
        self.kept = []  # server sides kept open (half-open)
        self.upstream_ports = {}  # connection number -> the server side's local port
        self.socks = []
        self.closed = False
        self.connections = 0
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, match, how, nth=1, refuse_after=False):
        """Cuts at the `nth` request from now on that `match` takes."""
        assert how in ("before", "answer", "half-open")
        with self.lock:
            self.armed = (match, nth, how, refuse_after)
            self.seen = 0
            self.done.clear()

    def restore(self):
        with self.lock:
            self.armed = None
            self.refusing = False

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                _reset(client)
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                upstream.settimeout(None)
            except OSError:
                _reset(client)
                continue
            with self.lock:
                self.connections += 1
                number = self.connections
                self.upstream_ports[number] = upstream.getsockname()[1]
                self.socks += [client, upstream]
                conn = {"client": client, "upstream": upstream, "mute": False}
                self.conns.append(conn)
            threading.Thread(target=self._requests, args=(conn, number), daemon=True).start()
            threading.Thread(target=self._answers, args=(conn,), daemon=True).start()

    def _requests(self, conn, number):
        client, upstream = conn["client"], conn["upstream"]
        frames = _PgFrames() if self.protocol == "postgres" else _RedisFrames()
        try:
            while data := client.recv(65536):
                for piece, info in frames.feed(data):
                    args = info if self.protocol == "redis" else None
                    is_request = self.protocol == "redis" or info
                    cut = None
                    cut_all = []
                    with self.lock:
                        if self.record and is_request:
                            self.requests.append((number, piece))
                        if is_request and self.armed is not None and not self.done.is_set() \
                                and self.armed[0](piece, args):
                            self.seen += 1
                            if self.seen == self.armed[1]:
                                cut = self.armed[2]
                                self.refusing = self.armed[3]
                                if self.refusing:
                                    cut_all = [c for c in self.conns if c is not conn]
                                self.done.set()
                    if cut is None:
                        upstream.sendall(piece)
                        continue
                    conn["mute"] = True
                    if cut != "before":
                        upstream.sendall(piece)
                    if cut == "half-open":
                        with self.lock:
                            self.kept.append(upstream)
                    else:
                        with contextlib.suppress(OSError):
                            upstream.shutdown(socket.SHUT_WR)
                    _reset(client)
                    if cut_all:
                        # The store can no longer be reached on any connection.
                        for other in cut_all:
                            _reset(other["client"])
                            with contextlib.suppress(OSError):
                                other["upstream"].shutdown(socket.SHUT_WR)
                    return
        except OSError:
            pass
        if not conn["mute"]:
            with contextlib.suppress(OSError):
                upstream.shutdown(socket.SHUT_WR)

    def _answers(self, conn):
        client, upstream = conn["client"], conn["upstream"]
        try:
            while data := upstream.recv(65536):
                if conn["mute"]:
                    continue
                client.sendall(data)
        except OSError:
            pass
        if not conn["mute"]:
            _reset(client)

    def close(self):
        self.closed = True
        with contextlib.suppress(OSError):
            self.listener.close()
        with self.lock:
            socks = list(self.socks)
        for sock in socks:
            _reset(sock)


@contextlib.contextmanager
def cut_forwarder(port, protocol):
    forwarder = CutForwarder(port, protocol)
    try:
        yield forwarder
    finally:
        forwarder.close()
