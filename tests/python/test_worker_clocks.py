"""Two worker processes whose wall clocks disagree by 30 s or 5 min, either way round, on every store: no live
worker's job runs twice (neither taken over as an orphan nor failed as timed out by the other's clock), and the
running jobs of a worker killed with SIGKILL are handed back within the liveness window plus a reap.

Each worker enqueues its own jobs (so their due times follow its clock) on a queue only it serves, and its clock is
moved through the test module's wall-clock offset. Every job holds until the test releases it and logs its start, so
a job run twice shows as a second start line. The liveness window is shortened to WINDOW_MS, with heartbeats and
reaps several times within it, so that a live worker is never taken for dead for lack of beats."""

import json
import os
import sys
import textwrap
import time

import pytest

from durability_helpers import spawn_with_job_ids, stop_process, wait_for

WINDOW_MS = 2000
JOBS_PER_WORKER = 4
# How long the test watches the running jobs of two live workers for a second start: three liveness windows, each
# with many heartbeats and reaps of both workers.
WATCH = 3 * WINDOW_MS / 1000
# The hand-back of a killed worker's jobs may take the liveness window, a reap interval and a heartbeat (well under a
# second each here); the rest is slack for a loaded machine. A judge that compared the stamps of a clock 30 s or
# 5 min off with its own would take 30 s or 5 min more, or no time at all.
HAND_BACK_LIMIT = WINDOW_MS / 1000 + 12

WORKER = textwrap.dedent(
    """
    import ctypes, json, os, sys, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue

    options, name, offset_ms, log, release = json.loads(sys.argv[1]), *sys.argv[2:6]
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(WINDOW_MS))
    testing.tarvon_testing_set_wall_clock_offset_ms(ctypes.c_int64(int(offset_ms)))
    tarvon.queue.REAP_INTERVAL = 0.2
    q = Queue(**options, workers=JOBS, scheduler_reap_interval=4)
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()

    @q.task(name="hold")
    def hold(i):
        os.write(fd, f"start {i} {pid}\\n".encode())
        while not os.path.exists(release):
            time.sleep(0.02)
        os.write(fd, f"done {i} {pid}\\n".encode())

    # Enqueued by this worker, so due by its own clock; the default time-out (300 s) applies.
    ids = [q.enqueue("hold", args=(f"{name}-{i}",), queue=name).id for i in range(JOBS)]
    print("ready", pid, json.dumps(ids), flush=True)
    q.run_worker(queues=[name], worker_id=name + "-worker", drain_timeout_secs=5)
    """
).replace("WINDOW_MS", str(WINDOW_MS)).replace("JOBS", str(JOBS_PER_WORKER))


def starts(log):
    """(job, pid) of every start line, in order."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [tuple(line.split()[1:3]) for line in f if line.startswith("start ")]


def spawn(tmp_path, store, name, offset_ms, log, release):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    return spawn_with_job_ids([sys.executable, str(script), json.dumps(store.options), name, str(offset_ms), log,
                               release], name)


# (offset of the second worker's clock in ms, the worker killed): a worker whose stamps are off dies and one whose
# clock is true judges it, and the other way round.
CASES = [(30_000, "true"), (-30_000, "true"), (300_000, "off"), (-300_000, "off")]


@pytest.mark.long_running
@pytest.mark.parametrize("offset_ms,killed", CASES, ids=[f"{o // 1000:+d}s-kill-{k}" for o, k in CASES])
def test_clocks_apart_run_no_live_job_twice_and_a_killed_workers_jobs_come_back(tmp_path, store, offset_ms, killed):
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    workers = {"true": spawn(tmp_path, store, "true", 0, log, release)}
    try:
        workers["off"] = spawn(tmp_path, store, "off", offset_ms, log, release)
        every_job = 2 * JOBS_PER_WORKER
        assert wait_for(lambda: len(starts(log)) >= every_job, 60), starts(log)
        # Both workers beat and reap many times within these windows; each would have taken the other's jobs over
        # (or failed them as timed out) at its first reap had it read the other's stamps against its own clock.
        time.sleep(WATCH)
        assert sorted(job for job, _ in starts(log)) == sorted(f"{n}-{i}" for n in workers for i in range(JOBS_PER_WORKER))

        victim, survivor = workers[killed], workers["off" if killed == "true" else "true"]
        victim.kill()
        victim.wait()
        killed_at = time.monotonic()
        q = store.queue()

        def handed_back():
            jobs = [q.get_job(job_id) for job_id in victim.job_ids]
            return all(j.status == "pending" and j.retry_count == 1 for j in jobs)

        assert wait_for(handed_back, 120, step=0.05), [q.get_job(i) for i in victim.job_ids]
        took = time.monotonic() - killed_at
        assert took < HAND_BACK_LIMIT, f"the killed worker's jobs came back {took:.1f} s after the kill"

        # The survivor's own jobs were never touched and end with their one run.
        open(release, "w").close()
        assert wait_for(lambda: all(q.get_job(i).status == "complete" for i in survivor.job_ids), 60)
        assert all(q.get_job(i).retry_count == 0 for i in survivor.job_ids)
        assert len(starts(log)) == every_job
    finally:
        open(release, "a").close()
        for proc in workers.values():
            stop_process(proc)
