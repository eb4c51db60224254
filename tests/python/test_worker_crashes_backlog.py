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
# of the busy loop's 200 ms maintenance period, 5 s) and room for a loaded machine. Counted from the end of a hold of
# the busy worker's reaps instead, when one lasts past the kill.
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

# The words of the line that tells a hold of a worker's reaps.
HOLD = "it takes no other worker for dead for"
# The busy worker writes down each hold of its reaps (its own heartbeats lagged by more than half the window, as a
# loaded machine can make them with a window this short; it then takes no one for dead for a window), so that the
# test waits for the end of the last hold.
BUSY = PRELUDE + """
    class Holds(logging.Handler):
        def emit(self, record):
            if """ + repr(HOLD) + """ in record.getMessage():
                with open(cfg["holds"], "a") as f:
                    f.write(record.getMessage() + "\\n")

    logging.getLogger().addHandler(Holds())
    q = Queue(**cfg["store"], workers=64, scheduler_reap_interval=25)

    @q.task(name="noop")
    def noop():
        pass

    ready()
    q.run_worker(["default"], drain_timeout_secs=5)
"""


def statuses(engine, ids):
    return [engine.get_job(i).status for i in ids]


class Holds:
    """When the test saw each hold the busy worker wrote down begin; a hold lasts a window from then."""

    def __init__(self, path):
        self.path = path
        self.seen = []

    def look(self):
        try:
            with open(self.path) as f:
                n = sum(1 for line in f if HOLD in line)
        except FileNotFoundError:
            n = 0
        self.seen += [time.monotonic()] * (n - len(self.seen))

    def over(self):
        """When the last hold seen is over (none: never)."""
        return self.seen[-1] + WINDOW_MS / 1000 if self.seen else float("-inf")


def back_in_time(engine, hangs, killed_at, holds):
    """Waits until the jobs are no longer running, until the window and the margin have passed since the kill, or
    since the end of a hold the busy worker's reaps were in; whether they came back."""
    while "running" in statuses(engine, hangs):
        holds.look()
        if time.monotonic() > max(killed_at, holds.over()) + WINDOW_MS / 1000 + MARGIN_S:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.long_running
def test_a_busy_worker_hands_a_killed_workers_jobs_back_before_its_backlog_is_worked_off(store, tmp_path):
    engine = store.engine()
    payload = cloudpickle.dumps(((), {}))
    hangs = [engine.enqueue("hang", payload, queue="hangs", max_retries=3).id for _ in range(HANGS)]
    holds = Holds(str(tmp_path / "holds"))
    cfg = json.dumps({"store": store.options, "window_ms": WINDOW_MS, "hangs": HANGS, "holds": holds.path})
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
        back = back_in_time(engine, hangs, killed_at, holds)
        took = time.monotonic() - killed_at
        left = engine.stats_by_queue("default")["pending"]
        assert back, (f"still running {took:.1f} s after the kill: {statuses(engine, hangs)}; backlog left {left}; "
                      f"{len(holds.seen)} holds of its reaps")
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
