"""Signals during a run, in a process of their own: Ctrl-C (KeyboardInterrupt) ends the call with the exception
but leaves no job claimed, and SIGTERM drains the worker and returns. A task's forked children:
test_worker_forked_children.py."""

import pathlib
import signal
import subprocess
import sys
import textwrap

import cloudpickle
import pytest
from durability_helpers import start_worker, wait_for
from tarvon._tarvon import VeZadad

SCRIPT = textwrap.dedent(
    """
    import os, signal, sqlite3, sys, threading, time
    from tarvon import Queue

    # Some cases press Ctrl-C. A test run started in the background
    # inherits SIGINT ignored from its shell, and Python keeps it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    db, signame = sys.argv[1], sys.argv[2]
    q = Queue(db_path=db, workers=2)
    started = threading.Event()

    @q.task(name="nap")
    def nap(i):
        started.set()
        time.sleep(0.3)

    for i in range(40):
        nap.delay(i)

    def send():
        started.wait(10)
        time.sleep(0.1)
        os.kill(os.getpid(), getattr(signal, signame))

    threading.Thread(target=send, daemon=True).start()
    try:
        q.run_worker(drain_timeout_secs=10)
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
    c = sqlite3.connect(db)
    one = lambda sql: c.execute(sql).fetchone()[0]
    print("running", one("SELECT COUNT(*) FROM jobs WHERE status = 1"))
    print("claims", one("SELECT COUNT(*) FROM execution_claims"))
    print("workers", one("SELECT COUNT(*) FROM workers"))
    print("pending", one("SELECT COUNT(*) FROM jobs WHERE status = 0"))
    print("completed", one("SELECT COUNT(*) FROM archived_jobs WHERE status = 2"))
    """
)


def run_script(tmp_path, signame):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT)
    out = subprocess.run([sys.executable, str(script), str(tmp_path / "sig.db"), signame],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    counts = dict(line.split() for line in lines[1:] if line)
    return lines[0], {k: int(v) for k, v in counts.items()}


@pytest.mark.parametrize("signame, first_line", [("SIGINT", "interrupted"), ("SIGTERM", "returned")])
def test_a_signal_leaves_no_job_claimed_after_the_call_returns(tmp_path, signame, first_line):
    first, counts = run_script(tmp_path, signame)
    assert first == first_line
    assert counts["running"] == 0
    assert counts["claims"] == 0
    assert counts["workers"] == 0
    # Some jobs ran, the rest wait for the next worker.
    assert counts["completed"] >= 1
    assert counts["completed"] + counts["pending"] == 40
