"""A queue opened before os.fork() serves the children too, on every store: a child forked while another thread of
its parent is inside a queue call (holding the store's locks, its connections, the log bridge) makes its own calls,
and a task that forks leaves no job running. On SQLite a fork does not wait for a call waiting on another process's
lock."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

CHILDREN = 50
WAIT = 60.0


FORKING_PARENT = textwrap.dedent(
    """
    import json, os, sys, threading
    sys.path.insert(0, sys.argv[2])
    from tarvon import Queue
    from test_fork_safety import CHILDREN, WAIT, _reap, _wait

    q = Queue(workers=2, **json.loads(sys.argv[1]))

    @q.task(name="noop")
    def noop(n):
        return n

    stop = threading.Event()
    enqueued = []

    def enqueue_all_along():
        while not stop.is_set():
            enqueued.append(noop.delay(-1).id)

    spinner = threading.Thread(target=enqueue_all_along, daemon=True)
    spinner.start()
    assert _wait(lambda: len(enqueued) >= 10)
    pids = []
    for n in range(CHILDREN):
        pid = os.fork()
        if pid == 0:
            try:
                noop.delay(n)
                os._exit(0)
            except BaseException:  # a failed call is the child's failure
                os._exit(1)
        pids.append(pid)
    hung, failed = _reap(pids)
    stop.set()
    spinner.join(WAIT)
    # The parent's queue still works after the forks.
    status = q.get_job(noop.delay(0).id).status
    print(json.dumps({"hung": hung, "failed": failed, "status": status}))
    """
)


def test_children_forked_while_another_thread_enqueues_use_the_queue(store, tmp_path):
    # In a process of its own, so that the parent's threads at the fork are the enqueuing one and the queue's own,
    # whatever other tests ran before in this one.
    script = tmp_path / "forking_parent.py"
    script.write_text(FORKING_PARENT)
    run = subprocess.run([sys.executable, str(script), json.dumps(store.options), os.path.dirname(__file__)],
                         capture_output=True, text=True, timeout=300)  # guards against a hang only
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report == {"hung": [], "failed": [], "status": "pending"}


def _wait(predicate, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def _reap(pids):
    """Waits for every child (a hang is one not done within WAIT); the ones that hung (killed) and failed."""
    hung, failed = [], []
    end = time.monotonic() + WAIT
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    failed.append(pid)
                break
            if time.monotonic() > end:
                hung.append(pid)
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)
    return hung, failed


FORKING_WORKER = textwrap.dedent(
    """
    import json, os, sys, threading, time
    from tarvon import Queue

    q = Queue(workers=4, **json.loads(sys.argv[1]))

    @q.task(name="forked")
    def forked():
        return None

    @q.task(name="forks")
    def forks():
        # The worker's other threads claim, complete and beat while this one forks.
        pid = os.fork()
        if pid == 0:
            try:
                q.enqueue("forked", ())
                os._exit(0)
            except BaseException:
                os._exit(1)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    def stop_when_done():
        # Every forking job done (so every forked child has enqueued), and nothing left pending or running.
        while True:
            time.sleep(0.05)
            stats = q.engine.stats()
            if stats["pending"] == 0 and stats["running"] == 0:
                if all(q.get_job(j).status == "complete" for j in ids):
                    break
        q.engine.request_shutdown()

    ids = [q.enqueue("forks", ()).id for _ in range(20)]
    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(drain_timeout_secs=5)
    print(json.dumps({"codes": [q.get_job(j).status for j in ids], "stats": q.engine.stats()}))
    """
)


def test_a_task_that_forks_leaves_no_job_running(store, tmp_path):
    script = tmp_path / "forking_worker.py"
    script.write_text(FORKING_WORKER)
    run = subprocess.run([sys.executable, str(script), json.dumps(store.options)], capture_output=True, text=True,
                         timeout=300)  # guards against a hang only
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["codes"] == ["complete"] * 20
    assert report["stats"]["running"] == 0
    # Each forked child enqueued its job, which the worker then ran.
    assert store.count("archived_jobs", "status = 2") + store.count("jobs", "status = 2") == 40


HOLD_WRITE_LOCK = textwrap.dedent(
    """
    import select, sqlite3, sys
    c = sqlite3.connect(sys.argv[1], isolation_level=None)
    c.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    # Told to let go, or of itself after a while: a parent whose fork waits for the lock cannot tell it (a hang
    # guard; the parent tells it at once after its fork).
    told, _, _ = select.select([sys.stdin], [], [], 10)
    c.execute("COMMIT")
    print("released when told" if told else "released of itself", flush=True)
    """
)

FORK_DURING_LOCK_WAIT = textwrap.dedent(
    """
    import json, os, subprocess, sys, threading
    sys.path.insert(0, sys.argv[3])
    from tarvon import Queue
    from test_fork_safety import WAIT, _reap, _wait

    db, hold = sys.argv[1], sys.argv[2]
    q = Queue(db_path=db)

    @q.task(name="noop")
    def noop(n):
        return n

    # Another process holds the file's write lock until told to let go.
    holder = subprocess.Popen([sys.executable, "-c", hold, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert holder.stdout.readline().strip() == "locked"
    waiting = {}

    def enqueue():
        try:
            waiting["status"] = noop.delay(0).status
        except BaseException as exc:  # the call's failure is the test's
            waiting["error"] = repr(exc)

    waiter = threading.Thread(target=enqueue)
    waiter.start()
    # The enqueue is in its wait for the lock once its thread sleeps in the kernel's timed sleep: the busy handler's
    # polls and the pauses between attempts are its only timed sleeps.
    wchan = f"/proc/self/task/{waiter.native_id}/wchan"
    assert _wait(lambda: "nanosleep" in open(wchan).read()), open(wchan).read()
    pid = os.fork()
    if pid == 0:
        try:
            # The child's own call waits for the same lock, which the parent lets go once the fork returned.
            os._exit(0 if noop.delay(1).status == "pending" else 1)
        except BaseException:
            os._exit(1)
    waited_through_fork = "status" not in waiting and "error" not in waiting
    holder.stdin.write("go\\n")
    holder.stdin.flush()
    waiter.join(WAIT)
    hung, failed = _reap([pid])
    released = holder.stdout.readline().strip()
    holder.wait(WAIT)
    print(json.dumps({"released": released, "waited_through_fork": waited_through_fork, "waiting": waiting,
                      "hung": hung, "failed": failed, "holder": holder.returncode}))
    """
)


def test_a_fork_does_not_wait_for_a_call_waiting_on_another_process_lock(tmp_path):
    # SQLite: a thread of the parent waits for the file's write lock, which another process holds until the parent
    # tells it to let go after the fork returned; a fork that waited for the waiting call would return only once the
    # holder let go of itself.
    script = tmp_path / "fork_during_lock_wait.py"
    script.write_text(FORK_DURING_LOCK_WAIT)
    run = subprocess.run([sys.executable, str(script), str(tmp_path / "store.db"), HOLD_WRITE_LOCK,
                          os.path.dirname(__file__)], capture_output=True, text=True, timeout=300)  # a hang guard
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    # The fork returned while the lock was held and the call still waited; the call then succeeded, and the child
    # enqueued its own job once the lock was free.
    assert report == {"released": "released when told", "waited_through_fork": True, "waiting": {"status": "pending"},
                      "hung": [], "failed": [], "holder": 0}


FORK_BESIDE_NEW_THREAD_STATES = textwrap.dedent(
    """
    import ctypes, json, os, sys
    sys.path.insert(0, sys.argv[1])
    import tarvon._tarvon_testing
    from test_fork_safety import _reap

    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_start_thread_churn(4)
    pids = []
    try:
        for _ in range(int(sys.argv[2])):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            pids.append(pid)
    finally:
        testing.tarvon_testing_stop_thread_churn()
    hung, failed = _reap(pids)
    print(json.dumps({"hung": len(hung), "failed": len(failed)}))
    """
)


def test_a_fork_beside_native_threads_taking_the_interpreter_lock_leaves_a_child_that_runs(tmp_path):
    # Native threads of the module (a task pool's, a result's release) take the interpreter lock on thread states
    # made for them; a fork while one is being made would leave the child hung in Python's own after-fork step.
    script = tmp_path / "fork_beside_thread_states.py"
    script.write_text(FORK_BESIDE_NEW_THREAD_STATES)
    run = subprocess.run([sys.executable, str(script), os.path.dirname(__file__), "500"], capture_output=True,
                         text=True, timeout=300)  # a hang guard
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"hung": 0, "failed": 0}
