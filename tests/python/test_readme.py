"""The README's marked code blocks, run as a reader would run them (readme_blocks.py says how a block is marked):
written into a folder of the test's own and started with this interpreter, on each store the tests have. The README
selects the store of `app.py` through SHOP_DB_URL (a SQLite file in the folder when unset), so each example runs
on a fresh SQLite file, PostgreSQL database and Redis logical database.

What a block prints is compared with its output block; the worker script is stopped with Ctrl-C (SIGINT) and
SIGTERM and must end cleanly; the events example posts to the README's own receiver on loopback and appends to a
stream on the test Redis.
"""

import importlib
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import pg_database
from readme_blocks import README, ReadmeBlocks, read_blocks

BLOCKS = ReadmeBlocks()

# Every run block a test below runs; the first test holds the README to it.
RUN = {"app.py", "worker.py", "shop.py", "steps_demo.py", "topics_demo.py", "fan_out.py", "compensation.py",
       "events_demo.py", "receiver.py"}
# The examples that run their worker in their own process over app.py.
IN_PROCESS = ["steps_demo.py", "topics_demo.py", "fan_out.py", "compensation.py"]

# Seconds a README program may take before the test gives up on it (a loaded machine is slow, never this slow).
PROGRAM_LIMIT = 180


def test_every_marked_block_is_run_and_every_other_python_block_compiles():
    assert BLOCKS.names("run") == RUN
    assert BLOCKS.names("output") <= BLOCKS.names("run")
    for block in BLOCKS.unmarked:
        if block.lang == "python":
            compile(block.text, f"README.md:{block.line}", "exec")


def test_the_pages_the_readme_and_its_docs_link_to_exist():
    pages = [README, *sorted((README.parent / "docs").glob("*.md"))]
    missing = []
    for page in pages:
        links = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8"))
        assert links, f"{page.name} links to no page"
        missing += [f"{page.name}: {link}" for link in links if not (page.parent / link).exists()]
    assert missing == []


# A dotted name of the package as the pages write it (`tarvon.Queue`, `tarvon.steps.errors`); a file name
# (".tarvon/tarvon.db") or a longer dotted word ("org.example.tarvon.job.started") is not one.
_PACKAGE_NAME = re.compile(r"(?<![\w./-])tarvon(?:\.\w+)+")
_FROM_IMPORT = re.compile(r"\bfrom (tarvon(?:\.\w+)*) import \(?([\w, ]+)")


def resolves(dotted):
    """Whether `dotted` names a module of the installed package, or an attribute reached from one."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for attribute in parts[cut:]:
            if not hasattr(found, attribute):
                return False
            found = getattr(found, attribute)
        return True
    return False


def test_every_name_of_the_package_the_readme_and_its_docs_use_exists():
    pages = [README, *sorted((README.parent / "docs").glob("*.md"))]
    used = set()
    for page in pages:
        text = page.read_text(encoding="utf-8")
        used |= {(page.name, name) for name in _PACKAGE_NAME.findall(text)}
        for module, names in _FROM_IMPORT.findall(text):
            used |= {(page.name, f"{module}.{name.split(' as ')[0].strip()}") for name in names.split(",")
                     if name.strip()}
    assert {"tarvon.Queue", "tarvon.PyTaskConfig", "tarvon.steps"} <= {name for _, name in used}
    assert sorted(f"{page}: {name}" for page, name in used if not resolves(name)) == []


def test_the_settings_page_gives_every_keyword_of_queue_with_its_default():
    import inspect

    from tarvon import Queue

    rows = re.findall(r"^\| `(\w+)` \| `([^`]*)` \|", (README.parent / "docs" / "settings.md").read_text(
        encoding="utf-8"), re.M)
    given = {p.name: repr(p.default) for p in inspect.signature(Queue.__init__).parameters.values() if p.name != "self"}
    assert [name for name, _ in rows] == list(given)
    assert dict(rows) == given


@pytest.mark.parametrize("text, message", [
    ("<!-- run: a.py -->\n\nsome words\n```python\n```\n", "README.md:1: marker not followed by a fenced block"),
    ("<!-- run: a.py -->\n```python\nx = 1\n", "README.md:2: fence never closed"),
    ("<!-- run: a.py -->\n```\n```\n<!-- run: a.py -->\n```\n```\n", "README.md:5: run block 'a.py' given twice"),
    ("text\n<!-- output: a.py -->\n", "README.md:2: marker without a block after it"),
])
def test_a_misplaced_marker_is_refused(text, message):
    with pytest.raises(ValueError) as info:
        read_blocks(text)
    assert str(info.value) == message


def test_blocks_are_read_with_their_marks():
    text = "x\n<!-- run: a.py -->\n\n```python\nprint(1)\n```\n```sh\nls\n```\n"
    blocks = read_blocks(text)
    assert [(b.kind, b.name, b.lang, b.text, b.line) for b in blocks] == [
        ("run", "a.py", "python", "print(1)\n", 4), ("", "", "sh", "ls\n", 7)]
    assert README.name == "README.md" and README.exists()


@pytest.fixture(params=["sqlite", "postgres", "redis"])
def shop_env(request, tmp_path):
    """The environment of a README program on one store: SHOP_DB_URL names a fresh database of the test's own (unset
    for SQLite, whose file app.py makes in the test's folder)."""
    env = {k: v for k, v in os.environ.items() if k != "SHOP_DB_URL"}
    if request.param == "sqlite":
        yield env
    elif request.param == "postgres":
        with pg_database(request.getfixturevalue("pg_url")) as url:
            yield {**env, "SHOP_DB_URL": url}
    else:
        url, _client = request.getfixturevalue("redis_db")
        yield {**env, "SHOP_DB_URL": url}


def run_program(folder, name, env):
    """Runs README program `name` in `folder` to its end; its standard output. A failure shows its error output."""
    done = subprocess.run([sys.executable, name], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=PROGRAM_LIMIT)
    assert done.returncode == 0, f"{name} exited {done.returncode}:\n{done.stderr[-4000:]}"
    return done.stdout


def default_sigint():
    # A child of a process that ignores SIGINT would ignore it too, and Python would install no Ctrl-C handler.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Program:
    """A README program running in the background; its error output is collected line by line as it comes."""

    def __init__(self, folder, name, env, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen([sys.executable, name], cwd=folder, env=env, stdout=stdout,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # the end of the output
            self._cond.notify_all()

    def wait_for_line(self, text, whole=False):
        """Waits until a line of its error output holds `text` (is `text`, with `whole`); fails when the program
        ends first."""
        def found(line):
            return line is None or (line.rstrip("\n") == text if whole else text in line)

        with self._cond:
            ok = self._cond.wait_for(lambda: any(found(line) for line in self.lines), PROGRAM_LIMIT)
            assert ok and None not in self.lines, f"no line with {text!r}:\n{''.join(filter(None, self.lines))}"

    def stop(self, signum):
        """Sends `signum`; waits for the end. (exit code, the error output written after the signal)."""
        with self._cond:
            mark = len(self.lines)
        self.proc.send_signal(signum)
        code = self.proc.wait(PROGRAM_LIMIT)
        self._reader.join(PROGRAM_LIMIT)
        return code, "".join(filter(None, self.lines[mark:]))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_the_app_runs_under_its_worker_process_and_the_worker_stops_cleanly(tmp_path, shop_env, stop_signal):
    BLOCKS.write(tmp_path, "app.py", "worker.py", "shop.py")
    worker = Program(tmp_path, "worker.py", shop_env)
    try:
        worker.wait_for_line("started: store ")
        assert run_program(tmp_path, "shop.py", shop_env) == BLOCKS.output("shop.py")
        # o-2's failure is logged with its traceback, and its move to the dead letters, by the worker's threads
        # on their own time: shop.py may have read the outcome before they reach the pipe. What is read after the
        # signal must be the stop's alone.
        worker.wait_for_line("ValueError: order o-2: nothing to charge", whole=True)
        worker.wait_for_line("moved to the dead-letter queue after 1 attempt")
        code, after = worker.stop(stop_signal)
    finally:
        worker.kill()
    assert code == 0, after
    assert "Traceback" not in after and "KeyboardInterrupt" not in after, after
    assert "stopped: 1 completed, 0 retried, 1 dead" in after, after


@pytest.mark.parametrize("name", IN_PROCESS)
def test_an_in_process_example_runs_on_every_store(tmp_path, shop_env, name):
    BLOCKS.write(tmp_path, "app.py", name)
    assert run_program(tmp_path, name, shop_env) == BLOCKS.output(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_listener(port, receiver):
    for _ in range(PROGRAM_LIMIT * 20):
        assert receiver.poll() is None, "the receiver ended"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail("the receiver never listened")


def test_events_reach_the_readme_receiver_and_a_redis_stream(tmp_path, redis_db):
    from redis_fixtures import RedisClient

    url, _client = redis_db
    BLOCKS.write(tmp_path, "events_demo.py", "receiver.py")
    port = free_port()
    env = {**os.environ, "HOOK_PORT": str(port), "HOOK_URL": f"http://127.0.0.1:{port}/events",
           "EVENTS_REDIS_URL": url}
    receiver = subprocess.Popen([sys.executable, "receiver.py"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                text=True)
    try:
        wait_for_listener(port, receiver)
        assert run_program(tmp_path, "events_demo.py", env) == BLOCKS.output("events_demo.py")
    finally:
        receiver.kill()
        posted = receiver.communicate(timeout=PROGRAM_LIMIT)[0].split("\n")[:-1]
    # Each of the three jobs started and completed, each event posted once.
    seen = sorted(line.split() for line in posted)
    jobs = sorted({job for _type, job in seen})
    assert len(jobs) == 3
    assert seen == sorted([t, j] for j in jobs for t in ("org.morquell.tarvon.job.started",
                                                          "org.morquell.tarvon.job.completed"))
    # The stream holds the three completions, as its filter asks.
    db = int(url.rsplit("/", 1)[1])
    client = RedisClient(url, db)
    try:
        entries = client.command("XRANGE", "shop-events", "-", "+")
    finally:
        client.close()
    fields = [dict(zip(e[1][::2], e[1][1::2])) for e in entries]
    assert sorted(f[b"type"] for f in fields) == [b"org.morquell.tarvon.job.completed"] * 3
    assert sorted(f[b"id"].split(b":")[0].decode() for f in fields) == jobs
    assert {f[b"source"] for f in fields} == {b"/shop"}


def readme_event_types():
    """{EventType member name: [data keys]} from the README's table of in-process event types."""
    rows = re.findall(r"^\| `(\w+)` \| [^|]+ \| ([^|]+) \|$", README.read_text(), re.M)
    return {name: re.findall(r"`(\w+)`", keys) for name, keys in rows if name.isupper()}


def test_every_event_type_the_readme_names_is_delivered_to_a_listener_with_the_keys_it_lists(tmp_path, monkeypatch):
    import tarvon.queue
    from tarvon import EventType, Queue, TaskCancelledError, context
    from worker_jobs import WorkerThread, wait_until

    table = readme_event_types()
    named = set(re.findall(r"EventType\.(\w+)", README.read_text()))
    assert named <= set(EventType.__members__), named - set(EventType.__members__)
    assert sorted(table) == sorted(EventType.__members__)

    # The job events, from a real worker: a job failing twice (a retry, then the dead letters) and a cancelled one.
    monkeypatch.setattr(context, "_queue_ref", None)
    q = Queue(db_path=str(tmp_path / "e.db"), workers=1)
    got = {}
    for member in EventType:
        q.on_event(member, lambda kind, data: got.setdefault(kind.name, list(data)))

    @q.task(name="fails", max_retries=1)
    def fails():
        raise RuntimeError("no")

    @q.task(name="gives_up")
    def gives_up():
        raise TaskCancelledError("not today")

    fails.delay()
    gives_up.delay()
    run = WorkerThread(q.run_worker, drain_timeout_secs=2)
    assert wait_until(lambda: {"JOB_RETRYING", "JOB_DEAD", "JOB_CANCELLED"} <= set(got), timeout=60), got
    run.stop(q.engine)

    # A worker that the reap finds dead, from the queue's reaper loop over an engine that reports one.
    class Reaper:
        def _run_thread(self, own):
            pass

        def _reap_dead_workers(self, worker_id):
            stop.set()
            return ["w-dead"]

    stop = threading.Event()
    monkeypatch.setattr(tarvon.queue, "REAP_INTERVAL", 0.01)
    monkeypatch.setattr(q, "engine", Reaper())
    q._reap_loop("w-1", stop)
    assert got == table
