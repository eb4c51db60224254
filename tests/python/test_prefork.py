"""run_worker(pool="prefork"): jobs run in real child processes started from an application file."""

import ctypes
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading

import cloudpickle
import pytest

import native_testing
import tarvon._tarvon as native
from tarvon import Queue, context
from tarvon._tarvon import PyTaskConfig
from input_stores import shown
from worker_jobs import rows, wait_until as wait_for

# A guard against a hang only, far beyond a loaded host's time.
WAIT = 120.0


def wait_until(predicate, timeout=WAIT):
    return wait_for(predicate, timeout)

APP = textwrap.dedent(
    """
    import os, signal, subprocess, sys, time
    from tarvon import Queue, steps
    from tarvon.context import current_job

    D = os.environ["PREFORK_TEST_DIR"]
    q = Queue(db_path=os.environ["PREFORK_TEST_DB"])

    def mark(name, text=""):
        with open(os.path.join(D, name), "a") as f:
            f.write(text)

    @q.task(name="pid")
    def pid(n):
        return os.getpid()

    @q.task(name="together", max_retries=0)
    def together(tag):
        mark(f"together-{tag}", str(os.getpid()))
        end = time.monotonic() + 20
        while len([n for n in os.listdir(D) if n.startswith("together-")]) < 2 and time.monotonic() < end:
            time.sleep(0.01)
        return os.getpid()

    @q.task(name="first_attempt_hangs", max_retries=2)
    def first_attempt_hangs():
        if current_job().retry_count == 0:
            mark("hanging", str(os.getpid()))
            time.sleep(60)
        return os.getpid()

    @q.task(name="wait_cancel", max_retries=0)
    def wait_cancel():
        mark("waiting", str(os.getpid()))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            time.sleep(0.01)
        return "not cancelled"

    @q.task(name="naps")
    def naps():
        mark("napping", str(os.getpid()))
        time.sleep(1)
        return os.getpid()

    @q.task(name="reads_input")
    def reads_input():
        # A command that reads its standard input to the end, as filters do.
        command = [sys.executable, "-c", "import sys; print(len(sys.stdin.buffer.read()))"]
        return subprocess.run(command, capture_output=True, text=True, timeout=5).stdout.strip()

    @q.task(name="stops_its_processes")
    def stops_its_processes():
        codes = []
        command = subprocess.Popen([sys.executable, "-c", "import sys, time; print(flush=True); time.sleep(60)"],
                                   stdout=subprocess.PIPE)
        command.stdout.readline()
        command.terminate()
        codes.append(command.wait(timeout=20))
        ready, go = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(go, b"x")
            time.sleep(60)
            os._exit(0)
        os.read(ready, 1)
        os.kill(pid, signal.SIGTERM)
        codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        return codes

    @q.task(name="returns_too_much")
    def returns_too_much():
        return b"x" * (64 * 1024 * 1024)

    @q.task(name="fails_oddly", dont_retry_on=[ValueError])
    def fails_oddly(how):
        if how == "long":
            raise ValueError("x" * 100_000)
        raise ValueError("cannot open " + os.fsdecode(b"\\xff"))

    @q.task(name="stepper", max_retries=2)
    def stepper():
        steps.run("side", mark, "side", "x")
        if current_job().retry_count == 0:
            raise RuntimeError("first attempt fails after its step")
        return os.getpid()
    """
)

# A worker run in a process of its own, for a signal to its whole process group.
INTERRUPTED_RUN = textwrap.dedent(
    """
    import os, signal, sys
    from tarvon import Queue

    # A test run started in the background inherits SIGINT ignored from its shell.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    q = Queue(db_path=os.environ["PREFORK_TEST_DB"], workers=1)
    print(q.enqueue("naps", (), max_retries=0).id, flush=True)
    try:
        q.run_worker(pool="prefork", app_path=sys.argv[1], drain_timeout_secs=20)
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
    """
)

FAKE_CHILD = textwrap.dedent(
    """
    import json, os, sys
    log = open(os.path.join(os.environ["PREFORK_TEST_DIR"], f"frames-{os.getpid()}"), "w")
    out, inp = sys.stdout.buffer, sys.stdin.buffer

    def send(header):
        out.write(json.dumps(header).encode() + b"\\n")
        out.flush()

    send({"type": "hello", "executor_id": "fake", "sdk": "fake", "version": "0", "tasks": [], "slots": 1,
          "protocol_version": 1, "capabilities": ["lease"], "token": None})
    while True:
        line = inp.readline()
        if not line:
            break
        h = json.loads(line)
        n = h.get("payload_len") or 0
        if n:
            inp.read(n)
        log.write(h["type"] + "\\n")
        log.flush()
        if h["type"] == "hello_ack" and os.environ.get("FAKE_CHILD_EXIT"):
            sys.exit(0)
        if h["type"] == "job":
            lease = "AAAAAAAAAAA" if os.environ.get("FAKE_CHILD_STALE") else h.get("lease")
            send({"type": "success", "job_id": h["id"], "result_len": None, "task_name": h["task_name"],
                  "wall_time_ns": 1, "lease": lease})
        if h["type"] == "shutdown":
            break
    """
)


@pytest.fixture(autouse=True)
def _native_logs():
    native._init_native_logging()


@pytest.fixture
def env(tmp_path, monkeypatch):
    """The application file, its store and its marker folder, as the children see them."""
    d = tmp_path / "marks"
    d.mkdir()
    db = str(tmp_path / "p.db")
    app = tmp_path / "prefork_app.py"
    app.write_text(APP)
    monkeypatch.setenv("PREFORK_TEST_DIR", str(d))
    monkeypatch.setenv("PREFORK_TEST_DB", db)
    monkeypatch.delenv("TARVON_PYTHON", raising=False)
    yield type("Env", (), {"dir": d, "db": db, "app": str(app), "tmp": tmp_path})
    monkeypatch.setattr(context, "_queue_ref", None)


def job(db, job_id):
    for table in ("jobs", "archived_jobs"):
        found = rows(db, f"SELECT * FROM {table} WHERE id = ?", job_id)
        if found:
            return found[0]
    return None


def completed(db, job_id):
    found = job(db, job_id)
    return found is not None and found["status"] == 2


class Worker:
    """A prefork run_worker call on a thread of its own."""

    def __init__(self, env, workers=2, **kwargs):
        self.q = Queue(db_path=env.db, workers=workers)
        self.error = None
        kwargs.setdefault("drain_timeout_secs", 10)
        self.thread = threading.Thread(target=self._body, args=(env, kwargs), daemon=True)
        self.thread.start()

    def _body(self, env, kwargs):
        try:
            self.q.run_worker(pool="prefork", app_path=env.app, **kwargs)
        except BaseException as exc:  # noqa: BLE001 - the test reports it
            self.error = exc

    def enqueue(self, task, *args, **options):
        return self.q.enqueue(task, args, **options)

    def stop(self, timeout=60.0):
        self.q.engine.request_shutdown()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "run_worker did not return"
        if self.error is not None:
            raise self.error


def result(db, job_id):
    import cloudpickle

    return cloudpickle.loads(job(db, job_id)["result"])


def child_pids():
    """The live (not reaped) prefork children of this process (other tests' helper processes do not count)."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) != os.getpid():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if b"tarvon.prefork" not in f.read():
                    continue
        except OSError:
            continue
        out.append(int(name))
    return out


def test_jobs_run_in_children_and_the_least_busy_child_is_chosen(env):
    w = Worker(env, workers=2)
    try:
        first = w.enqueue("pid", 1)
        assert wait_until(lambda: completed(env.db, first.id))
        child = result(env.db, first.id)
        assert child != os.getpid()
        # Two jobs that each wait for the other finish only if they run in two children at once.
        a, b = w.enqueue("together", "a"), w.enqueue("together", "b")
        assert wait_until(lambda: completed(env.db, a.id) and completed(env.db, b.id))
        assert result(env.db, a.id) != result(env.db, b.id)
        assert {result(env.db, a.id), result(env.db, b.id)} <= set(child_pids())
    finally:
        w.stop()
    assert child_pids() == []


def test_a_child_killed_mid_job_is_restarted_and_its_job_retried(env):
    w = Worker(env, workers=1, task_configs=[PyTaskConfig("first_attempt_hangs", retry_delays=[0.1, 0.1])])
    try:
        j = w.enqueue("first_attempt_hangs")
        assert wait_until(lambda: (env.dir / "hanging").exists() and (env.dir / "hanging").read_text())
        killed = int((env.dir / "hanging").read_text())
        os.kill(killed, signal.SIGKILL)
        assert wait_until(lambda: completed(env.db, j.id))
        done = job(env.db, j.id)
        assert done["retry_count"] == 1
        assert result(env.db, j.id) != killed
    finally:
        w.stop()


def test_an_overdue_job_is_killed_with_its_child_and_retried(env, caplog):
    caplog.set_level(logging.WARNING, logger="_tarvon.prefork.watchdog")
    w = Worker(env, workers=1, task_configs=[PyTaskConfig("first_attempt_hangs", retry_delays=[0.1, 0.1])])
    try:
        j = w.enqueue("first_attempt_hangs", timeout=1)
        assert wait_until(lambda: completed(env.db, j.id))
        hung = int((env.dir / "hanging").read_text())
        assert result(env.db, j.id) != hung
        assert not os.path.exists(f"/proc/{hung}")
        errors = rows(env.db, "SELECT error FROM job_errors WHERE job_id = ?", j.id)
        assert [e["error"] for e in errors] == ["job timed out after 1000ms"]
    finally:
        w.stop()
    kills = [r.getMessage() for r in caplog.records if "exceeded 1000ms timeout" in r.getMessage()]
    assert kills == [f"[tarvon] prefork child 0 exceeded 1000ms timeout on job {j.id}, killing"]


@pytest.mark.parametrize("how", ["long", "not utf-8"])
def test_a_failure_too_long_or_not_utf8_for_a_frame_is_recorded_as_the_tasks_own(env, how):
    # The child's answer must still carry the task's error and its retry decision, not end the child.
    w = Worker(env, workers=1)
    try:
        j = w.enqueue("fails_oddly", how, max_retries=3)
        assert wait_until(lambda: rows(env.db, "SELECT 1 FROM dead_letter WHERE original_job_id = ?", j.id))
    finally:
        w.stop()
    (dead,) = rows(env.db, "SELECT error, retry_count FROM dead_letter WHERE original_job_id = ?", j.id)
    assert dead["retry_count"] == 0
    if how == "long":
        assert dead["error"].startswith("ValueError: xxx") and len(dead["error"].encode()) < 65536
    else:
        assert dead["error"] == "ValueError: <exception str() failed>"


# A Ctrl-C at the worker's terminal, and a service manager's stop (systemd's, say), signal the whole process group.
@pytest.mark.parametrize("signum, ending", [(signal.SIGINT, "interrupted"), (signal.SIGTERM, "returned")])
def test_a_signal_to_the_workers_process_group_lets_the_childrens_running_jobs_finish(env, signum, ending):
    script = env.tmp / "interrupted_run.py"
    script.write_text(INTERRUPTED_RUN)
    run = subprocess.Popen([sys.executable, str(script), env.app], start_new_session=True, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        assert wait_until(lambda: (env.dir / "napping").exists() and (env.dir / "napping").read_text())
        os.killpg(run.pid, signum)
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
    job_id, how = out.split()
    assert how == ending, err
    # The drain let the job end as the task ended it, in the child that was running it.
    assert completed(env.db, job_id), err
    assert result(env.db, job_id) == int((env.dir / "napping").read_text())


@pytest.mark.parametrize("grace_ms, ending", [(60_000, "completed"), (1, "handed back")])
def test_a_run_whose_drain_ends_during_a_childs_job_returns_once_the_child_is_gone(env, monkeypatch, grace_ms, ending):
    monkeypatch.setenv("TARVON_PREFORK_GRACE_MS", str(grace_ms))
    w = Worker(env, workers=1, drain_timeout_secs=0)
    try:
        j = w.enqueue("naps")
        assert wait_until(lambda: (env.dir / "napping").exists() and (env.dir / "napping").read_text())
    finally:
        w.stop()
    if ending == "completed":
        # The child finished its job within the grace: its outcome is recorded, and the job is not run again.
        assert completed(env.db, j.id)
        assert result(env.db, j.id) == int((env.dir / "napping").read_text())
    else:
        # Killed at the end of the grace: the job was handed back for a retry. A child still running it after the
        # call would run it beside that retry, and outlive the worker.
        assert job(env.db, j.id)["retry_count"] == 1
        errors = rows(env.db, "SELECT error FROM job_errors WHERE job_id = ?", j.id)
        assert [e["error"] for e in errors] == ["worker stopped before the job finished"]
    assert child_pids() == []


def test_a_result_too_large_for_a_frame_fails_the_job_with_its_size_and_keeps_the_child(env):
    w = Worker(env, workers=1)
    try:
        big = w.enqueue("returns_too_much", max_retries=0)
        assert wait_until(lambda: rows(env.db, "SELECT 1 FROM dead_letter WHERE original_job_id = ?", big.id))
        before = child_pids()
        small = w.enqueue("pid", 1)
        assert wait_until(lambda: completed(env.db, small.id))
    finally:
        w.stop()
    (dead,) = rows(env.db, "SELECT error FROM dead_letter WHERE original_job_id = ?", big.id)
    size = len(cloudpickle.dumps(b"x" * (64 * 1024 * 1024)))
    assert dead["error"] == (f"task 'returns_too_much': result is {size} bytes, more than a job may keep: "
                             "at most 67108864 bytes (64 MiB); keep large data outside the job and return a "
                             "reference to it")
    assert [result(env.db, small.id)] == before


def test_the_processes_a_task_starts_stop_on_sigterm_as_anywhere_else(env):
    # The child keeps the signals of its process group from itself, not from the commands and forks of its tasks.
    w = Worker(env, workers=1)
    try:
        j = w.enqueue("stops_its_processes", max_retries=0)
        assert wait_until(lambda: completed(env.db, j.id)
                          or rows(env.db, "SELECT 1 FROM dead_letter WHERE original_job_id = ?", j.id), 60)
    finally:
        w.stop()
    assert completed(env.db, j.id), rows(env.db, "SELECT error FROM dead_letter WHERE original_job_id = ?", j.id)
    assert result(env.db, j.id) == [-signal.SIGTERM, -signal.SIGTERM]


def test_a_tasks_command_reading_standard_input_finds_it_empty(env):
    # The child's own standard input carries the worker's frames; a task's command must not wait on it, nor take
    # frames from it.
    w = Worker(env, workers=1)
    try:
        j = w.enqueue("reads_input", max_retries=0)
        assert wait_until(lambda: completed(env.db, j.id)
                          or rows(env.db, "SELECT 1 FROM dead_letter WHERE original_job_id = ?", j.id))
    finally:
        w.stop()
    assert completed(env.db, j.id), rows(env.db, "SELECT error FROM dead_letter WHERE original_job_id = ?", j.id)
    assert result(env.db, j.id) == "0"


def test_a_cancel_reaches_the_child_that_runs_the_job(env):
    lib = native_testing.load()
    lib.tarvon_testing_forward_cancel.restype = ctypes.py_object
    lib.tarvon_testing_forward_cancel.argtypes = [ctypes.py_object, ctypes.py_object]
    w = Worker(env, workers=2)
    try:
        busy = w.enqueue("together", "alone")  # keeps child 0 busy: the cancelled job runs on child 1
        j = w.enqueue("wait_cancel")
        assert wait_until(lambda: (env.dir / "waiting").exists())
        lib.tarvon_testing_forward_cancel(w.q.engine, j.id)
        assert wait_until(lambda: job(env.db, j.id)["status"] == 5)
        (env.dir / "together-other").write_text("")
        assert wait_until(lambda: completed(env.db, busy.id))
    finally:
        w.stop()


def test_durable_steps_commit_from_a_child_under_the_workers_claim(env):
    w = Worker(env, workers=1, task_configs=[PyTaskConfig("stepper", retry_delays=[0.1, 0.1])])
    try:
        j = w.enqueue("stepper")
        assert wait_until(lambda: completed(env.db, j.id))
        assert job(env.db, j.id)["retry_count"] == 1
        # The retry found the step recorded and did not run it again.
        assert (env.dir / "side").read_text() == "x"
    finally:
        w.stop()


# A child that hangs before its hello, as one whose application hangs in its import does, having said where it was on
# its standard error. A shell stands in for the interpreter: it says so at once, where a real interpreter on a loaded
# machine may not get as far as the application's first line within the limit.
HANGING_CHILD = """#!/bin/sh
echo "importing the app, about to hang" >&2
exec sleep 600
"""


@pytest.mark.long_running
def test_a_child_that_hangs_in_its_import_is_killed_after_the_handshake_limit(env, monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger="_tarvon.prefork")
    script = env.tmp / "hanging_child.sh"
    script.write_text(HANGING_CHILD)
    script.chmod(0o755)
    monkeypatch.setenv("TARVON_PYTHON", str(script))
    monkeypatch.setenv("TARVON_PREFORK_HANDSHAKE_MS", "4000")
    w = Worker(env, workers=1)
    w.thread.join(WAIT)
    assert not w.thread.is_alive(), "a pool without children should end the run"
    # The run raises the child's error, naming the application.
    assert isinstance(w.error, RuntimeError), w.error
    assert str(w.error) == (f"worker stopped: no prefork child started for app_path {shown(env.app)}: child handshake "
                            "failed: no hello within 4000 ms; its standard error ended with: importing the app, "
                            "about to hang")
    w.error = None
    w.stop()
    messages = [r.getMessage() for r in caplog.records if r.name == "_tarvon.prefork"]
    assert ("[tarvon] failed to spawn prefork child 0: child handshake failed: no hello within 4000 ms; its "
            "standard error ended with: importing the app, about to hang") in messages
    assert "[tarvon] no prefork children started, aborting" in messages
    assert child_pids() == []


def test_an_application_that_fails_to_import_is_told_once_with_its_cause_first(env, caplog, capfd):
    caplog.set_level(logging.ERROR, logger="_tarvon.prefork")
    broken = env.tmp / "broken_app.py"
    broken.write_text("import os\nimport tarvon_test_no_such_module\n")
    env.app = str(broken)
    w = Worker(env, workers=4)
    w.thread.join(WAIT)
    assert not w.thread.is_alive(), "a pool without children should end the run"
    cause = "ModuleNotFoundError: No module named 'tarvon_test_no_such_module'"
    failure = (f"child handshake failed: the child ended before its hello: {cause}; its standard error before that "
               "line: ")
    assert isinstance(w.error, RuntimeError), w.error
    text = str(w.error)
    assert text.startswith(f"worker stopped: no prefork child started for app_path {shown(str(broken))}: {failure}"), text
    # The traceback follows the cause, which it does not repeat.
    assert text.count(cause) == 1, text
    assert f'File "{broken}", line 2, in <module>' in text, text
    w.error = None
    w.stop()
    # The first child's failure ends the start: the other three never run the import.
    spawns = [r.getMessage() for r in caplog.records if "failed to spawn prefork child" in r.getMessage()]
    assert len(spawns) == 1 and spawns[0].startswith(f"[tarvon] failed to spawn prefork child 0: {failure}"), spawns
    assert capfd.readouterr().err.count("Traceback (most recent call last):") == 1
    assert child_pids() == []


# Children that end before their hello, standing in for the interpreter.
@pytest.mark.parametrize("program, said", [
    ("exit 3", ", writing nothing to its standard error"),
    ("echo 'cannot read the settings' >&2; exit 3", ": cannot read the settings"),
    ("printf 'first\\r\\nsecond\\n\\n' >&2; exit 3", ": second; its standard error before that line: first"),
])
def test_a_child_that_ends_before_its_hello_is_told_by_its_last_line_first(env, monkeypatch, program, said):
    script = env.tmp / "ending_child.sh"
    script.write_text(f"#!/bin/sh\n{program}\n")
    script.chmod(0o755)
    monkeypatch.setenv("TARVON_PYTHON", str(script))
    w = Worker(env, workers=2)
    w.thread.join(WAIT)
    assert not w.thread.is_alive(), "a pool without children should end the run"
    assert str(w.error) == (f"worker stopped: no prefork child started for app_path {shown(env.app)}: child handshake "
                            f"failed: the child ended before its hello{said}")
    w.error = None
    w.stop()


def fake_children(env, monkeypatch, stale, exits=False):
    script = env.tmp / "fake_child.py"
    script.write_text(f"#!{sys.executable}\n" + FAKE_CHILD)
    script.chmod(0o755)
    monkeypatch.setenv("TARVON_PYTHON", str(script))
    if stale:
        monkeypatch.setenv("FAKE_CHILD_STALE", "1")
    if exits:
        monkeypatch.setenv("FAKE_CHILD_EXIT", "1")


def test_every_child_gets_one_shutdown_frame_at_the_end(env, monkeypatch):
    fake_children(env, monkeypatch, stale=False)
    w = Worker(env, workers=3)
    try:
        j = w.enqueue("pid", 1)
        assert wait_until(lambda: completed(env.db, j.id))
    finally:
        w.stop()
    logs = [p.read_text().split() for p in env.dir.iterdir() if p.name.startswith("frames-")]
    assert len(logs) == 3
    assert sorted(frames.count("shutdown") for frames in logs) == [1, 1, 1]
    assert sorted(frames.count("job") for frames in logs) == [0, 0, 1]


def test_a_success_under_a_lease_the_child_was_not_given_is_refused(env, monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger="_tarvon.prefork")
    fake_children(env, monkeypatch, stale=True)
    w = Worker(env, workers=1, drain_timeout_secs=1)
    try:
        j = w.enqueue("pid", 1)
        assert wait_until(lambda: any("was not given" in r.getMessage() for r in caplog.records))
        assert job(env.db, j.id)["status"] == 1
    finally:
        w.stop()
    assert job(env.db, j.id)["status"] != 2
    assert (f"[tarvon] prefork child 0 answered for job {j.id} under a lease it was not given; refusing it") in [
        r.getMessage() for r in caplog.records]


def test_a_job_whose_child_is_gone_gets_a_retryable_failure_and_never_stays_running(env, monkeypatch):
    # Every child exits right after its handshake: each job is written to a dead child (or its write fails).
    fake_children(env, monkeypatch, stale=False, exits=True)
    w = Worker(env, workers=1)
    try:
        jobs = [w.enqueue("pid", n, max_retries=0) for n in range(3)]
        assert wait_until(lambda: all(rows(env.db, "SELECT 1 FROM dead_letter WHERE original_job_id = ?", j.id)
                                      for j in jobs))
    finally:
        w.stop()
    for j in jobs:
        error = rows(env.db, "SELECT error FROM dead_letter WHERE original_job_id = ?", j.id)[0]["error"]
        assert error == "prefork child exited while running job" or error.startswith(
            "could not send job to prefork child 0: "), error
    assert rows(env.db, "SELECT COUNT(*) AS n FROM execution_claims")[0]["n"] == 0


# A worker process started from a folder of its own, its application given by an absolute path: the application
# imports a module beside it, and a job's argument is of a class from a module the worker finds only through an
# entry it put on its own sys.path.
FOUND_APP = textwrap.dedent(
    """
    import os
    from tarvon import Queue

    q = Queue(db_path=os.environ["PREFORK_TEST_DB"])

    @q.task(name="beside")
    def beside():
        import module_beside_the_app
        return module_beside_the_app.VALUE

    @q.task(name="area")
    def area(p):
        return p.x * p.y
    """
)

FOUND_RUN = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, os.environ["PREFORK_TEST_LIBS"])
    import shapes
    from tarvon import Queue

    q = Queue(db_path=os.environ["PREFORK_TEST_DB"], workers=1)
    ids = [q.enqueue("beside", max_retries=0).id, q.enqueue("area", (shapes.Point(2, 3),), max_retries=0).id]

    def stop_once_ended():
        while not all(q.get_result(i).finished for i in ids):
            time.sleep(0.02)
        q.engine.request_shutdown()

    threading.Thread(target=stop_once_ended, daemon=True).start()
    q.run_worker(pool="prefork", app_path=sys.argv[1], drain_timeout_secs=10)
    print(json.dumps([[q.get_result(i).status, q.get_result(i).result, q.get_result(i).error] for i in ids]))
    """
)


@pytest.mark.long_running
def test_a_child_finds_the_modules_beside_its_application_and_on_the_workers_path_from_any_folder(env):
    app_dir, libs, elsewhere = env.tmp / "app", env.tmp / "libs", env.tmp / "elsewhere"
    for d in (app_dir, libs, elsewhere):
        d.mkdir()
    (app_dir / "found_app.py").write_text(FOUND_APP)
    (app_dir / "module_beside_the_app.py").write_text("VALUE = 'beside'\n")
    (libs / "shapes.py").write_text(textwrap.dedent(
        """
        class Point:
            def __init__(self, x, y):
                self.x, self.y = x, y
        """))
    run = env.tmp / "found_run.py"
    run.write_text(FOUND_RUN)
    done = subprocess.run([sys.executable, str(run), str(app_dir / "found_app.py")], cwd=elsewhere,
                          env={**os.environ, "PREFORK_TEST_LIBS": str(libs)}, capture_output=True, text=True,
                          timeout=WAIT)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == [["complete", "beside", None], ["complete", 6, None]], \
        done.stderr[-3000:]
