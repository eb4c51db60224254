"""Worker processes that die and come back, on every store: a worker started again under its own id hands back the
jobs its killed predecessor was running (alone, or beside a worker of another id), while two live processes under
one id run each job once; a worker that starts long after another died, or a crash loop of short-lived workers,
gets a killed worker's jobs back within the times below; and a task that holds the interpreter lock for longer than
the liveness window is no dead worker to the others.

The liveness window is shortened per test (heartbeats six times a window, a reap every two thirds of a window, as at
full size: 5 s and 20 s against 30 s) and each limit keeps its ratio to the window; the slack on top is for a loaded
machine. Every job logs its start (and its end), so a job run twice shows as a second start line."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from durability_helpers import stop_process, wait_for

JOBS = 4
# Slack on top of every limit, for a loaded machine; the faults these tests catch take no time at all to show
# (jobs that never come back, or a second run), or miss the limits by whole windows.
SLACK = 4.0

WORKER = textwrap.dedent(
    """
    import ctypes, json, os, sys, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue
    from tarvon.events import EventType

    cfg = json.loads(sys.argv[1])
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(cfg["window_ms"]))
    tarvon.queue.HEARTBEAT_INTERVAL = cfg["window_ms"] / 6000
    # A reap every two thirds of a window (ticks of 200 ms).
    q = Queue(**cfg["options"], workers=4, scheduler_reap_interval=max(1, cfg["window_ms"] * 2 // 3 // 200))
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()

    @q.task(name="hold")
    def hold(i):
        os.write(fd, f"start {i} {pid}\\n".encode())
        while not os.path.exists(cfg["release"]):
            time.sleep(0.02)
        os.write(fd, f"done {i} {pid}\\n".encode())

    @q.task(name="gil")
    def gil(i, n):
        os.write(fd, f"start {i} {pid}\\n".encode())
        sum(range(n))  # one C call: the interpreter lock is held throughout
        os.write(fd, f"done {i} {pid}\\n".encode())

    q.on_event(EventType.WORKER_OFFLINE, lambda et, data: os.write(fd, f"offline {data['worker_id']} {pid}\\n".encode()))
    ids = [q.enqueue("hold", args=(f"{cfg['id']}-{i}",), queue=cfg["queue"]).id for i in range(cfg["jobs"])]
    if cfg.get("gil_secs"):
        began = time.perf_counter()
        sum(range(10_000_000))
        n = int(10_000_000 * cfg["gil_secs"] / (time.perf_counter() - began))
        ids.append(q.enqueue("gil", args=(f"{cfg['id']}-gil", n), queue=cfg["queue"]).id)
    print("ready", pid, json.dumps(ids), flush=True)
    q.run_worker(queues=[cfg["queue"]], worker_id=cfg["id"], drain_timeout_secs=5)
    """
)


def lines(log, kind):
    """(job, pid) of every `kind` line ("start", "done", "offline"), in order."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [tuple(line.split()[1:3]) for line in f if line.startswith(kind + " ")]


class Workers:
    """The worker processes of one test, all on one store, log and release file."""

    def __init__(self, tmp_path, store, window_ms):
        self.tmp_path, self.store, self.window_ms = tmp_path, store, window_ms
        self.log = str(tmp_path / "runs.log")
        self.release = str(tmp_path / "release")
        self.procs = []
        (tmp_path / "worker.py").write_text(WORKER)

    def spawn(self, worker_id, jobs=0, gil_secs=0, queue="q"):
        cfg = {"options": self.store.options, "id": worker_id, "jobs": jobs, "gil_secs": gil_secs, "queue": queue,
               "window_ms": self.window_ms, "log": self.log, "release": self.release}
        proc = subprocess.Popen([sys.executable, str(self.tmp_path / "worker.py"), json.dumps(cfg)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline().split(maxsplit=2)
        if len(line) != 3 or line[0] != "ready":
            _, err = proc.communicate(timeout=30)
            raise AssertionError(f"worker {worker_id} did not start: {line}\n{err}")
        proc.job_ids = json.loads(line[2])
        self.procs.append(proc)
        return proc

    def kill(self, proc):
        proc.kill()
        proc.wait()
        return time.monotonic()

    def starts(self):
        return lines(self.log, "start")

    def wait_started(self, count, timeout=60):
        assert wait_for(lambda: len(self.starts()) >= count, timeout), self.starts()

    def rerun_by_others(self, victim):
        """Whether every job the victim started has started again in another process."""
        victim_jobs = {job for job, pid in self.starts() if pid == str(victim.pid)}
        again = {job for job, pid in self.starts() if pid != str(victim.pid)}
        return bool(victim_jobs) and victim_jobs <= again

    def close(self):
        open(self.release, "a").close()
        for proc in self.procs:
            stop_process(proc)


@pytest.fixture
def workers(tmp_path, store, request):
    w = Workers(tmp_path, store, request.param)
    yield w
    w.close()


def finish(workers, ids, runs_each):
    """Releases the held jobs; each of `ids` completes, after `runs_each` starts."""
    open(workers.release, "w").close()
    q = workers.store.queue()
    assert wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), 60), [q.get_job(i) for i in ids]
    jobs = [q.get_job(i) for i in ids]
    assert all(j.retry_count == runs_each - 1 for j in jobs), jobs
    return jobs


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside-another-id"])
def test_a_worker_started_again_under_its_id_hands_back_what_its_killed_predecessor_ran(workers, beside):
    victim = workers.spawn("w-restart", jobs=JOBS)
    workers.wait_started(JOBS)
    if beside:
        workers.spawn("w-other")
    killed_at = workers.kill(victim)
    workers.spawn("w-restart")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - killed_at
    # 50 s for a window of 30 s.
    assert took < workers.window_ms / 1000 * 5 / 3 + SLACK, f"the jobs ran again {took:.1f} s after the kill"
    finish(workers, victim.job_ids, 2)
    assert sorted(job for job, _ in workers.starts()) == sorted(f"w-restart-{i}" for i in range(JOBS) for _ in "ab")


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_two_live_processes_under_one_id_run_each_job_once(workers):
    # Each on a queue of its own, so that neither claims the other's jobs (and holds them unstarted).
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    second = workers.spawn("twin", jobs=JOBS, queue="q-second")
    workers.wait_started(2 * JOBS)
    # The second process watched the first one's beats before its first claim; the maintenance of both judges the
    # shared id live for three windows more.
    time.sleep(3 * workers.window_ms / 1000)
    assert len(workers.starts()) == 2 * JOBS, workers.starts()
    finish(workers, first.job_ids + second.job_ids, 1)
    assert len(workers.starts()) == 2 * JOBS


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
def test_a_worker_starting_long_after_another_died_hands_its_jobs_back_within_a_window(workers):
    victim = workers.spawn("w-dead", jobs=JOBS)
    workers.wait_started(JOBS)
    workers.kill(victim)
    # 40 s after the death for a window of 30 s.
    time.sleep(workers.window_ms / 1000 * 4 / 3)
    started_at = time.monotonic()
    workers.spawn("w-late")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - started_at
    assert took < workers.window_ms / 1000 + SLACK, f"the jobs ran again {took:.1f} s after the new worker started"


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
def test_a_killed_workers_jobs_come_back_while_every_other_worker_lives_briefly(workers):
    victim = workers.spawn("w-dead", jobs=JOBS)
    workers.wait_started(JOBS)
    killed_at = workers.kill(victim)
    # Each other worker lives 20 s for a window of 30 s, then is killed and replaced by a new one.
    lifetime = workers.window_ms / 1000 * 2 / 3
    limit = workers.window_ms / 1000 * 2 + SLACK
    generation = 0
    while not workers.rerun_by_others(victim) and time.monotonic() - killed_at < limit + 30:
        short_lived = workers.spawn(f"w-brief-{generation}")
        generation += 1
        born = time.monotonic()
        wait_for(lambda: workers.rerun_by_others(victim), lifetime - (time.monotonic() - born), step=0.05)
        if not workers.rerun_by_others(victim):
            workers.kill(short_lived)
    took = time.monotonic() - killed_at
    assert workers.rerun_by_others(victim), workers.starts()
    # 60 s for a window of 30 s.
    assert took < limit, f"the jobs ran again {took:.1f} s after the kill, through {generation} workers"


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [2000], indirect=True)
def test_a_task_holding_the_interpreter_lock_leaves_its_worker_live(workers):
    # 70 s for a window of 30 s.
    holder = workers.spawn("w-gil", jobs=JOBS - 1, gil_secs=workers.window_ms / 1000 * 7 / 3)
    workers.spawn("w-beside")
    gil_job = holder.job_ids[-1]
    q = workers.store.queue()
    assert wait_for(lambda: q.get_job(gil_job).status == "complete", 120, step=0.05), q.get_job(gil_job)
    # Two windows more, for a judge that might still take the holder for dead.
    time.sleep(2 * workers.window_ms / 1000)
    finish(workers, holder.job_ids, 1)
    runs = [job for job, _ in workers.starts()]
    assert sorted(runs) == sorted([f"w-gil-{i}" for i in range(JOBS - 1)] + ["w-gil-gil"]), runs
    assert lines(workers.log, "offline") == []
