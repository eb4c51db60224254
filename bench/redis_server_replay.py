"""Redis server instructions per job: a run captured with MONITOR, replayed into a redis-server under callgrind.

The server's CPU time per job moves with the machine's load; its instruction count on a replay much less (repeat
replays of one capture agree to about 0.1 % on a quiet machine). On a loaded one the server's timed work (its cron,
run ten times a second of the replay's longer wall time) moves the total by a few percent: compare the scripts'
instructions (lua_pcall, inclusive), which agree to about 0.15 % there. So a change to the store's scripts is
measured as:

  capture  runs a worker run of --jobs pre-enqueued no-op jobs (each with a unique key of its own with --keyed;
           or a --width wide workflow run, or another
           --workload) with this interpreter's tarvon on a throw-away server, and writes every command the clients
           sent (MONITOR; the commands scripts run are left out, the replay runs them again) to --out;
  replay   replays a capture, in its order, on one connection into a fresh redis-server run under
           `valgrind --tool=callgrind`, the counts zeroed at the first call of the claim script (the run phase:
           the enqueue before it is not counted; --from names another script to start at) up to the bench's mark
           of the run's end when the capture holds one (its reads of what the run left are not counted), and
           prints the server's
           instructions of the run phase, per job (or per node), and the busiest server functions (inclusive) with
           --top.

The other workloads (--workload), for the scripts a worker run does not call, each with the script to start at:
  enqueue  --jobs no-op jobs enqueued one per call, then as many 100 per call (`--from "a batch slice of "`, the
           batch script's);
  batch    --jobs no-op jobs enqueued --batch per call (the same --from);
  purge    --jobs pending jobs enqueued 100 per call, then `purge_queue` of their queue (`--from "a job of no group
           given"`, the bulk end's);
  cancel   a submitted workflow run of --width independent steps, no worker, then `cancel_workflow_run` (`--from
           "local hold_until = ARGV"`, the cancellation's hold);
and a --width wide run from its submission: `--from "a node insert of no known mode"` (the node insert's).

Each build is replayed from a capture of its own (its scripts and arguments are its own). Commands that block or
change the connection's mode (SUBSCRIBE, blocking pops, MONITOR) are not replayed; a blocking read of a stream is
replayed without its wait.

Usage:
    python3 bench/redis_server_replay.py capture --out run.monitor [--jobs 5000 [--keyed] | --width 1000]
                                                 [--workload enqueue|batch|purge|cancel] [--batch 1000]
    python3 bench/redis_server_replay.py replay run.monitor [--jobs 5000 | --nodes 1001] [--top 30] [--from TEXT]
"""

import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Sent by the benches once a run has ended, before their own reads of what the run left: a replay counts the
# run up to it.
RUN_END = "tarvon-bench: the run ended"
LINE = re.compile(r'^(\d+\.\d+) \[(\d+) ([^\]]+)\] (.*)$')
# Marks the claim script's text among the scripts the capture loads (the cancellation's hold reads a status_tok
# as well: not a mark of the claim's own).
CLAIM_MARK = "local unindex = key_groups()"
SKIPPED = {b"MONITOR", b"SUBSCRIBE", b"PSUBSCRIBE", b"UNSUBSCRIBE", b"PUNSUBSCRIBE", b"BLPOP", b"BRPOP",
           b"BZPOPMIN", b"BZPOPMAX", b"BLMOVE", b"BRPOPLPUSH", b"WAIT", b"QUIT", b"RESET", b"SHUTDOWN", b"INFO"}


def unrepr(text):
    """The arguments of a MONITOR line's command part (each "..." in the server's escaped form)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text[i] == " ":
            i += 1
            continue
        assert text[i] == '"', text[i:i + 40]
        i += 1
        buf = bytearray()
        while True:
            c = text[i]
            if c == '"':
                i += 1
                break
            if c == "\\":
                d = text[i + 1]
                if d == "x":
                    buf.append(int(text[i + 2:i + 4], 16))
                    i += 4
                    continue
                buf += {"n": b"\n", "r": b"\r", "t": b"\t", "a": b"\a", "b": b"\b"}.get(d, d.encode())
                i += 2
                continue
            j = i
            while j < n and text[j] not in '"\\':
                j += 1
            buf += text[i:j].encode("latin-1")
            i = j
        out.append(bytes(buf))
    return out


def commands(path):
    """(db, args) of each command a client sent, in the capture's order."""
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m or m.group(3) == "lua":
                continue
            args = unrepr(m.group(4))
            if args:
                yield int(m.group(2)), args


def resp(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Replies:
    """Reads and drops RESP replies from a socket."""

    def __init__(self, sock):
        self.sock, self.buf, self.at = sock, b"", 0

    def _need(self, n):
        while len(self.buf) - self.at < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf = self.buf[self.at:] + chunk
            self.at = 0

    def _line(self):
        while True:
            end = self.buf.find(b"\r\n", self.at)
            if end >= 0:
                line = self.buf[self.at:end]
                self.at = end + 2
                return line
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buf = self.buf[self.at:] + chunk
            self.at = 0

    def skip(self):
        line = self._line()
        kind = line[:1]
        if kind == b"$":
            n = int(line[1:])
            if n >= 0:
                self._need(n + 2)
                self.at += n + 2
        elif kind == b"*":
            for _ in range(max(int(line[1:]), 0)):
                self.skip()
        return line


def slowlog_shares(sock, names):
    """{command or script name: (calls, µs)} from the replay server's slow log (every command logged). Under
    valgrind a command's time follows its instructions, so the shares split the run's instructions."""
    sock.sendall(resp([b"SLOWLOG", b"GET", b"-1"]))
    r = Reader(sock)
    entries = r.read()
    out = {}
    for e in entries:
        us, argv = e[2], e[3]
        if len(e) > 4 and e[4] in (b"lua", b"?:0", b""):
            continue  # a command a script ran: in the script's own time
        name = argv[0].decode().lower()
        if name == "evalsha" and len(argv) > 1:
            name = names.get(argv[1].lower(), "script " + argv[1][:10].decode())
        calls, spent = out.get(name, (0, 0))
        out[name] = (calls + 1, spent + us)
    return out


class Reader(Replies):
    def read(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            self._need(n + 2)
            v = self.buf[self.at:self.at + n]
            self.at += n + 2
            return v
        if kind == b"*":
            return [self.read() for _ in range(max(int(rest), 0))]
        if kind == b":":
            return int(rest)
        return rest


def check_state(sock, db, errors):
    """Prints what the replay left: the keys of each kind and the size of each set and sorted set, so that two
    scripts' replays of one capture can be compared."""
    r = Reader(sock)
    sock.sendall(resp([b"SELECT", str(db).encode()]))
    r.read()
    cursor, keys = b"0", []
    while True:
        sock.sendall(resp([b"SCAN", cursor, b"COUNT", b"1000"]))
        cursor, got = r.read()
        keys += got
        if cursor == b"0":
            break
    kinds = {}
    for k in sorted(keys):
        sock.sendall(resp([b"TYPE", k]))
        t = r.read()
        size = ""
        if t in (b"set", b"zset"):
            sock.sendall(resp([b"SCARD" if t == b"set" else b"ZCARD", k]))
            size = r.read()
        family = re.sub(rb"[0-9a-f]{8}-[0-9a-f-]{27}", b"<id>", k)
        got = kinds.setdefault((family, t), [0, 0])
        got[0] += 1
        got[1] += size or 0
    for (family, t), (n, size) in sorted(kinds.items()):
        print(f"  {family.decode()} {t.decode()} {n} keys {size} members")
    for k, v in errors.items():
        print(f"  error replies: {v} x {k.decode(errors='replace')}")


def script_name(text):
    for mark, name in ((CLAIM_MARK, "claim"), ("'unique_entry', 'dependents', 'staged'", "completion")):
        if mark.encode() in text:
            return name
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(port, folder, under=()):
    proc = subprocess.Popen([*under, "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", folder, "--lua-time-limit", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(6000):
        try:
            return proc, socket.create_connection(("127.0.0.1", port), timeout=None)
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("redis-server did not start")


def workload(kind, url, args):
    """Runs one of the workloads other than the worker run (see the module's text)."""
    import cloudpickle
    from redis_worker_bench import DB_TARVON, db_url, flush

    from tarvon._tarvon import PyWorkflowBuilder, VeZadad
    import redis_commands_bench as b

    if kind == "enqueue":
        b.enqueue_runs(url, args.jobs)
        print(f"enqueue: {args.jobs} jobs one per call, then 100 per call")
        return
    flush(url, DB_TARVON)
    engine = VeZadad(backend="redis", db_url=db_url(url, DB_TARVON))
    payload = cloudpickle.dumps(((), {}))
    if kind in ("purge", "batch"):
        per_call = 100 if kind == "purge" else args.batch
        for start in range(0, args.jobs, per_call):
            n = min(per_call, args.jobs - start)
            engine.enqueue_batch(["noop"] * n, [payload] * n)
        if kind == "purge":
            print(f"purge: {engine.purge_queue('default')} jobs ended")
        else:
            print(f"batch: {args.jobs} jobs {per_call} per call")
        return
    builder = PyWorkflowBuilder()
    names = [f"s{i}" for i in range(args.width)]
    for name in names:
        builder.add_step(name, "bench.noop")
    dag, meta = builder.serialize()
    run_id = engine.submit_workflow("bench-cancel", 1, dag, meta, {name: payload for name in names}).run_id
    engine.cancel_workflow_run(run_id)
    print(f"cancel: a run of {args.width} steps {engine.get_workflow_run_status(run_id).state}")


def capture(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory(prefix="tarvon-capture-") as folder:
        port = free_port()
        proc, sock = start_server(port, folder)
        url = f"redis://127.0.0.1:{port}"
        try:
            sock.sendall(resp([b"MONITOR"]))
            out = open(args.out, "wb")
            stop = threading.Event()

            def drain():
                sock.settimeout(0.2)
                while True:
                    try:
                        chunk = sock.recv(1 << 20)
                    except socket.timeout:
                        if stop.is_set():
                            return
                        continue
                    if not chunk:
                        return
                    out.write(chunk)

            t = threading.Thread(target=drain)
            t.start()
            import redis_commands_bench as b
            if args.workload:
                workload(args.workload, url, args)
            elif args.width:
                secs = b.wide_run(url, args.width, args.workers)[0]
                print(f"wide run of {args.width + 1} nodes: {secs:.2f} s")
            else:
                rate, done, _, _, _ = b.worker_run(url, args.jobs, args.keyed)
                print(f"worker run: {done} jobs, {rate:,.0f} jobs/s")
            time.sleep(0.5)
            stop.set()
            t.join()
            out.close()
        finally:
            proc.terminate()
            proc.wait()
    # The reply lines of MONITOR start with "+"; keep the command lines alone.
    with open(args.out, "rb") as f:
        text = f.read()
    with open(args.out, "wb") as f:
        for line in text.split(b"\r\n"):
            if line.startswith(b"+"):
                f.write(line[1:] + b"\n")


def replay(args):
    mark = getattr(args, "from").encode()
    cmds = list(commands(args.capture))
    start_shas = set()
    for _, a in cmds:
        if a[0].upper() == b"SCRIPT" and len(a) > 2 and a[1].upper() == b"LOAD" and \
                mark in a[2]:
            start_shas.add(hashlib.sha1(a[2]).hexdigest().encode())
        if a[0].upper() == b"EVAL" and mark in a[1]:
            start_shas.add(hashlib.sha1(a[1]).hexdigest().encode())
    names = {}
    for _, a in cmds:
        if a[0].upper() == b"SCRIPT" and len(a) > 2 and a[1].upper() == b"LOAD" and script_name(a[2]):
            names[hashlib.sha1(a[2]).hexdigest().encode()] = script_name(a[2])
    start = None
    for i, (_, a) in enumerate(cmds):
        name = a[0].upper()
        if (name == b"EVALSHA" and a[1].lower() in start_shas) or (name == b"EVAL" and mark in a[1]):
            start = i
            break
    if start is None:
        sys.exit(f"the capture holds no call of the script that holds {mark!r}")
    # --swap SHA=FILE: the script of that SHA1 replayed as FILE's text (one script's new text measured on the
    # arguments an old build sent it: only for a change that keeps the script's arguments).
    swaps = {}
    for s in args.swap:
        sha, path = s.split("=", 1)
        with open(path, "rb") as f:
            text = f.read()
        swaps[sha.lower().encode()] = (text, hashlib.sha1(text).hexdigest().encode())
    if swaps:
        for i, (d, a) in enumerate(cmds):
            name = a[0].upper()
            if name == b"SCRIPT" and len(a) > 2 and a[1].upper() == b"LOAD":
                got = swaps.get(hashlib.sha1(a[2]).hexdigest().encode())
                if got:
                    cmds[i] = (d, [a[0], a[1], got[0]])
                    if hashlib.sha1(a[2]).hexdigest().encode() in names:
                        names[got[1]] = names[hashlib.sha1(a[2]).hexdigest().encode()]
            elif name == b"EVALSHA" and a[1].lower() in swaps:
                cmds[i] = (d, [a[0], swaps[a[1].lower()][1], *a[2:]])
            elif name == b"EVAL":
                got = swaps.get(hashlib.sha1(a[1]).hexdigest().encode())
                if got:
                    cmds[i] = (d, [a[0], got[0], *a[2:]])
    with tempfile.TemporaryDirectory(prefix="tarvon-replay-") as folder:
        out_file = os.path.join(folder, "callgrind.out")
        port = free_port()
        under = [] if args.check else ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}"]
        proc, sock = start_server(port, folder, under)
        replies = Replies(sock)
        db = None
        pending = 0
        errors = {}

        def flush():
            nonlocal pending
            for _ in range(pending):
                line = replies.skip()
                if line.startswith(b"-"):
                    key = line[:60]
                    errors[key] = errors.get(key, 0) + 1
            pending = 0

        try:
            for i, (d, a) in enumerate(cmds):
                if i == start and args.split:
                    for c in ([b"CONFIG", b"SET", b"slowlog-log-slower-than", b"0"],
                              [b"CONFIG", b"SET", b"slowlog-max-len", b"1000000"], [b"SLOWLOG", b"RESET"]):
                        sock.sendall(resp(c))
                        pending += 1
                if i == start and not args.check:
                    flush()
                    subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True, capture_output=True)
                name = a[0].upper()
                if i > start and name == b"ECHO" and a[1:] == [RUN_END.encode()]:
                    break
                if name in SKIPPED or (i > start and name in (b"FLUSHDB", b"FLUSHALL")):
                    continue  # the bench's own clean-up after the run is not the run's
                if name in (b"XREAD", b"XREADGROUP"):
                    a = list(a)
                    for k in range(1, len(a) - 1):
                        if a[k].upper() == b"BLOCK":
                            del a[k:k + 2]
                            break
                if d != db:
                    sock.sendall(resp([b"SELECT", str(d).encode()]))
                    pending += 1
                    db = d
                sock.sendall(resp(a))
                pending += 1
                if pending >= 64:
                    flush()
            flush()
            if args.check:
                check_state(sock, db, errors)
                return
            subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, capture_output=True)
            shares = slowlog_shares(sock, names) if args.split else {}
        finally:
            sock.close()
            proc.terminate()
            proc.wait()
        # The dump asked for after the run (the counts since the zeroing), not the one at the server's exit.
        dump = None
        for f in os.listdir(folder):
            if f.startswith("callgrind.out"):
                with open(os.path.join(folder, f)) as fh:
                    head = fh.read(4096)
                if re.search(r"^trigger: .*[Cc]allgrind_control|^trigger: Client Request", head, re.M) or \
                        "trigger: Program termination" not in head:
                    dump = os.path.join(folder, f)
        if dump is None:
            sys.exit("callgrind wrote no dump of the run phase: " + ", ".join(os.listdir(folder)))
        total = None
        with open(dump) as fh:
            for line in fh:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        per = args.nodes or args.jobs
        print(f"run phase: {len(cmds) - start} commands replayed, {total / 1e6:,.1f}M server instructions, "
              f"{total / per / 1e3:,.1f}k per {'node' if args.nodes else 'job'}")
        ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", dump],
                             capture_output=True, text=True).stdout
        scripts = re.search(r"^\s*([\d,]+) \(.*\blua_pcall\b", ann, re.M)
        if scripts:
            n = int(scripts.group(1).replace(",", ""))
            print(f"  in scripts (lua_pcall): {n / 1e6:,.1f}M, {n / per / 1e3:,.1f}k per "
                  f"{'node' if args.nodes else 'job'}")
        spent = sum(v[1] for v in shares.values()) or 1
        for k, (calls, us) in sorted(shares.items(), key=lambda kv: -kv[1][1])[:8]:
            print(f"  {k:24s} {calls:6d} calls   {100 * us / spent:5.1f} % of the server's command time "
                  f"(~{total * us / spent / per / 1e3:,.1f}k instructions per {'node' if args.nodes else 'job'})")
        for k, v in sorted(errors.items(), key=lambda kv: -kv[1]):
            print(f"  error replies: {v} x {k.decode(errors='replace')}")
        if args.top:
            ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", f"--threshold=99", dump],
                                 capture_output=True, text=True).stdout
            shown = 0
            for line in ann.splitlines():
                if re.match(r"^\s*[\d,]+ \(", line):
                    print("  " + line.strip())
                    shown += 1
                    if shown >= args.top:
                        break
        if args.keep:
            shutil.copy(dump, args.keep)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    c = sub.add_parser("capture")
    c.add_argument("--out", required=True)
    c.add_argument("--jobs", type=int, default=5000)
    c.add_argument("--width", type=int, default=0)
    c.add_argument("--workers", type=int, default=4)
    c.add_argument("--workload", choices=("enqueue", "batch", "purge", "cancel"))
    c.add_argument("--batch", type=int, default=1000)
    c.add_argument("--keyed", action="store_true", help="the worker run's jobs each with a unique key of its own")
    r = sub.add_parser("replay")
    r.add_argument("capture")
    r.add_argument("--jobs", type=int, default=5000)
    r.add_argument("--nodes", type=int, default=0)
    r.add_argument("--top", type=int, default=0)
    r.add_argument("--check", action="store_true",
                   help="replay without valgrind and print what the run left (its keys by kind, set sizes)")
    r.add_argument("--split", action="store_true",
                   help="split the run's instructions by script and command (the server's slow log, which adds "
                        "its own cost to the total)")
    r.add_argument("--keep", help="copy the callgrind dump of the run phase here")
    r.add_argument("--from", default=CLAIM_MARK, metavar="TEXT",
                   help="start counting at the first call of the script whose text holds TEXT (default: the claim)")
    r.add_argument("--swap", action="append", default=[], metavar="SHA=FILE",
                   help="replay the script of that SHA1 as the text of FILE (a change that keeps its arguments)")
    args = ap.parse_args()
    if args.what == "capture":
        capture(args)
    else:
        replay(args)


if __name__ == "__main__":
    main()
