"""A worker killed with SIGKILL while another worker is busy with a steady backlog, on every store: the busy worker's
maintenance runs between its claim rounds, so it hands the dead worker's running jobs back once the liveness window
has passed, while most of the backlog is still waiting; it does not wait for a moment without work."""

import json
import signal
import time

import cloudpickle
import pytest

from durability_helpers import start_worker, wait_for

WINDOW_MS = 3000  # the liveness window both workers judge by (30 s in production)
HANGS = 4  # jobs the doomed worker is running when it is killed
BACKLOG = 100_000  # no-op jobs: far more than the busy worker works off while the check runs
# How long after the kill the jobs may take to come back: the window, a heartbeat interval, a reap period (25 ticks
# of the busy loop's 200 ms maintenance period, 5 s) and room for a loaded machine.
MARGIN_S = 15.0

# Both workers: heartbeats every 0.5 s and the short liveness window. The doomed worker serves only "hangs" and its
# jobs never end; the busy worker serves only "default", so the jobs it hands back stay pending where the test can
# see them. The busy worker has so many task threads that no-op jobs never fill its in-flight cap: every claim round
# finds work, and no round without work ever gives its maintenance a turn.
PRELUDE = """
    cfg = json.loads(ARG)
    import tarvon.queue
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(cfg["window_ms"])
    tarvon.queue.REAP_INTERVAL = 0.5
"""

DOOMED = PRELUDE + """
    q = Queue(**cfg["store"], workers=cfg["hangs"])

    @q.task(name="hang")
    def hang():
        time.sleep(600)

    ready()
    q.run_worker(["hangs"])
"""

BUSY = PRELUDE + """
    q = Queue(**cfg["store"], workers=64, scheduler_reap_interval=25)

    @q.task(name="noop")
    def noop():
        pass

    ready()
    q.run_worker(["default"], drain_timeout_secs=5)
"""


def statuses(engine, ids):
    return [engine.get_job(i).status for i in ids]


@pytest.mark.long_running
def test_a_busy_worker_hands_a_killed_workers_jobs_back_before_its_backlog_is_worked_off(store, tmp_path):
    engine = store.engine()
    payload = cloudpickle.dumps(((), {}))
    hangs = [engine.enqueue("hang", payload, queue="hangs", max_retries=3).id for _ in range(HANGS)]
    cfg = json.dumps({"store": store.options, "window_ms": WINDOW_MS, "hangs": HANGS})
    doomed = start_worker(tmp_path, DOOMED, cfg, name="doomed.py")
    busy = None
    try:
        assert wait_for(lambda: statuses(engine, hangs) == ["running"] * HANGS, 60, step=0.1), \
            statuses(engine, hangs)
        for start in range(0, BACKLOG, 5000):
            engine.enqueue_batch(["noop"] * 5000, [payload] * 5000)
        busy = start_worker(tmp_path, BUSY, cfg, name="busy.py")
        # Busy for real: it has worked off some of the backlog.
        assert wait_for(lambda: engine.stats_by_queue("default")["pending"] < BACKLOG - 1000, 60, step=0.1)

        killed_at = time.monotonic()
        doomed.send_signal(signal.SIGKILL)
        doomed.communicate()
        back = wait_for(lambda: "running" not in statuses(engine, hangs), WINDOW_MS / 1000 + MARGIN_S, step=0.05)
        took = time.monotonic() - killed_at
        left = engine.stats_by_queue("default")["pending"]
        assert back, f"still running {took:.1f} s after the kill: {statuses(engine, hangs)}; backlog left {left}"
        # The fault this guards against: maintenance that waits for a round without work hands the jobs back only
        # once the backlog is gone.
        assert left > 0, f"the backlog was worked off before the jobs came back ({took:.1f} s after the kill)"
        # Not taken for dead while it lived: its last heartbeat came at most a heartbeat interval (and some lag)
        # before the kill.
        assert took >= WINDOW_MS / 1000 - 2.0, f"taken over {took:.1f} s after the kill, inside the liveness window"
        # Handed back for a retry, with the reason, and nobody runs them (the busy worker does not serve "hangs").
        for job_id in hangs:
            job = engine.get_job(job_id)
            assert (job.status, job.retry_count) == ("pending", 1)
            assert any("died; recovering in-flight job" in e["error"] for e in engine.get_job_errors(job_id))
        print(f"\n[{store.kind}] jobs back {took:.1f} s after the kill; backlog left {left} of {BACKLOG}")

        busy.send_signal(signal.SIGTERM)
        _, err = busy.communicate(timeout=60)
        assert busy.returncode == 0, err[-2000:]
    finally:
        for p in (doomed, busy):
            if p is not None and p.poll() is None:
                p.kill()
                p.communicate()
