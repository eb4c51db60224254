"""A process a task forks from a running worker (os.fork(), a multiprocessing child) is its own: SIGTERM does to it
what it did before the worker started (the default ends it, a handler of the user's runs), nothing of the worker's
stop runs in it, and it logs none of the worker's records. A SIGTERM to the worker's whole process group (what a
service manager sends) ends the children, and the worker drains and exits."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import cloudpickle
import pytest

from durability_helpers import PRELUDE, process_stats, start_worker, wait_for
from tarvon import Queue

FORKER = """
    import multiprocessing
    cfg = json.loads(ARG)
    if cfg["user_handler"]:
        def user_handler(signum, frame):
            os._exit(7)
        signal.signal(signal.SIGTERM, user_handler)
    q = Queue(db_path=cfg["db"], workers=3)

    def live_a_minute():
        # Once the child runs its own code (a signal that came before belongs to the fork itself). One write: two
        # children write to the one pipe, and print() writes each part on its own when Python's output is unbuffered.
        os.write(1, f"child {os.getpid()}\\n".encode())
        time.sleep(60)

    @q.task(name="fork_child")
    def fork_child(how):
        # The child would live a minute unless the signal ends it; its end tells how it ended.
        if how == "os.fork":
            pid = os.fork()
            if pid == 0:
                try:
                    live_a_minute()
                finally:
                    os._exit(0)
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        child = multiprocessing.get_context("fork").Process(target=live_a_minute)
        child.start()
        child.join()
        return child.exitcode

    @q.task(name="after")
    def after():
        return "ran"

    ready()
    q.run_worker(drain_timeout_secs=cfg["drain"])
    print("RETURNED", flush=True)
    for line in LINES.lines:
        print(line, flush=True)
"""


def enqueue(db, task, *args):
    return Queue(db_path=db).engine.enqueue(task, cloudpickle.dumps((args, {}))).id


def result_of(db, job_id, timeout=60):
    queue = Queue(db_path=db)
    assert wait_for(lambda: queue.get_result(job_id).finished, timeout), queue.get_result(job_id).status
    outcome = queue.get_result(job_id)
    assert outcome.status == "complete", outcome.error
    return outcome.result


def read_child_pid(proc):
    line = proc.stdout.readline().split()
    assert line[:1] == ["child"], line
    return int(line[1])


@pytest.mark.parametrize("how, user_handler, child_exit", [
    ("os.fork", False, -signal.SIGTERM),
    ("multiprocessing", False, -signal.SIGTERM),
    ("os.fork", True, 7),
    ("multiprocessing", True, 7),
])
def test_sigterm_to_a_child_a_task_forked_does_what_it_did_before_the_worker(tmp_path, how, user_handler, child_exit):
    db = str(tmp_path / "q.db")
    cfg = {"db": db, "user_handler": user_handler, "drain": 10}
    proc = start_worker(tmp_path, FORKER, json.dumps(cfg))
    try:
        job = enqueue(db, "fork_child", how)
        os.kill(read_child_pid(proc), signal.SIGTERM)
        # Ended by the signal (the default), or by the user's handler: never run on to its minute's end.
        assert result_of(db, job) == child_exit
        # The worker was not stopped by its child's signal: it runs the next job.
        assert result_of(db, enqueue(db, "after")) == "ran"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert "RETURNED" in out, err
    assert "stopped: 2 completed, 0 retried, 0 dead" in out, out + err


def group_members(pgid):
    """The live processes (zombies aside) of process group `pgid`."""
    return [pid for pid, fields in process_stats() if int(fields[2]) == pgid and fields[0] != "Z"]


def start_group_worker(tmp_path, body, cfg, stdin=None):
    """A worker that leads a process group of its own, as a service manager starts one; waits for its "ready"."""
    script = tmp_path / "worker.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    proc = subprocess.Popen([sys.executable, str(script), json.dumps(cfg)], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    assert proc.stdout.readline().startswith("ready"), proc.stderr.read()
    return proc


def test_sigterm_to_the_worker_group_ends_the_tasks_children_and_the_worker(tmp_path):
    db = str(tmp_path / "q.db")
    proc = start_group_worker(tmp_path, FORKER, {"db": db, "user_handler": False, "drain": 30})
    try:
        jobs = [enqueue(db, "fork_child", how) for how in ("os.fork", "multiprocessing")]
        children = [read_child_pid(proc), read_child_pid(proc)]
        os.killpg(proc.pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err
    assert "RETURNED" in out, err
    # The children ended by the signal, so their tasks completed within the drain instead of failing at its end.
    assert "stopped: 2 completed, 0 retried, 0 dead" in out, out + err
    assert [result_of(db, job, timeout=5) for job in jobs] == [-signal.SIGTERM, -signal.SIGTERM]
    assert wait_for(lambda: group_members(proc.pid) == [], 10), (children, group_members(proc.pid))


POOLS = """
    import multiprocessing
    cfg = json.loads(ARG)
    q = Queue(db_path=cfg["db"], workers=2)

    def busy(i):
        os.write(1, f"busy {os.getpid()}\\n".encode())  # one write: two children print at once
        time.sleep(60)

    @q.task(name="victim")
    def victim():
        # A busy pool child gets SIGTERM: it ends, and the pool's exit (terminate, then join) does not wait on it.
        with multiprocessing.get_context("fork").Pool(1) as p:
            p.apply_async(busy, (0,))
            child = p._pool[0]
            assert sys.stdin.readline().strip() == "killed"
            child.join()
        return child.exitcode

    @q.task(name="pools")
    def pools():
        with multiprocessing.get_context("fork").Pool(2) as p:
            p.map(busy, range(2))

    ready()
    q.run_worker(drain_timeout_secs=2)
    print("RETURNED", flush=True)
"""


def busy_child(proc):
    line = proc.stdout.readline().split()
    assert line[:1] == ["busy"], line
    return int(line[1])


@pytest.mark.parametrize("run", range(3))
def test_a_task_using_a_pool_does_not_hang_the_stop_of_its_worker_group(tmp_path, run):
    # Busy pool children: a child killed while it waits for work may hold the pool queue's lock for good, and
    # CPython's Pool then hangs the exit of a parent that outlives it, worker or not (README).
    db = str(tmp_path / "q.db")
    proc = start_group_worker(tmp_path, POOLS, {"db": db}, stdin=subprocess.PIPE)
    try:
        victim = enqueue(db, "victim")
        os.kill(busy_child(proc), signal.SIGTERM)
        proc.stdin.write("killed\n")
        proc.stdin.flush()
        assert result_of(db, victim) == -signal.SIGTERM
        enqueue(db, "pools")
        children = [busy_child(proc), busy_child(proc)]
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the worker hung after its group's SIGTERM: {group_members(proc.pid)}")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert "RETURNED" in out, err
    assert wait_for(lambda: group_members(proc.pid) == [], 10), (children, group_members(proc.pid))


LOGGING_FORKER = """
    import multiprocessing
    cfg = json.loads(ARG)
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    class PerProcess(logging.Handler):
        def emit(self, record):
            os.write(fd, f"{os.getpid()} {record.getMessage()}\\n".encode())

    logging.getLogger().addHandler(PerProcess())
    q = Queue(db_path=cfg["db"], workers=4)

    @q.task(name="fork_and_call")
    def fork_and_call(i):
        # At once, while the worker's records of this job are still queued for the log bridge; the child then
        # calls into the engine, which hands queued records to logging.
        pid = os.fork()
        if pid == 0:
            tarvon._tarvon._init_native_logging()
            os._exit(0)
        os.waitpid(pid, 0)

    ready()
    q.run_worker(drain_timeout_secs=10)
"""


def test_a_forked_child_logs_none_of_the_workers_records(tmp_path):
    db = str(tmp_path / "q.db")
    log = tmp_path / "records.log"
    jobs = 40
    proc = start_worker(tmp_path, LOGGING_FORKER, json.dumps({"db": db, "log": str(log)}))
    try:
        ids = [enqueue(db, "fork_and_call", i) for i in range(jobs)]
        queue = Queue(db_path=db)
        assert wait_for(lambda: all(queue.get_result(i).finished for i in ids), 120)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
    lines = log.read_text().splitlines()
    by_child = [line for line in lines if int(line.split()[0]) != proc.pid]
    assert by_child == [], by_child[:5]
    for job_id in ids:
        received = [line for line in lines if f"[{job_id}] received" in line]
        assert len(received) == 1, (job_id, received)
