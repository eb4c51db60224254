"""Restart benchmark: how soon a worker killed mid-job and restarted at once under its own id gets its jobs running
again, with the production liveness window (30 s) on a SQLite file.

A worker process runs --jobs jobs that hold until the bench ends; it is killed (SIGKILL) and a new process started
at once under the same worker id. Measured from the kill until every one of those jobs has started again, for two
cases:
  this host    the registry entry names this host and the killed process, which no longer exists: a certainty;
  other host   the entry is made to name another host before the restart (its heartbeat untouched), so the new
               process watches it as the other workers judge a dead worker: 30 s old on the store's clock and seen
               standing still for 10 s;
beside the reference of the same run: the time from the kill until the liveness window has passed since the killed
process's last heartbeat (the last heartbeat the registry held at the kill), which is what any judge of a dead
worker waits for at the least.

--reps N repeats both cases N times, interleaved, and prints the medians.

Usage:
    python3 bench/worker_restart_bench.py [--jobs 4] [--reps 2]
"""

import argparse
import contextlib
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

WINDOW_S = 30.0

WORKER = textwrap.dedent(
    """
    import json, os, sys, time
    from tarvon import Queue

    cfg = json.loads(sys.argv[1])
    q = Queue(db_path=cfg["db"], workers=cfg["jobs"])
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @q.task(name="hold")
    def hold(i):
        os.write(fd, f"start {i} {os.getpid()} {time.time()}\\n".encode())
        while True:
            time.sleep(0.05)

    if cfg["enqueue"]:
        for i in range(cfg["jobs"]):
            q.enqueue("hold", args=(i,))
    print("ready", flush=True)
    q.run_worker(worker_id="w-restart", drain_timeout_secs=1)
    """
)


def spawn(script, cfg):
    proc = subprocess.Popen([sys.executable, script, json.dumps(cfg)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


def starts(log):
    """(job, pid, time) of each start so far."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [(int(i), int(pid), float(at)) for _, i, pid, at in (line.split() for line in f)]


def wait(predicate, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def one_case(tmp, jobs, elsewhere):
    """(seconds from the kill to the last restart of the jobs, seconds from the kill to the window's end)."""
    db, log = os.path.join(tmp, f"r{time.monotonic_ns()}.db"), os.path.join(tmp, f"r{time.monotonic_ns()}.log")
    script = os.path.join(tmp, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    first = spawn(script, {"db": db, "log": log, "jobs": jobs, "enqueue": True})
    assert wait(lambda: len(starts(log)) >= jobs, 60)
    # The last heartbeat the registry holds at the kill.
    with contextlib.closing(sqlite3.connect(db, timeout=30)) as c:
        beat = c.execute("SELECT last_heartbeat FROM workers WHERE worker_id = 'w-restart'").fetchone()[0]
    first.kill()
    first.wait()
    killed = time.time()
    if elsewhere:
        with contextlib.closing(sqlite3.connect(db, timeout=30)) as c, c:
            c.execute("UPDATE workers SET hostname = 'elsewhere' WHERE worker_id = 'w-restart'")
    second = spawn(script, {"db": db, "log": log, "jobs": jobs, "enqueue": False})
    try:
        assert wait(lambda: len({i for i, pid, _ in starts(log) if pid == second.pid}) >= jobs, 120)
        back = max(at for _, pid, at in starts(log) if pid == second.pid) - killed
    finally:
        second.kill()
        second.wait()
    return back, beat / 1000 + WINDOW_S - killed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--reps", type=int, default=2)
    args = parser.parse_args()
    print(f"SQLite; {args.jobs} held jobs; liveness window {WINDOW_S:.0f} s; SIGKILL, then a restart at once under "
          f"the same id", flush=True)
    figures = {"this host": [], "other host": []}
    with tempfile.TemporaryDirectory(prefix="tarvon-restart-bench-") as tmp:
        for rep in range(args.reps):
            line = []
            for case, elsewhere in (("this host", False), ("other host", True)):
                back, ref = one_case(tmp, args.jobs, elsewhere)
                figures[case].append((back, ref))
                line.append(f"{case}: jobs running again {back:.1f} s after the kill (window's end {ref:.1f} s)")
            print(f"rep {rep + 1}: " + "; ".join(line), flush=True)
    print("medians: " + "; ".join(
        f"{case} {statistics.median(b for b, _ in v):.1f} s (window's end {statistics.median(r for _, r in v):.1f} s)"
        for case, v in figures.items()), flush=True)


if __name__ == "__main__":
    main()
