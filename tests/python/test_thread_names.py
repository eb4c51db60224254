"""Every thread a worker run starts carries its name, as /proc/<pid>/task/<tid>/comm shows it to ps and top.

A real worker runs in a process of its own (threads, asyncio and prefork pools; every store; events and the
dashboard audit on) while one of its jobs holds still; a watcher thread, started before the run, then reads the
name of every thread of the process (and of the prefork child running the job) beside the threads Python knows.
Native threads are named "tarvon-" plus their role, cut to Linux's 15 bytes; the one left unnamed is the worker
thread running the scheduler's loop (it keeps the name of the process). Python threads carry "tarvon-" names of
their own in `threading`. docs/workers.md lists them all.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

APP = textwrap.dedent(
    """
    import asyncio, json, os, sys, threading, time
    from tarvon import Queue

    D = os.environ["NAMES_DIR"]
    EXPECT = json.loads(os.environ["NAMES_EXPECT"])
    q = Queue(**json.loads(os.environ["NAMES_STORE"]), workers=2, push_dispatch=True,
              event_sinks=os.environ.get("NAMES_SINKS"))

    def mark():
        with open(os.path.join(D, "marker.tmp"), "w") as f:
            f.write(str(os.getpid()))
        os.rename(os.path.join(D, "marker.tmp"), os.path.join(D, "marker"))
        return time.monotonic() + 60

    def released():
        return os.path.exists(os.path.join(D, "release"))

    @q.task(name="hold")
    def hold_sync():
        end = mark()
        while not released() and time.monotonic() < end:
            time.sleep(0.01)

    @q.task(name="hold_async")
    async def hold_async():
        end = mark()
        while not released() and time.monotonic() < end:
            await asyncio.sleep(0.01)

    def comms(pid):
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    out[int(tid)] = f.read().strip()
            except FileNotFoundError:  # the thread ended meanwhile
                pass
        return out

    def watch():
        try:
            marker = os.path.join(D, "marker")
            end = time.monotonic() + 30
            while not os.path.exists(marker) and time.monotonic() < end:
                time.sleep(0.01)
            with open(marker) as f:
                job_pid = int(f.read())
            # A thread names itself once it first runs, and until then shows the name of the thread that started
            # it; a Python thread starting or ending while the process's threads are read looks like a native one.
            # So read them again until Python's own list is the same before and after, every name the run must show
            # is there (each prefork thread's too), and at most one thread the run started (the scheduler's) has no
            # name; what is read then is judged, so a thread that never names itself still fails the test.
            end = time.monotonic() + 30
            while True:
                python = {t.native_id: t.name for t in threading.enumerate()}
                threads = comms(os.getpid())
                if None not in python and python == {t.native_id: t.name for t in threading.enumerate()}:
                    started = [comm for tid, comm in threads.items() if tid not in python and tid not in before]
                    unnamed = [comm for comm in started if not comm.startswith("tarvon-")]
                    if (len(unnamed) <= 1 and set(EXPECT["names"]) <= set(started)
                            and started.count("tarvon-prefork-") >= EXPECT["prefork"]):
                        break
                if time.monotonic() > end:
                    break
                time.sleep(0.01)
            seen = {
                "main_comm": threads[threading.main_thread().native_id],
                "threads": threads,
                "before": sorted(before),
                "python": python,
                "child": comms(job_pid) if job_pid != os.getpid() else None,
            }
            with open(os.path.join(D, "seen.json"), "w") as f:
                json.dump(seen, f)
        finally:
            open(os.path.join(D, "release"), "w").close()
            q.engine.request_shutdown()

    if __name__ == "__main__":
        pool = sys.argv[1]
        watcher = threading.Thread(target=watch, name="test-watcher", daemon=True)
        watcher.start()
        before = set(comms(os.getpid()))  # read by the watcher only once the job holds
        q.start_dashboard_audit(1)
        (hold_async if pool == "asyncio" else hold_sync).delay()
        options = {"pool": "prefork", "app_path": __file__} if pool == "prefork" else {}
        q.run_worker(drain_timeout_secs=5, **options)
    """
)

# An http sink towards a loopback port nobody answers on: its delivery thread runs and retries the whole time.
SINKS = json.dumps({"sinks": [{"kind": "http", "name": "hook", "url": "http://localhost:9/hook",
                               "allow": ["localhost"], "allow_loopback": True}]})

# The names each run must show (comm, 15 bytes at most), beside those its store adds.
BASE = {"tarvon-beat", "tarvon-upkeep", "tarvon-dispatch", "tarvon-events", "tarvon-audit"}
BY_POOL = {"threads": {"tarvon-task"}, "asyncio": set(), "prefork": {"tarvon-prefork-"}}
BY_STORE = {"sqlite": {"tarvon-sqlwatch"}, "postgres": {"tarvon-pgwake"}, "redis": {"tarvon-pubsub"}}
PYTHON_THREADS = {"tarvon-reaper", "tarvon-workflow-tracker"}


def run_app(tmp_path, pool, store_options, expected, prefork=0):
    """Runs the app until the job holds; what the watcher saw once `expected` names (and `prefork` threads named
    "tarvon-prefork-") showed, or after 30 s without them."""
    app = tmp_path / "names_app.py"
    app.write_text(APP)
    env = dict(os.environ, NAMES_DIR=str(tmp_path), NAMES_STORE=json.dumps(store_options), NAMES_SINKS=SINKS,
               NAMES_EXPECT=json.dumps({"names": sorted(expected), "prefork": prefork}))
    done = subprocess.run([sys.executable, str(app), pool], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=90)
    assert done.returncode == 0, done.stderr
    return json.loads((tmp_path / "seen.json").read_text())


def check_names(seen, expected, asyncio=True):
    before = set(seen["before"])
    python = {int(tid): name for tid, name in seen["python"].items()}
    native = {int(tid): comm for tid, comm in seen["threads"].items() if int(tid) not in python}
    started = {tid: comm for tid, comm in native.items() if tid not in before}
    unnamed = [tid for tid, comm in started.items() if not comm.startswith("tarvon-")]
    # The scheduler's worker thread alone keeps the process's name; nothing else goes unnamed.
    assert [started[tid] for tid in unnamed] == [seen["main_comm"]], started
    assert expected <= set(started.values()), started
    run_python = {name for tid, name in python.items() if tid not in before}
    assert all(name.startswith("tarvon-") for name in run_python), run_python
    assert PYTHON_THREADS <= run_python, run_python
    # A prefork run has no asyncio loop of its own: its coroutine tasks run in the children.
    assert ("tarvon-asyncio" in run_python) == asyncio, run_python
    return started


@pytest.mark.parametrize("pool", ["asyncio", "prefork"])
def test_every_thread_of_a_run_on_sqlite_is_named(tmp_path, pool):
    expected = BASE | BY_POOL[pool] | BY_STORE["sqlite"]
    # Two children: a reader and a standard-error relay each, the cancel router and the watchdog.
    prefork = 2 * 2 + 2 if pool == "prefork" else 0
    seen = run_app(tmp_path, pool, {"db_path": str(tmp_path / "q.db")}, expected, prefork)
    started = check_names(seen, expected, asyncio=pool != "prefork")
    if pool == "prefork":
        assert sum(1 for comm in started.values() if comm == "tarvon-prefork-") == prefork, started
        child = {int(tid): comm for tid, comm in seen["child"].items()}
        assert len(child) >= 2  # the child's main thread and its frame reader, both Python's
    else:
        assert seen["child"] is None


def test_every_thread_of_a_threads_run_is_named_on_every_store(tmp_path, store):
    expected = BASE | BY_POOL["threads"] | BY_STORE[store.kind]
    check_names(run_app(tmp_path, "threads", store.options, expected), expected)
