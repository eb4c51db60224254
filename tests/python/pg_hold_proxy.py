"""A loopback PostgreSQL proxy, run as a process of its own (`python pg_hold_proxy.py UPSTREAM_PORT`), that can turn
into a server that holds: every connection's handshake passes, then (while holding) no answer comes back, and every
cancel request's connection is taken and kept open without a word, as a server that never answers keeps it.

It prints its port, then reads commands, a line each, and answers each with a line: "hold" and "pass" switch the mode
("ok"); "cancels" prints how many cancel requests came so far. Its sockets are its own: the process under test counts
only its own."""

import socket
import struct
import sys
import threading

CANCEL_CODE = 80877102
SSL_CODE = 80877103
GSSENC_CODE = 80877104

state = {"hold": False, "cancels": 0}
kept = []  # cancel connections held open
lock = threading.Lock()


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise OSError("closed")
        data += part
    return data


def shut(*socks):
    for sock in socks:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    shut(src, dst)


def replies(upstream, client):
    """The server's messages to the client: the handshake up to its first ReadyForQuery always, the rest only while
    not holding."""
    ready = False
    try:
        while True:
            head = recv_exactly(upstream, 5)
            body = recv_exactly(upstream, struct.unpack("!I", head[1:])[0] - 4)
            if ready and state["hold"]:
                continue  # held: the client never hears of it
            client.sendall(head + body)
            ready = ready or head[:1] == b"Z"
    except OSError:
        pass
    shut(upstream, client)


def serve(client, upstream_port):
    upstream = None
    try:
        while True:
            head = recv_exactly(client, 8)
            length, code = struct.unpack("!II", head)
            rest = recv_exactly(client, length - 8)
            if code == CANCEL_CODE:
                with lock:
                    state["cancels"] += 1
                    if state["hold"]:
                        kept.append(client)
                        return
                forward = socket.create_connection(("127.0.0.1", upstream_port))
                forward.sendall(head + rest)
                while forward.recv(1):
                    pass
                forward.close()
                client.close()
                return
            if upstream is None:
                upstream = socket.create_connection(("127.0.0.1", upstream_port))
            upstream.sendall(head + rest)
            if code in (SSL_CODE, GSSENC_CODE):
                answer = recv_exactly(upstream, 1)
                client.sendall(answer)
                if answer != b"N":
                    raise OSError("encryption is not what this proxy reads")
                continue
            break
    except OSError:
        client.close()
        if upstream is not None:
            upstream.close()
        return
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=replies, args=(upstream, client), daemon=True).start()


def main():
    upstream_port = int(sys.argv[1])
    listener = socket.create_server(("127.0.0.1", 0), backlog=256)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, upstream_port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        if command in ("hold", "pass"):
            state["hold"] = command == "hold"
            print("ok", flush=True)
        elif command == "cancels":
            with lock:
                print(state["cancels"], flush=True)


if __name__ == "__main__":
    main()
