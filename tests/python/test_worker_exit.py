"""A worker process whose task outlives the drain exits cleanly: stopped by SIGTERM, Ctrl-C or `request_shutdown()`,
on the thread and the asyncio executor and on every store, `run_worker` hands the job back when the drain ends, the
program ends, and the interpreter exits with the program's status while the task's thread is still inside Python
(it is ended with the process, never resumed). The job's record is the drain's: pending again, one attempt used,
its error "worker stopped before the job finished".

Each case runs its tries as processes of their own, a few at a time; TARVON_EXIT_TRIES sets how many (3 by default;
50 is the soak)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

TRIES = int(os.environ.get("TARVON_EXIT_TRIES", "3"))
AT_ONCE = 5

SCRIPT = textwrap.dedent(
    """
    import asyncio, json, os, signal, sys, threading, time
    import tarvon.async_support.executor as async_executor
    from tarvon import Queue

    # Ctrl-C is one of the stops: a run started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # The asyncio executor's stop waits this long for a task that will not end (10 s otherwise).
    async_executor._STOP_JOIN_TIMEOUT = 0.2
    # The hand-back after the drain is what the test looks at: on a loaded machine it is given time to reach the
    # store (half a second past the drain otherwise, part of which the executor's stop above takes).
    import ctypes, tarvon._tarvon_testing as testing
    ctypes.CDLL(testing.__file__).tarvon_testing_set_stop_writes_window_ms(ctypes.c_int64(10_000))

    options, kind, how = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    q = Queue(**options, workers=2)
    started = threading.Event()

    def busy_forever():
        # Python bytecode and short waits, over and over: the thread keeps taking the interpreter lock back.
        started.set()
        while True:
            sum(range(200))
            time.sleep(0.0005)

    if kind == "thread":
        @q.task(name="outlives")
        def outlives():
            busy_forever()
    else:
        @q.task(name="outlives")
        async def outlives():
            # Blocks the event loop: the executor's stop cannot cancel it, and gives up on its thread.
            busy_forever()

    job_id = outlives.delay().id

    def stop():
        started.wait(60)
        if how == "sigterm":
            os.kill(os.getpid(), signal.SIGTERM)
        elif how == "ctrl-c":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            q.engine.request_shutdown()

    threading.Thread(target=stop, daemon=True).start()
    try:
        q.run_worker(drain_timeout_secs=1)
        ended = "returned"
    except KeyboardInterrupt:
        ended = "interrupted"
    job = q.get_job(job_id)
    errors = [e.get("error") for e in q.get_job_errors(job_id)]
    print("REPORT " + json.dumps({"ended": ended, "status": job.status, "retry_count": job.retry_count,
                                  "errors": errors}), flush=True)
    """
)


def run_tries(tmp_path, store, kind, how):
    """Starts the tries, AT_ONCE at a time; their (exit status, report, stderr) in order."""
    script = tmp_path / "exit_case.py"
    script.write_text(SCRIPT)
    done = []
    for first in range(0, TRIES, AT_ONCE):
        procs = [subprocess.Popen([sys.executable, str(script), json.dumps(options), kind, how],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for options in (fresh_store(store, tmp_path, n) for n in range(first, min(first + AT_ONCE, TRIES)))]
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                pytest.fail(f"a worker process did not end within 120 s; stderr: {err}")
            lines = [line for line in out.splitlines() if line.startswith("REPORT ")]
            done.append((proc.returncode, json.loads(lines[-1][len("REPORT "):]) if lines else None, err))
    return done


def fresh_store(store, tmp_path, n):
    """The store's options for try `n`, whose worker must see no job of another try: a SQLite file of its own, a
    namespace of its own on a server store."""
    if store.kind == "sqlite":
        return {**store.options, "db_path": str(tmp_path / f"try{n}.db")}
    return {**store.options, "namespace": f"exit-try-{n}"}


@pytest.mark.long_running
@pytest.mark.parametrize("how", ["sigterm", "ctrl-c", "request_shutdown"])
@pytest.mark.parametrize("kind", ["thread", "async"])
def test_a_task_that_outlives_the_drain_lets_the_process_exit_cleanly(tmp_path, store, kind, how):
    ended = "interrupted" if how == "ctrl-c" else "returned"
    for status, report, err in run_tries(tmp_path, store, kind, how):
        assert status == 0, err
        assert "Fatal Python error" not in err and "terminate called" not in err, err
        assert report == {"ended": ended, "status": "pending", "retry_count": 1,
                          "errors": ["worker stopped before the job finished"]}, err
