"""Every way a worker run ends leaves no outcome unrecorded and no job stranded: Ctrl-C with and without the native
log bridge, an outcome arriving with a signal, the drain bound passing with tasks still running, a store that is
locked or full for a while, a stop while jobs wait in the worker's buffer, an interpreter that finalises under a
running worker, a queue paused before the worker starts, and dependents of jobs that expired or cancelled
themselves. Each case runs in a process of its own against a real SQLite file."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import asyncio, json, logging, os, signal, sqlite3, subprocess, sys, threading, time
    import tarvon, tarvon._tarvon
    from tarvon import Queue

    # Ctrl-C is what these cases press. A test run started in the background
    # inherits SIGINT ignored from its shell, and Python keeps it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    DB = sys.argv[1]
    ARG = sys.argv[2] if len(sys.argv) > 2 else ""

    def counts(**extra):
        c = sqlite3.connect(DB, timeout=60)
        one = lambda sql: c.execute(sql).fetchone()[0]
        out = {
            "pending": one("SELECT COUNT(*) FROM jobs WHERE status = 0"),
            "running": one("SELECT COUNT(*) FROM jobs WHERE status = 1"),
            "claims": one("SELECT COUNT(*) FROM execution_claims"),
            "completed": one("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"),
            "cancelled": one("SELECT COUNT(*) FROM archived_jobs WHERE status = 5"),
        }
        c.close()
        out.update(extra)
        return out

    def report(**extra):
        print("REPORT " + json.dumps(counts(**extra)), flush=True)

    class SeenLog(logging.Handler):
        # Records native log lines and sets an event when one contains `needle`.
        def __init__(self, needle):
            super().__init__(logging.DEBUG)
            self.needle = needle
            self.seen = threading.Event()
        def emit(self, record):
            if self.needle in record.getMessage():
                self.seen.set()

    def bridge_logs(needle="\\0"):
        handler = SeenLog(needle)
        root = logging.getLogger()
        root.setLevel(logging.DEBUG)
        root.addHandler(handler)
        tarvon._tarvon._init_native_logging()
        return handler

    def wait_for_archived(n, limit=30):
        # Until n jobs are archived (or `limit` seconds passed: the caller's checks then fail).
        c = sqlite3.connect(DB, timeout=60)
        give_up = time.monotonic() + limit
        while c.execute("SELECT COUNT(*) FROM archived_jobs").fetchone()[0] < n and time.monotonic() < give_up:
            time.sleep(0.05)
        c.close()

    def run(**options):
        # The worker's run; "returned" or "interrupted" and the seconds since the stop.
        try:
            q.run_worker(**options)
            return "returned"
        except KeyboardInterrupt:
            return "interrupted"
    """
)


def run_script(tmp_path, body, *args, timeout=60, db=None):
    """Runs PRELUDE + body in a fresh interpreter; returns (exit status, report dict or None, stderr)."""
    script = tmp_path / "case.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    db = db or str(tmp_path / "case.db")
    try:
        out = subprocess.run([sys.executable, str(script), db, *map(str, args)], capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the worker process did not end within {timeout} s; stderr: {e.stderr}")
    reports = [json.loads(line[len("REPORT "):]) for line in out.stdout.splitlines() if line.startswith("REPORT ")]
    return out.returncode, (reports[-1] if reports else None), out.stderr


def assert_nothing_stranded(report):
    assert report["running"] == 0, report
    assert report["claims"] == 0, report


def assert_ended(status, report, err, how):
    """The script ran to its end, the worker's run ended `how`, and it left no job running or claimed."""
    assert status == 0, err
    assert report["how"] == how, report
    assert_nothing_stranded(report)


# -- signals --------------------------------------------------------------------------------------------------------

CTRL_C_BUSY = """
    if ARG == "bridge":
        bridge_logs()
    q = Queue(db_path=DB, workers=4)
    started = []

    @q.task(name="tick")
    def tick(i):
        started.append(i)
        time.sleep(0.005)

    for i in range(3000):
        tick.delay(i)

    stopped = []

    def interrupt():
        while len(started) < 50:
            time.sleep(0.005)
        stopped.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    how = run(drain_timeout_secs=30)
    report(how=how, drained_s=time.monotonic() - stopped[0])
"""


@pytest.mark.long_running
@pytest.mark.parametrize("logging_setup", ["bridge", "plain"])
def test_ctrl_c_on_a_busy_worker_drains_then_raises(tmp_path, logging_setup):
    # The drain bound is 30 s and tasks take 5 ms: the run ends once the jobs in flight are done, well before the
    # bound (the time is the script's own, from the signal to the return, whatever the machine's load before it).
    status, report, err = run_script(tmp_path, CTRL_C_BUSY, logging_setup, timeout=300)
    assert_ended(status, report, err, "interrupted")
    assert report["drained_s"] < 30, report
    assert report["completed"] >= 50
    assert report["completed"] + report["pending"] == 3000


def test_an_outcome_arriving_with_ctrl_c_is_recorded(tmp_path):
    # The task raises SIGINT as its last act: its outcome and the signal reach the supervisor together.
    status, report, err = run_script(tmp_path, """
        q = Queue(db_path=DB, workers=1)

        @q.task(name="last")
        def last():
            os.kill(os.getpid(), signal.SIGINT)
            return "done"

        last.delay()
        how = run(drain_timeout_secs=10)
        report(how=how)
    """)
    assert_ended(status, report, err, "interrupted")
    assert report["completed"] == 1


def test_a_second_ctrl_c_cuts_the_drain_short(tmp_path):
    status, report, err = run_script(tmp_path, """
        draining = bridge_logs("stopping: waiting")
        q = Queue(db_path=DB, workers=1)
        started = threading.Event()

        @q.task(name="long")
        def long():
            started.set()
            time.sleep(20)

        long.delay()

        def interrupt_twice():
            started.wait(10)
            os.kill(os.getpid(), signal.SIGINT)
            draining.seen.wait(10)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_twice, daemon=True).start()
        how = run(drain_timeout_secs=60)
        report(how=how)
    """, timeout=15)
    assert_ended(status, report, err, "interrupted")
    assert report["pending"] == 1


# -- the drain bound ------------------------------------------------------------------------------------------------

DRAIN_BOUND = """
    kind, n = ARG, (2 if ARG == "blocking" else 12)
    q = Queue(db_path=DB, workers=2)
    started = []

    if kind == "blocking":
        @q.task(name="slow")
        def slow():
            started.append(1)
            time.sleep(600)
    else:
        @q.task(name="slow")
        async def slow():
            started.append(1)
            await asyncio.sleep(600)

    for _ in range(n):
        slow.delay()
    stopped_at = []

    def stop_when_all_run():
        while len(started) < n:
            time.sleep(0.01)
        stopped_at.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=stop_when_all_run, daemon=True).start()
    how = run(drain_timeout_secs=1)
    took = time.monotonic() - stopped_at[0]
    c = sqlite3.connect(DB)
    errors = c.execute("SELECT error FROM job_errors").fetchall()
    retries = c.execute("SELECT retry_count FROM jobs").fetchall()
    report(how=how, took=took, n=n, errors=[e for (e,) in errors], retries=[r for (r,) in retries])
"""


@pytest.mark.parametrize("kind", ["blocking", "async"])
def test_the_drain_bound_hands_running_attempts_back(tmp_path, kind):
    # Ended by the bound (1 s), not by the tasks: they would take ten times as long as the process is given.
    status, report, err = run_script(tmp_path, DRAIN_BOUND, kind, timeout=60)
    assert_ended(status, report, err, "returned")
    assert report["took"] >= 1, report
    assert report["pending"] == report["n"]
    assert report["errors"] == ["worker stopped before the job finished"] * report["n"]
    assert report["retries"] == [1] * report["n"]


def test_a_job_the_drain_bound_cuts_off_uses_an_attempt_and_without_retries_left_is_dead(tmp_path):
    status, report, err = run_script(tmp_path, """
        q = Queue(db_path=DB, workers=1)
        started = threading.Event()

        @q.task(name="slow", max_retries=0)
        def slow():
            started.set()
            time.sleep(20)

        slow.delay()

        def stop_when_running():
            started.wait(60)
            os.kill(os.getpid(), signal.SIGTERM)

        threading.Thread(target=stop_when_running, daemon=True).start()
        how = run(drain_timeout_secs=1)
        dead = sqlite3.connect(DB).execute("SELECT task_name, error FROM dead_letter").fetchall()
        report(how=how, dead=dead)
    """, timeout=60)
    assert_ended(status, report, err, "returned")
    assert report["pending"] == 0
    assert len(report["dead"]) == 1, report
    task, error = report["dead"][0]
    assert task == "slow" and "worker stopped before the job finished" in error, report


def test_nothing_waiting_in_the_buffer_starts_after_a_stop(tmp_path):
    # One blocking slot: while the first job runs, the next ones wait in the worker's buffer.
    status, report, err = run_script(tmp_path, """
        q = Queue(db_path=DB, workers=1)
        started = []

        @q.task(name="first_stops")
        def first_stops(i):
            started.append(i)
            if i == 0:
                q.engine.request_shutdown()
                time.sleep(0.5)

        for i in range(6):
            first_stops.delay(i)
        how = run(drain_timeout_secs=10)
        report(how=how, started=started)
    """)
    assert_ended(status, report, err, "returned")
    assert report["started"] == [0]
    assert report["completed"] == 1
    assert report["pending"] == 5


# -- the store refusing writes for a while --------------------------------------------------------------------------

@pytest.fixture
def small_fs():
    """A 16 MiB tmpfs mounted for the test, or a skip when this process cannot mount one."""
    mount_point = tempfile.mkdtemp(prefix="tarvon-full-")
    if os.geteuid() != 0 or shutil.which("mount") is None:
        os.rmdir(mount_point)
        pytest.skip("mounting a small file system needs root and mount(8)")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", mount_point], capture_output=True,
                          text=True)
    if done.returncode != 0:
        os.rmdir(mount_point)
        pytest.skip("could not mount a tmpfs: " + done.stderr.strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", mount_point], check=False)
        os.rmdir(mount_point)


# How each case makes the store refuse writes (run by the task, as its last act) and how it ends that (run once
# the worker has logged a failed result write).
HICCUPS = {
    # Another process holds the write lock (BEGIN IMMEDIATE).
    "locked": ("held.append(lock_store())", "held[0].stdin.close(); held[0].wait()"),
    # The file system the store lives on is filled up.
    "full": ("held.append(fill_disk())", "held[0].close(); os.remove(FILLER)"),
}

HICCUP_HELPERS = """
    import ctypes
    # A busy store refuses a write after a single busy timeout here (not the full busy wait), and that timeout
    # is short, so that the refusal shows soon while the lock is held.
    import tarvon._tarvon_testing
    TESTING = ctypes.CDLL(tarvon._tarvon_testing.__file__)
    TESTING.tarvon_testing_set_busy_wait_ms(ctypes.c_int64(0))
    TESTING.tarvon_testing_set_connection_busy_timeout_ms(ctypes.c_int64(200))
    LOCKER = (
        "import sqlite3, sys\\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)\\n"
        "c.execute('BEGIN IMMEDIATE')\\n"
        "print('locked', flush=True)\\n"
        "sys.stdin.read()\\n"
        "c.execute('COMMIT')\\n"
    )
    FILLER = os.path.join(os.path.dirname(DB), "filler")

    def lock_store():
        p = subprocess.Popen([sys.executable, "-c", LOCKER, DB], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        assert p.stdout.readline().strip() == "locked"
        return p

    def fill_disk():
        f = open(FILLER, "wb", buffering=0)
        try:
            while True:
                f.write(b"x" * 65536)
        except OSError:
            return f
"""


@pytest.mark.parametrize("hiccup", sorted(HICCUPS))
def test_a_result_write_the_store_refuses_for_a_while_is_retried(tmp_path, request, hiccup):
    start, end = HICCUPS[hiccup]
    db = os.path.join(request.getfixturevalue("small_fs"), "full.db") if hiccup == "full" else None
    status, report, err = run_script(tmp_path, textwrap.dedent(HICCUP_HELPERS) + textwrap.dedent(f"""
        seen = bridge_logs("is not written yet")
        q = Queue(db_path=DB, workers=1)
        held = []

        @q.task(name="refused")
        def refused():
            {start}
            return "x" * 100_000

        refused.delay()

        def end_then_stop():
            seen.seen.wait(60)
            {end}
            wait_for_archived(1)
            q.engine.request_shutdown()

        threading.Thread(target=end_then_stop, daemon=True).start()
        how = run(drain_timeout_secs=10)
        report(how=how, refused=seen.seen.is_set())
    """), timeout=90, db=db)
    assert_ended(status, report, err, "returned")
    assert report["refused"]
    assert report["completed"] == 1


# -- a clean exit ---------------------------------------------------------------------------------------------------

@pytest.mark.long_running
def test_a_program_that_ends_under_a_running_worker_exits_normally(tmp_path):
    for attempt in range(3):
        status, report, err = run_script(tmp_path, """
            q = Queue(db_path=DB, workers=4)
            ran = []
            quick = q.task(ran.append, name="quick")
            for i in range(5000):
                quick.delay(i)
            threading.Thread(target=run, daemon=True).start()
            while len(ran) < 100:
                time.sleep(0.001)
            print("REPORT {}", flush=True)
        """, db=str(tmp_path / f"exit{attempt}.db"))
        assert status == 0, err
        assert "terminate called" not in err
        assert report == {}


# -- pause and dependents -------------------------------------------------------------------------------------------

def test_a_queue_paused_before_the_worker_starts_runs_nothing(tmp_path):
    status, report, err = run_script(tmp_path, """
        q = Queue(db_path=DB, workers=4)
        ran = []

        @q.task(name="held", queue="held")
        def held(i):
            ran.append(i)

        @q.task(name="stopper", queue="open")
        def stopper():
            time.sleep(0.2)
            q.engine.request_shutdown()

        for i in range(10):
            held.delay(i)
        stopper.delay()
        # Paused the way an operator's pause writes it (this module has no pause method yet).
        c = sqlite3.connect(DB)
        c.execute("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('held', 1, 0)")
        c.commit()
        c.close()
        how = run(queues=["held", "open"], drain_timeout_secs=10)
        report(how=how, ran=ran)
    """)
    assert_ended(status, report, err, "returned")
    assert report["ran"] == []
    assert report["pending"] == 10
    assert report["completed"] == 1


@pytest.mark.parametrize("end", ["expired", "cancelled_itself"])
def test_dependents_of_a_job_that_ended_without_running_to_completion_are_cancelled(tmp_path, end):
    status, report, err = run_script(tmp_path, """
        q = Queue(db_path=DB, workers=1)

        @q.task(name="parent")
        def parent():
            raise tarvon.TaskCancelledError("no longer wanted")

        @q.task(name="child")
        def child():
            pass

        @q.task(name="stopper")
        def stopper():
            q.engine.request_shutdown()

        if ARG == "expired":
            first = parent.apply_async(expires=0.05)
            time.sleep(0.1)  # the job's expiry passes before any worker runs
        else:
            first = parent.delay()
        second = child.apply_async(depends_on=[first.id])
        third = child.apply_async(depends_on=[second.id])
        stopper.apply_async(delay_seconds=0.5)
        how = run(drain_timeout_secs=10)
        c = sqlite3.connect(DB)
        ends = dict(c.execute("SELECT id, error FROM archived_jobs WHERE status = 5").fetchall())
        report(how=how, second=ends.get(second.id), third=ends.get(third.id), first=first.id)
    """, "expired" if end == "expired" else "")
    assert_ended(status, report, err, "returned")
    assert report["pending"] == 0
    assert report["cancelled"] == 3
    assert report["second"] == "dependency cancelled: " + report["first"]
    assert report["third"] == "dependency cancelled: " + report["first"]


@pytest.mark.parametrize(
    "settings, text",
    [
        ({"pool": "prefork", "app_path": "no_such_module_xyz"},
         "pool=\"prefork\" app_path 'no_such_module_xyz': no module named 'no_such_module_xyz'"),
        ({"pool": "prefork", "app_path": "no_such_module_xyz.tasks:q"},
         "pool=\"prefork\" app_path 'no_such_module_xyz.tasks:q': no module named 'no_such_module_xyz.tasks'"),
        ({"pool": "prefork", "app_path": "/no/such/app.py"},
         "pool=\"prefork\" app_path '/no/such/app.py': no application file '/no/such/app.py'"),
        ({"queue_configs": '{"q": {"rate_limit": 100}}'},
         'invalid rate_limit 100 for queue q: expected a rate string like "100/m"'),
    ],
)
def test_a_worker_that_cannot_start_writes_nothing_and_takes_no_lock(store, settings, text):
    q = store.queue()
    settings_before = q.list_settings()
    with pytest.raises(ValueError) as info:
        q.run_worker(["q"], worker_id="never-ran", drain_timeout_secs=1, **settings)
    assert str(info.value) == text
    # No retention windows published, no registry entry, no reaper lock: the store is as it was.
    assert q.list_settings() == settings_before
    assert q.effective_retention() is None
    assert q.list_workers() == []
    assert q.get_lock_info("tarvon:reaper") is None
