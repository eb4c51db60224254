"""Worker processes killed with SIGKILL mid-run: the survivors' maintenance takes over the dead workers' jobs, every
job completes, and only a job that was in flight at a kill runs a second time."""

import random
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from worker_jobs import check_runs_after_kills, enqueue_marks, working_pids

JOBS = 20_000
WORKERS = 4
KILLS = 10

# Each execution appends "start <i> <pid> <time>" before the task's work and "done <i> <pid> <time>" after it, each
# line one write(2) on an O_APPEND descriptor, so a SIGKILL cannot tear a line or lose one already written.
WORKER = textwrap.dedent(
    """
    import ctypes, os, sqlite3, sys, threading, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue

    db, log = sys.argv[1], sys.argv[2]
    # A killed worker's jobs are taken over once it has been silent for the liveness window: 5 s here instead of
    # 30 s, with heartbeats ten times as often as that and a reap every second, so that a live worker is never
    # taken for dead.
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(5000))
    tarvon.queue.REAP_INTERVAL = 0.5
    q = Queue(db_path=db, workers=4, scheduler_reap_interval=20)
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()

    @q.task(name="mark")
    def mark(i):
        os.write(fd, f"start {i} {pid} {time.time()}\\n".encode())
        time.sleep(0.002)
        os.write(fd, f"done {i} {pid} {time.time()}\\n".encode())

    def stop_when_done():
        c = sqlite3.connect(db, timeout=30)
        while c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0] > 0:
            time.sleep(0.2)
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(drain_timeout_secs=10)
    """
)


def live_jobs(db):
    with sqlite3.connect(db, timeout=30) as c:
        return c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]


@pytest.mark.long_running
def test_killed_workers_jobs_are_recovered_and_run_again_only_when_in_flight(tmp_path):
    db = str(tmp_path / "shared.db")
    log = str(tmp_path / "runs.log")
    enqueue_marks(db, JOBS)
    script = tmp_path / "worker.py"
    script.write_text(WORKER)

    def spawn():
        return subprocess.Popen([sys.executable, str(script), db, log], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

    procs = [spawn() for _ in range(WORKERS)]
    kills = {}  # pid -> time of its SIGKILL
    rng = random.Random(27)
    try:
        # A kill a second, of a worker that has started jobs, until the kills are all made or the work is done,
        # whichever comes first; then the work is waited for, however long a loaded machine takes.
        deadline = time.monotonic() + 900  # guards against a hang only
        while len(kills) < KILLS and live_jobs(db) > 0 and time.monotonic() < deadline:
            time.sleep(1.0)
            working = working_pids(log)
            victims = [p for p in procs if p.pid in working and p.poll() is None]
            if not victims:
                continue
            victim = rng.choice(victims)
            procs.remove(victim)
            kills[victim.pid] = time.time()
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            procs.append(spawn())
        while live_jobs(db) > 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        assert live_jobs(db) == 0, f"{live_jobs(db)} jobs left after {len(kills)} kills"
        assert kills, "the work ended before the first kill"
        for p in procs:
            _, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    with sqlite3.connect(db) as c:
        assert c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0] == 0
        assert c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0] == JOBS
        assert c.execute("SELECT COUNT(*) FROM dead_letter").fetchone()[0] == 0

    twice, in_flight, recover_secs = check_runs_after_kills(log, JOBS, kills)
    print(f"\n[crash figures] jobs run twice: {twice} of {JOBS}; in flight at a kill: {in_flight}; "
          f"longest recovery after a kill: {recover_secs:.1f} s")
