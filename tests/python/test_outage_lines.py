"""What a worker logs through a store outage, as README promises it: one WARNING when the outage starts, at most one
a minute while it lasts, one INFO when the store answers again, and no ERROR, whichever part of the worker met the
outage (the poller, the heartbeat, the wake listener, the maintenance's orphan recovery and periodic check, the
retention passes, the workflow tracker's reports and reconciliation passes).
Each case runs a real worker process against a server of the test's own, with a workflow running and retention on,
while the server is away: stopped (connections refused) or frozen (SIGSTOP: its connections open, nothing answered).
The worker's periods are shortened by the test knobs: a liveness window of 3 s (a beat every 500 ms), maintenance
and a retention pass every 2 ticks, the periodic check every 2 ticks, a reconciliation pass every 500 ms, a call
that waits 1 s for an answer gives up (so does a wait of the poller for a pooled connection), so that an outage of
four windows (12 s) stands for one of 40 s, beyond the liveness window. The Redis server that comes back
without its data leaves the worker's registry entry gone: the worker says so, without blaming a reap that never
happened."""

import json
import os
import signal
import time

import cloudpickle
import pytest

from durability_helpers import freeze_server, own_postgres, own_redis, start_worker, wait_for  # noqa: F401
from tarvon._tarvon import VeZadad
from workflow_helpers import nodes_of, submit_chain

WINDOW_MS = 3000
# Four liveness windows.
OUTAGE_S = WINDOW_MS / 1000 * 4
STEPS = [f"s{i}" for i in range(400)]
# How long the worker waits for an answer before it takes the store for away: a quarter of the outage, so a frozen
# server is seen early in it, and long enough that a loaded machine's slow answer after the return is not an
# outage of its own (1 s was not, beside 20 busy processes a core).
ANSWER_WAIT_MS = 3000

WORKER = """
    cfg = json.loads(ARG)
    os.environ["TARVON_PERIODIC_CHECK_TICKS"] = "2"
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(cfg["window_ms"])
    lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_outage_max_pause_ms(300)
    lib.tarvon_testing_set_redis_io_timeout_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_redis_io_timeout_ms(ANSWER_WAIT_MS)
    lib.tarvon_testing_set_store_answer_wait_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_store_answer_wait_ms(ANSWER_WAIT_MS)
    hour = 3600
    q = Queue(**cfg["store"], scheduler_reap_interval=2, scheduler_cleanup_interval=2,
              retention={"archived_jobs": hour, "dead_letter": hour, "task_logs": hour, "task_metrics": hour,
                         "job_errors": hour})
    q.workflow_reconcile_interval = 0.5

    @q.periodic("0 0 3 * * *", name="nightly")
    def nightly():
        pass

    @q.task(name="mark")
    def mark(i):
        return i

    for step in cfg["steps"]:
        q.task(name="t." + step)(lambda _n: time.sleep(0.05))

    ready()
    q.run_worker(drain_timeout_secs=5, worker_id="w-outage")
    for line in LINES.lines:
        print("LOG " + line.replace("\\n", " | "), flush=True)
""".replace("ANSWER_WAIT_MS", str(ANSWER_WAIT_MS))


def beat_of(q):
    """The last heartbeat the store holds for the worker, or None without its entry."""
    return next((w["last_heartbeat"] for w in q.list_workers() if w["worker_id"] == "w-outage"), None)


def steps_done(q, run_id):
    return sum(n.status == "completed" for n in nodes_of(q, run_id).values())


class Away:
    """How a server is away through the outage: "cut" stops it (connections refused; PostgreSQL shut down cleanly,
    so that no commit it answered is lost), "frozen" stops its processes with SIGSTOP (connections open, nothing
    answered)."""

    def __init__(self, mode, kind, server, restart):
        self.mode, self.kind, self.server, self.restart = mode, kind, server, restart
        self.pids = []
        self.away = False

    def begin(self):
        self.away = True
        if self.mode == "cut":
            self.server.stop(*(["fast"] if self.kind == "postgres" else []))
            return
        self.pids = freeze_server(self.kind, self.server)

    def end(self):
        if not self.away:
            return
        self.away = False
        if self.mode == "cut":
            self.restart()
            return
        for pid in self.pids:
            os.kill(pid, signal.SIGCONT)


def run_through_outage(tmp_path, store, away, workflow=True):
    """Starts the worker (on a running workflow, its steps running through the outage, unless not `workflow`),
    keeps the server `away` for OUTAGE_S, waits until the worker serves again (a job enqueued after the return
    completes, and two more steps of the workflow), stops the worker; its log lines as (level, message)."""
    q = VeZadad(**store)
    run = submit_chain(q, names=STEPS) if workflow else None
    proc = start_worker(tmp_path, WORKER, json.dumps({"store": store, "window_ms": WINDOW_MS, "steps": STEPS}))
    try:
        assert wait_for(lambda: [w for w in q.list_workers() if w["worker_id"] == "w-outage"], 60)
        if workflow:
            assert wait_for(lambda: steps_done(q, run.run_id) >= 2, 60)
        away.begin()
        time.sleep(OUTAGE_S)
        away.end()
        q = VeZadad(**store)
        q.enqueue("mark", cloudpickle.dumps(((1,), {})))
        assert wait_for(lambda: q.stats()["completed"] >= 1, 60), q.stats()
        if workflow:
            before = steps_done(q, run.run_id)
            assert wait_for(lambda: steps_done(q, run.run_id) >= before + 2, 60)
        # Two beats have reached the store since the job completed: the first beat after the return, which
        # logs what the outage left behind, is among them.
        for _ in range(2):
            seen = beat_of(q)
            assert wait_for(lambda: beat_of(q) not in (None, seen), 60)
    finally:
        away.end()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    return [tuple(line[4:].split(" ", 1)) for line in out.splitlines() if line.startswith("LOG ")]


# What a worker says when, after the outage, its registry entry is gone: news of its own, not the outage's.
ENTRY_GONE = ("[tarvon] worker w-outage found its registry entry gone; it takes no other worker for dead for 3 s, "
              "while the others beat again",
              "[tarvon] worker w-outage was missing from the worker registry (the store lost it, or a worker that took "
              "this one for dead removed it); registered again")


def assert_one_voice(lines, entry_may_go=False):
    shown = "\n".join(" ".join(line) for line in lines)
    warnings = [m for level, m in lines if level == "WARNING" and "retention is ON by default" not in m]
    assert [level for level, _ in lines if level in ("ERROR", "CRITICAL")] == [], shown
    if entry_may_go and warnings[1:] == list(ENTRY_GONE):
        warnings = warnings[:1]
    assert len(warnings) == 1, shown
    assert warnings[0].startswith("[tarvon] the store is unavailable; retrying with backoff while the worker runs: "), \
        shown
    ends = [m for level, m in lines if level == "INFO" and "the store answers again after an outage of" in m]
    assert len(ends) == 1, shown


@pytest.mark.long_running
@pytest.mark.parametrize("mode", ["cut", "frozen"])
def test_a_redis_outage_is_logged_once_when_it_starts_and_once_when_it_ends(own_redis, tmp_path, mode):  # noqa: F811
    # Its log written every second, not at each write: a stop by SIGTERM writes it out whole all the same, and a
    # write waiting on the disk (busy with the builds beside the tests) would outlast the answer wait and show
    # as an outage of its own.
    server = own_redis()
    store = {"backend": "redis", "db_url": server.url}
    assert_one_voice(run_through_outage(tmp_path, store, Away(mode, "redis", server, server.start)))


@pytest.mark.long_running
@pytest.mark.parametrize("mode", ["cut", "frozen"])
def test_a_postgres_outage_is_logged_once_when_it_starts_and_once_when_it_ends(own_postgres, tmp_path,  # noqa: F811
                                                                               mode):
    store = {"backend": "postgres", "db_url": own_postgres.url, "schema": "outage"}
    # The worker's registry entry may be gone when the store answers again (the calls that waited out the outage
    # in the pool run on), which it says apart from the outage.
    away = Away(mode, "postgres", own_postgres, own_postgres.start)
    assert_one_voice(run_through_outage(tmp_path, store, away), entry_may_go=True)


@pytest.mark.long_running
def test_a_redis_that_comes_back_without_its_data_is_named_as_such(own_redis, tmp_path):  # noqa: F811
    server = own_redis("always")
    store = {"backend": "redis", "db_url": server.url}

    def start_empty():
        for f in server.root.rglob("*"):
            if f.is_file():
                f.unlink()
        server.start()

    # Without a workflow: the jobs running through the outage would find their claims gone with the data.
    lines = run_through_outage(tmp_path, store, Away("cut", "redis", server, start_empty), workflow=False)
    shown = "\n".join(" ".join(line) for line in lines)
    assert [level for level, _ in lines if level in ("ERROR", "CRITICAL")] == [], shown
    gone = [m for level, m in lines if level == "WARNING" and "was missing from the worker registry" in m]
    assert gone == ["[tarvon] worker w-outage was missing from the worker registry (the store lost it, or a worker "
                    "that took this one for dead removed it); registered again"], shown
