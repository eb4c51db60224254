"""Bad input refused at once: queue arguments, enqueue arguments, store files that cannot be opened, a busy
store, a store that fails under a running worker, and the log lines that show what happened."""

import ctypes
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import native_testing
from input_stores import shown

import tarvon
from tarvon._tarvon import VeZadad


@pytest.fixture
def db(tmp_path):
    return tmp_path / "q.db"


@pytest.fixture
def q(db):
    return VeZadad(str(db))


def count(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]


def run_script(code, cwd, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


# ---- the queue's own arguments ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exc, names",
    [
        ({"db_path": ""}, ValueError, "db_path"),
        ({"db_path": "q.db\x00x"}, ValueError, "db_path"),
        ({"workers": -1}, OverflowError, "workers"),
        ({"pool_size": 2**32}, OverflowError, "pool_size"),
        ({"result_ttl": -1}, ValueError, "result_ttl"),
    ],
)
def test_a_bad_queue_argument_is_refused_and_creates_no_file(tmp_path, monkeypatch, kwargs, exc, names):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as info:
        VeZadad(**kwargs)
    assert type(info.value) is exc
    assert names in str(info.value)
    assert list(tmp_path.iterdir()) == []


# ---- enqueue ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, exc, names",
    [
        (("", b"p"), {}, ValueError, "task_name"),
        (("t" * 2000, b"p"), {}, ValueError, "task_name"),
        (("t", b"p"), {"queue": ""}, ValueError, "queue"),
        (("t", b"p"), {"queue": "q" * 2000}, ValueError, "queue"),
        (("t", b"p"), {"max_retries": -1}, ValueError, "max_retries"),
        (("t", b"p"), {"metadata": "{not json"}, ValueError, "metadata"),
        (("t", b"p"), {"metadata": "[1, 2]"}, ValueError, "metadata"),
        (("t", b"p"), {"metadata": '"text"'}, ValueError, "metadata"),
        (("t", b"p"), {"priority": 2**40}, OverflowError, "priority"),
        (("t", b"p"), {"max_retries": -(2**40)}, OverflowError, "max_retries"),
        (("t", b"p"), {"delay_seconds": -1.0}, ValueError, "delay_seconds"),
        (("t", "text"), {}, TypeError, "payload"),
        (("t", b"p"), {"depends_on": "abc"}, TypeError, "depends_on"),
    ],
)
def test_a_bad_enqueue_argument_is_refused_and_writes_nothing(q, db, args, kwargs, exc, names):
    with pytest.raises(exc) as info:
        q.enqueue(*args, **kwargs)
    assert type(info.value) is exc
    assert names in str(info.value)
    assert count(db) == 0


@pytest.mark.parametrize(
    "kwargs, names",
    [
        ({"task_names": ["a", ""], "payloads": [b"1", b"2"]}, "task_names[1]"),
        ({"task_names": ["a"], "payloads": [b"1"], "queues": [""]}, "queues[0]"),
        ({"task_names": ["a"], "payloads": [b"1"], "max_retries_list": [-1]}, "max_retries_list[0]"),
        ({"task_names": ["a", "b"], "payloads": [b"1", b"2"], "metadata_list": [None, "[]"]}, "metadata_list[1]"),
    ],
)
def test_a_bad_batch_entry_refuses_the_whole_batch(q, db, kwargs, names):
    with pytest.raises(ValueError) as info:
        q.enqueue_batch(**kwargs)
    assert names in str(info.value)
    assert count(db) == 0


def test_what_the_queue_accepts_on_purpose_still_passes(q, db):
    # A negative timeout or result lifetime is accepted as given; an object as metadata is fine.
    job = q.enqueue("t", b"p", timeout=-1, result_ttl=-1, metadata='{"k": [1]}', max_retries=0)
    assert job.timeout_ms == -1000
    assert job.metadata == '{"k": [1]}'
    # The queue's own defaults are taken as given, a negative retry default included.
    lenient = VeZadad(str(db), default_retry=-1, default_timeout=-1)
    assert lenient.enqueue("t", b"p").max_retries == -1
    assert count(db) == 2


@pytest.mark.parametrize(
    "args, kwargs, exc, names",
    [
        ("ab", None, TypeError, "args"),
        ({"a": 1}, None, TypeError, "args"),
        ((), [("a", 1)], TypeError, "kwargs"),
        ((), "a=1", TypeError, "kwargs"),
        ((threading.Lock(),), None, TypeError, "args cannot be pickled: TypeError: cannot pickle"),
        ((1,), {"lock": threading.Lock()}, TypeError, "kwargs cannot be pickled: TypeError: cannot pickle"),
    ],
)
def test_the_package_refuses_args_and_kwargs_of_the_wrong_type_or_that_cannot_be_pickled(db, args, kwargs, exc,
                                                                                        names):
    queue = tarvon.Queue(db_path=str(db))
    with pytest.raises(exc) as info:
        queue.enqueue("t", args, kwargs)
    assert names in str(info.value)
    assert count(db) == 0


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((threading.Lock(),), {}, "args cannot be pickled: TypeError: cannot pickle"),
        ((1,), {"lock": threading.Lock()}, "kwargs cannot be pickled: TypeError: cannot pickle"),
    ],
)
def test_a_tasks_own_call_refuses_arguments_that_cannot_be_pickled_naming_them(db, args, kwargs, text):
    queue = tarvon.Queue(db_path=str(db))

    @queue.task(name="t")
    def t(*args, **kwargs):
        pass

    with pytest.raises(TypeError) as info:
        t.delay(*args, **kwargs)
    assert text in str(info.value)
    assert count(db) == 0


def test_a_refused_dependency_is_named_once(q):
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"p", depends_on=["missing-id"])
    assert str(info.value) == "dependency not found: job missing-id is missing, dead or cancelled"


# ---- store files that cannot be opened -----------------------------------------------------------------------


def _directory(path):
    path.mkdir()


def _random_bytes(path):
    path.write_bytes(os.urandom(64 * 1024))


def _text(path):
    path.write_text("name,amount\nwidgets,3\n" * 200)


def _truncated(path):
    VeZadad(str(path))  # a real store, migrated, then cut short
    with open(path, "r+b") as f:
        f.truncate(4096 + 1000)


@pytest.mark.parametrize("make", [_directory, _random_bytes, _text, _truncated],
                         ids=["directory", "random-bytes", "text-file", "truncated"])
def test_a_store_that_cannot_open_fails_at_once_naming_the_path(tmp_path, make):
    path = tmp_path / "store.db"
    make(path)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        VeZadad(str(path))
    assert time.monotonic() - started < 5
    # Named as every value is: cut past 64 bytes, with its length.
    assert f"store {shown(str(path))}: " in str(info.value)
    assert "timed out" not in str(info.value)


def test_a_store_in_a_read_only_directory_fails_at_once_naming_the_path(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    os.chmod(locked, 0o555)
    path = locked / "store.db"
    code = textwrap.dedent(f"""
        import time
        from tarvon._tarvon import VeZadad
        started = time.monotonic()
        try:
            VeZadad({str(path)!r})
        except RuntimeError as e:
            print(round(time.monotonic() - started, 3)); print(e)
        else:
            print("opened")
    """)
    command = [sys.executable, "-c", code]
    if os.getuid() == 0:
        # The superuser writes into any directory unless it gives up overriding file permissions.
        drop = "-dac_override,-dac_read_search"
        command = ["setpriv", f"--inh-caps={drop}", f"--bounding-set={drop}", "--", *command]
    out = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    elapsed, _, message = out.stdout.partition("\n")
    assert float(elapsed) < 5, out.stdout
    assert f"store {shown(str(path))}: " in message


# ---- a busy store ------------------------------------------------------------------------------------------------

HOLD_WRITE_LOCK = """
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
c.execute("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('holder', 'x', 0)")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
print("released", flush=True)
"""


def test_a_writer_holding_the_lock_past_the_busy_timeout_delays_an_enqueue_but_does_not_fail_it(db):
    # SQLite's busy timeout of each attempt shortened from 5 s to 0.3 s for the connections opened here, so that a
    # writer holding the lock for 1.5 s outlasts several attempts.
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_connection_busy_timeout_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_connection_busy_timeout_ms(300)
    try:
        q = VeZadad(str(db))
        holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, str(db), "1.5"], stdout=subprocess.PIPE,
                                  text=True)
        opened = []
        try:
            assert holder.stdout.readline().strip() == "locked"
            # Opening the migrated store meanwhile waits too, and does not fail either.
            opener = threading.Thread(target=lambda: opened.append(VeZadad(str(db))))
            opener.start()
            started = time.monotonic()
            job = q.enqueue("t", b"p")
            waited = time.monotonic() - started
            opener.join(60)
            assert holder.stdout.readline().strip() == "released"
        finally:
            holder.wait(30)
    finally:
        lib.tarvon_testing_set_connection_busy_timeout_ms(5000)
    assert holder.returncode == 0
    assert waited > 1.0  # it really waited past several busy timeouts
    assert len(opened) == 1
    assert job.status == "pending"
    assert count(db) == 1


# ---- a store that fails under a running worker ----------------------------------------------------------------


def test_a_worker_whose_store_fails_every_poll_stops_and_raises_the_stores_error(q, db):
    # The store loses its jobs table under the open queue: every claim fails from now on.
    with sqlite3.connect(db) as c:
        c.execute("DROP TABLE jobs")
    q.begin_run()
    try:
        with pytest.raises(RuntimeError) as info:
            q.run_worker({}, [], drain_timeout_secs=1)
    finally:
        q.end_run()
    assert str(info.value) == "worker stopped: the store failed 5 polls in a row: storage error: no such table: jobs"


# ---- logs without set-up -------------------------------------------------------------------------------------

WORKER_SCRIPT = """
import sqlite3, threading
{setup}
import tarvon

queue = tarvon.Queue(db_path="q.db")

@queue.task(name="add")
def add(a, b):
    return a + b

job = queue.enqueue({task!r}, (1, 2), max_retries=0)
STATUS = {{2: "complete", 4: "dead"}}

def settled():
    with sqlite3.connect("q.db") as c:
        rows = c.execute("SELECT status FROM jobs WHERE id = ? UNION ALL SELECT status FROM archived_jobs "
                         "WHERE id = ?", (job.id, job.id)).fetchall()
    return next((STATUS[s] for (s,) in rows if s in STATUS), None)

def stop_when_settled():
    while settled() is None:
        threading.Event().wait(0.02)
    queue.engine.request_shutdown()

threading.Thread(target=stop_when_settled, daemon=True).start()
queue.run_worker(worker_id="w-1")
print("status", settled())
"""


def run_worker_script(tmp_path, task, level=None):
    """Runs WORKER_SCRIPT for one job of `task`, with `logging.basicConfig(level=...)` when a level is given."""
    setup = "" if level is None else f"import logging\nlogging.basicConfig(level=logging.{level})"
    out = run_script(WORKER_SCRIPT.format(setup=setup, task=task), cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    return out


def test_the_unknown_task_warning_shows_without_any_logging_set_up(tmp_path):
    out = run_worker_script(tmp_path, "nope")
    assert "status dead" in out.stdout
    assert "unknown task name 'nope'" in out.stderr
    # Python's last-resort handler shows warnings only: no start line here.
    assert "started" not in out.stderr


def test_the_start_and_stop_lines_show_at_info_level(tmp_path):
    out = run_worker_script(tmp_path, "add", "INFO")
    assert "status complete" in out.stdout
    started = f"INFO:_tarvon.py_queue.worker:[tarvon] worker w-1 started: store sqlite {tmp_path / 'q.db'}, " \
              "queues default, task threads "
    assert started in out.stderr
    assert "INFO:_tarvon.py_queue.worker:[tarvon] worker w-1 stopped: 1 completed, 0 retried, 0 dead" in out.stderr
    assert "unknown task name" not in out.stderr


def test_each_outcome_has_a_debug_line(tmp_path):
    out = run_worker_script(tmp_path, "add", "DEBUG")
    assert "DEBUG:tarvon_core.scheduler.results:[tarvon] job " in out.stderr
    assert "(add) completed" in out.stderr


def test_an_ignored_setting_is_warned_about(q):
    import logging

    seen = []

    class Collect(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelno, record.getMessage()))

    handler = Collect()
    logging.getLogger().addHandler(handler)
    try:
        q.begin_run()
        q.request_shutdown()
        try:
            q.run_worker({}, [], threads=4)
        finally:
            q.end_run()
    finally:
        logging.getLogger().removeHandler(handler)
    warnings = [m for _, level, m in seen if level == logging.WARNING]
    assert any("threads=4" in m for m in warnings), seen


# ---- a large payload ---------------------------------------------------------------------------------------------


def test_a_large_payload_is_copied_at_most_twice_on_its_way_into_the_store(tmp_path):
    code = """
        import os, resource
        from tarvon._tarvon import VeZadad
        q = VeZadad("q.db")
        q.enqueue("warm-up", b"x")
        payload = os.urandom(64 * 2**20)  # the most a job may carry
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        job = q.enqueue("t", payload)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert job.payload_bytes == payload
        print((after - before) * 1024 / len(payload))
    """
    out = run_script(code, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 3.0
