"""A worker stopped (SIGSTOP) while claimed jobs wait in it for a free slot, on every store and for ordinary and
coroutine tasks: another worker takes those jobs back and runs them, and once resumed (SIGCONT) the stalled worker
starts none of them; only the jobs it was already running when it stopped run twice."""

import json
import os
import signal
from collections import Counter

import cloudpickle
import pytest

from durability_helpers import stall_holding_no_lock, start_worker, wait_for

WINDOW_MS = 2000  # the liveness window both workers judge by (30 s in production)
RECHECK_MS = 300  # how long a job may wait for a slot before its claim is checked again (5 s in production)
SLOTS = 2  # task threads, or coroutines at once
JOBS = 10
# What the stalled worker claims: at most its task threads plus its coroutine slots. A job per slot runs; of the
# others, one is held by the dispatch loop while it waits for a slot and the rest wait in the channel.
HELD = 2 * SLOTS
DEADLINE_S = 120.0  # generous: the other worker's takeover and a loaded machine

# Both workers run this script. Each start of a job appends "<pid> <n>" to the starts file (one write on an O_APPEND
# descriptor), and the dispatch's log lines go to a file of the worker's own. A job stays in its task until the gate
# file exists, so the first worker's slots stay busy and the rest of what it claims waits.
WORKER = """
    cfg = json.loads(ARG)
    import asyncio
    import tarvon.queue
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(cfg["window_ms"])
    lib.tarvon_testing_set_channel_recheck_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_channel_recheck_ms(cfg["recheck_ms"])
    tarvon.queue.REAP_INTERVAL = cfg["reap_s"]

    class ToFile(logging.Handler):
        def emit(self, record):
            with open(cfg["log"], "a") as f:
                f.write(record.levelname + " " + record.getMessage() + "\\n")

    logging.getLogger("tarvon_core.scheduler.poller").addHandler(ToFile())
    starts = os.open(cfg["starts"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    q = Queue(**cfg["store"], workers=cfg["slots"], scheduler_reap_interval=10)

    if cfg["kind"] == "asyncio":
        @q.task(name="work")
        async def work(n):
            os.write(starts, f"{os.getpid()} {n}\\n".encode())
            while not os.path.exists(cfg["gate"]):
                await asyncio.sleep(0.02)
    else:
        @q.task(name="work")
        def work(n):
            os.write(starts, f"{os.getpid()} {n}\\n".encode())
            while not os.path.exists(cfg["gate"]):
                time.sleep(0.02)

    ready()
    q.run_worker(["default"], drain_timeout_secs=5, async_concurrency=cfg["slots"])
"""


def read_starts(path):
    """(pid, n) of every start so far, in order."""
    if not path.exists():
        return []
    return [tuple(int(w) for w in line.split()) for line in path.read_text().splitlines()]


def assert_back_worker_started_only_its_own(log, starts, ids, pid, waiting, started_before):
    """Once the worker of `pid` reaches the store again (resumed, or its connections restored): each job of `waiting`
    that it had claimed is dropped by it or (the fault) started; it started no job beyond `started_before` (those it
    was running when it went), and only those ran twice (the other worker ran them again)."""

    def settled(n):
        dropped = log.exists() and f"not starting job {ids[n]} " in log.read_text()
        return dropped or any(p == pid and m == n for p, m in read_starts(starts))

    assert wait_for(lambda: all(settled(n) for n in waiting), DEADLINE_S, step=0.05), \
        (log.read_text() if log.exists() else "no log", read_starts(starts))
    by_it = Counter(n for p, n in read_starts(starts) if p == pid)
    assert set(by_it) == started_before, f"the worker started jobs it could not confirm: {by_it}"
    runs = Counter(n for _, n in read_starts(starts))
    assert {n: c for n, c in runs.items() if c != 1} == {n: 2 for n in started_before}, runs
    assert set(runs) == set(range(JOBS))


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGCONT)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=60)
        except Exception:
            proc.kill()
            proc.communicate()


@pytest.mark.long_running
@pytest.mark.parametrize("kind", ["threads", "asyncio"])
def test_a_resumed_worker_starts_none_of_the_jobs_handed_back_while_it_was_stopped(store, tmp_path, kind):
    engine = store.engine()
    ids = [engine.enqueue("work", cloudpickle.dumps(((n,), {})), max_retries=3).id for n in range(JOBS)]
    starts, gate = tmp_path / "starts", tmp_path / "gate"

    def config(name, reap_s):
        return json.dumps({"store": store.options, "kind": kind, "slots": SLOTS, "window_ms": WINDOW_MS,
                           "recheck_ms": RECHECK_MS, "reap_s": reap_s, "starts": str(starts),
                           "gate": str(gate), "log": str(tmp_path / f"{name}.log")})

    def running():
        return {n for n in range(JOBS) if engine.get_job(ids[n]).status == "running"}

    # The stalled worker reaps at the production pace (it writes less).
    stalled = start_worker(tmp_path, WORKER, config("stalled", 5.0), name="stalled.py")
    other = None
    try:
        full = wait_for(lambda: len(read_starts(starts)) == SLOTS and len(running()) == HELD, DEADLINE_S, step=0.05)
        assert full, f"starts {read_starts(starts)}, running {sorted(running())}"
        stall_holding_no_lock(stalled.script_pid, store, DEADLINE_S)
        started_before = {n for _, n in read_starts(starts)}
        waiting = running() - started_before
        assert len(waiting) == HELD - SLOTS, (sorted(running()), started_before)

        gate.touch()
        other = start_worker(tmp_path, WORKER, config("other", 0.5), name="other.py")
        # The other worker takes the stalled worker for dead, hands its jobs back and runs every job.
        done = wait_for(lambda: all(engine.get_job(i).status == "complete" for i in ids), DEADLINE_S, step=0.1)
        assert done, [engine.get_job(i).status for i in ids]

        stalled.send_signal(signal.SIGCONT)
        log = tmp_path / "stalled.log"
        assert_back_worker_started_only_its_own(log, starts, ids, stalled.script_pid, waiting, started_before)
        # One line per dropped job, at INFO, naming it; no outcome reported for it.
        lines = [line for line in log.read_text().splitlines() if line.startswith("INFO not starting job ")]
        assert sorted(line.split()[4] for line in lines) == sorted(ids[n] for n in waiting), lines
        assert all(engine.get_job(i).status == "complete" for i in ids)
    finally:
        stop(stalled)
        if other is not None:
            stop(other)
