"""Worker processes that die and come back, on every store: a worker started again under its own id hands back the
jobs its killed predecessor was running (alone, or beside a worker of another id; at once when the registry entry
names this host, within the liveness window when it names another), while two live processes under one id run each
job once, also when the first one's heartbeat writes are held up for most of a window or the second one's clock is a
minute ahead; a stop during that watch ends the run at once without an entry of its own; a worker that starts long
after another died, or a crash loop of short-lived workers, gets a killed worker's jobs back within the times below;
and a task that holds the interpreter lock for longer than the liveness window is no dead worker to the others.

The liveness window is shortened per test (heartbeats six times a window, a reap every two thirds of a window, as at
full size: 5 s and 20 s against 30 s) and each limit keeps its ratio to the window; the slack on top is for a loaded
machine. Every job logs its start (and its end), so a job run twice shows as a second start line."""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PG_TEMPLATE_SCHEMA, psql
from durability_helpers import spawn_with_job_ids, stop_process, wait_for

JOBS = 4
# Slack on top of every limit, for a loaded machine; the faults these tests catch take no time at all to show
# (jobs that never come back, or a second run), or miss the limits by whole windows.
SLACK = 4.0

WORKER = textwrap.dedent(
    """
    import ctypes, json, os, signal, sys, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue
    from tarvon.events import EventType

    cfg = json.loads(sys.argv[1])
    # Ctrl-C is one of the stops: a run started in the background inherits SIGINT ignored, and Python keeps it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(cfg["window_ms"]))
    testing.tarvon_testing_set_wall_clock_offset_ms(ctypes.c_int64(cfg["offset_ms"]))
    tarvon.queue.REAP_INTERVAL = cfg["window_ms"] / 6000
    import logging
    logging.basicConfig(filename=cfg["log"] + ".lines", level=logging.INFO,
                        format="%(process)d %(levelname)s %(message)s")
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
    while cfg.get("gate") and not os.path.exists(cfg["gate"]):
        time.sleep(0.005)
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

    def spawn(self, worker_id, jobs=0, gil_secs=0, queue="q", offset_ms=0, gate=None):
        """A worker process; with `gate`, its run begins once that file exists."""
        cfg = {"options": self.store.options, "id": worker_id, "jobs": jobs, "gil_secs": gil_secs, "queue": queue,
               "window_ms": self.window_ms, "log": self.log, "release": self.release, "offset_ms": offset_ms,
               "gate": gate}
        proc = spawn_with_job_ids([sys.executable, str(self.tmp_path / "worker.py"), json.dumps(cfg)], worker_id)
        self.procs.append(proc)
        return proc

    def kill(self, proc):
        proc.kill()
        proc.wait()
        return time.monotonic()

    def starts(self):
        return lines(self.log, "start")

    def log_lines(self, proc):
        """The log lines process `proc` wrote ("LEVEL message")."""
        path = self.log + ".lines"
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if line.startswith(f"{proc.pid} ")]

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


WATCH_LINE = "an earlier process under this id"


def move_entry_elsewhere(store, worker_id):
    """Makes the registry entry of `worker_id` name another host, its heartbeat untouched: no certainty of this host
    applies to it any more."""
    sql = "UPDATE {}workers SET hostname = 'elsewhere' WHERE worker_id = '" + worker_id + "'"
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c, c:
            assert c.execute(sql.format("")).rowcount == 1
    else:
        psql(store.options["db_url"], sql.format(f'"{PG_TEMPLATE_SCHEMA}".'))


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside-another-id"])
def test_a_worker_started_again_under_its_id_hands_back_what_its_killed_predecessor_ran(workers, beside):
    victim = workers.spawn("w-restart", jobs=JOBS)
    workers.wait_started(JOBS)
    if beside:
        workers.spawn("w-other")
    killed_at = workers.kill(victim)
    again = workers.spawn("w-restart")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - killed_at
    # The entry names this host and a process that is gone: no watch at all (45 s for a window of 30 s is the bound
    # of a watched restart).
    assert took < workers.window_ms / 1000 * 3 / 2 + SLACK, f"the jobs ran again {took:.1f} s after the kill"
    assert not any(WATCH_LINE in line for line in workers.log_lines(again)), workers.log_lines(again)
    finish(workers, victim.job_ids, 2)
    assert sorted(job for job, _ in workers.starts()) == sorted(f"w-restart-{i}" for i in range(JOBS) for _ in "ab")


def drop_claim(store, job_id):
    """Removes the job's execution claim and nothing else: the job stays running, with no owner to find it by."""
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c, c:
            assert c.execute("DELETE FROM execution_claims WHERE job_id = ?", (job_id,)).rowcount == 1
    elif store.kind == "postgres":
        psql(store.options["db_url"],
             f'DELETE FROM "{PG_TEMPLATE_SCHEMA}".execution_claims WHERE job_id = \'{job_id}\'')
    else:
        from redis_fixtures import RedisClient

        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            assert client.command("DEL", f"tarvon:exec_claim:{job_id}") == 1
            client.command("ZREM", "tarvon:exec_claims:by_time", job_id)
        finally:
            client.close()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_running_job_left_without_a_claim_comes_back_within_the_window_and_runs_once(workers, store):
    victim = workers.spawn("w-lost", jobs=1)
    workers.wait_started(1)
    workers.kill(victim)
    # Its worker gone and its claim gone: orphan recovery finds no claim of a dead owner to go by.
    drop_claim(store, victim.job_ids[0])
    q = store.queue()
    assert q.get_job(victim.job_ids[0]).status == "running"
    born = time.monotonic()
    workers.spawn("w-finder")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - born
    # Seen without a claim for a whole window, at the reaps (every two thirds of a window).
    assert took < workers.window_ms / 1000 * 5 / 3 + SLACK, f"the job ran again {took:.1f} s after the finder started"
    finish(workers, victim.job_ids, 2)
    assert len(workers.starts()) == 2, workers.starts()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
def test_a_worker_restarted_under_its_id_whose_entry_names_another_host_waits_out_the_window(workers, store):
    victim = workers.spawn("w-moved", jobs=JOBS)
    workers.wait_started(JOBS)
    killed_at = workers.kill(victim)
    move_entry_elsewhere(store, "w-moved")
    again = workers.spawn("w-moved")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - killed_at
    # The heartbeat a window old and seen still for two periods: 45 s after the kill for a window of 30 s.
    assert took < workers.window_ms / 1000 * 3 / 2 + SLACK, f"the jobs ran again {took:.1f} s after the kill"
    assert took >= workers.window_ms / 1000 * 2 / 3, f"the jobs ran again {took:.1f} s after the kill"
    watch = [line for line in workers.log_lines(again) if WATCH_LINE in line]
    assert len(watch) == 1 and watch[0].startswith("INFO [tarvon] worker w-moved: "), workers.log_lines(again)
    assert "(host elsewhere, pid " in watch[0] and "watching its heartbeat for up to " in watch[0], watch
    finish(workers, victim.job_ids, 2)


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
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_twins_stop_leaves_the_live_processs_entry_and_jobs_alone(workers):
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    # A worker of another id on the first one's queue: it would take the first one's jobs over, were the id left
    # unregistered.
    other = workers.spawn("other", queue="q-first")
    second = workers.spawn("twin", queue="q-second")
    for proc, name in ((other, "other"), (second, "twin")):
        started = f"[tarvon] worker {name} started"
        assert wait_for(lambda: any(started in line for line in workers.log_lines(proc)), 60), workers.log_lines(proc)
    stop_process(second)
    assert second.returncode == 0
    entry = [w for w in workers.store.queue().list_workers() if w["worker_id"] == "twin"]
    assert len(entry) == 1 and entry[0]["pid"] == first.pid, entry
    # Every other worker's maintenance judges the first process's claims for three windows more.
    time.sleep(3 * workers.window_ms / 1000)
    assert len(workers.starts()) == JOBS, workers.starts()
    assert [w["pid"] for w in workers.store.queue().list_workers() if w["worker_id"] == "twin"] == [first.pid]
    finish(workers, first.job_ids, 1)
    assert len(workers.starts()) == JOBS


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


@contextlib.contextmanager
def worker_writes_held(store, secs):
    """Another connection holds the writes of the worker registry for `secs` seconds from the block's start (reads
    go on): on SQLite an open BEGIN IMMEDIATE, on PostgreSQL LOCK TABLE workers IN EXCLUSIVE MODE. Yields once the
    lock is held; the block's end waits for the release."""
    if store.kind == "sqlite":
        c = sqlite3.connect(store.options["db_path"], timeout=30, isolation_level=None, check_same_thread=False)
        c.execute("BEGIN IMMEDIATE")
        held_at = time.monotonic()
        try:
            yield
        finally:
            time.sleep(max(0.0, held_at + secs - time.monotonic()))
            c.execute("ROLLBACK")
            c.close()
        return
    script = (f'BEGIN;\nLOCK TABLE "{PG_TEMPLATE_SCHEMA}".workers IN EXCLUSIVE MODE;\nSELECT \'held\';\n'
              f"SELECT pg_sleep({secs});\nCOMMIT;\n")
    holder = subprocess.Popen(["psql", store.options["db_url"], "-X", "-At", "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder.stdin.write(script)
    holder.stdin.close()
    try:
        while (line := holder.stdout.readline()) and line.strip() != "held":
            pass
        assert line.strip() == "held", holder.stderr.read()
        yield
    finally:
        holder.wait(timeout=secs + 60)


def assert_each_job_of_the_first_ran_once(workers, first):
    # Both beat and judge for two windows more: a twin taken for gone would have had the first's jobs handed back,
    # and the first (or the twin) would have started them again.
    time.sleep(2 * workers.window_ms / 1000)
    assert len(workers.starts()) == JOBS, workers.starts()
    finish(workers, first.job_ids, 1)
    assert len(workers.starts()) == JOBS


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("held_secs", [14, 20], ids=["held-14s", "held-20s"])
def test_a_twin_started_while_the_first_processs_beats_are_held_up_hands_nothing_back(workers, store, held_secs):
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    # 14 s and 20 s of a window of 30 s: the first process lives, its beats only land late. The twin's process is
    # up before the writes are held; its run (whose watch only reads) begins as the hold does.
    gate = workers.tmp_path / "gate"
    twin = workers.spawn("twin", queue="q-second", gate=str(gate))
    with worker_writes_held(store, held_secs / 30 * workers.window_ms / 1000):
        gate.touch()
    assert_each_job_of_the_first_ran_once(workers, first)
    assert not any("jobs it was running were handed back" in line for line in workers.log_lines(twin))


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_twin_whose_clock_is_a_minute_ahead_hands_nothing_back(workers):
    # On SQLite the store's clock is each process's own: to the twin the first one's heartbeat looks a minute old at
    # its first look. It keeps changing, which is what tells a live process.
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    twin = workers.spawn("twin", queue="q-second", offset_ms=60_000)
    assert_each_job_of_the_first_ran_once(workers, first)
    assert not any("jobs it was running were handed back" in line for line in workers.log_lines(twin))


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [30000], indirect=True)
@pytest.mark.parametrize("stop", ["SIGINT", "SIGTERM"])
def test_a_stop_during_the_watch_ends_the_run_at_once_and_leaves_no_entry_of_its_own(workers, stop):
    # The first process is stopped (SIGSTOP): it exists, so its entry is watched for up to a window (30 s).
    first = workers.spawn("w-watched", jobs=JOBS)
    workers.wait_started(JOBS)
    first.send_signal(signal.SIGSTOP)
    try:
        second = workers.spawn("w-watched")
        assert wait_for(lambda: any(WATCH_LINE in line for line in workers.log_lines(second)), 60), \
            workers.log_lines(second)
        stopped_at = time.monotonic()
        second.send_signal(getattr(signal, stop))
        second.wait(timeout=60)
        took = time.monotonic() - stopped_at
        # Within the second the stop takes to be seen (the rest: a loaded machine, the interpreter's exit), not at
        # the end of the watch.
        assert took < 1 + SLACK, f"the run ended {took:.1f} s after {stop}"
        entries = [w for w in workers.store.engine().list_workers() if w["worker_id"] == "w-watched"]
        # The entry is still the first process's, untouched by the second's stop ("draining" on SIGTERM).
        assert [(w["pid"], w["status"]) for w in entries] == [(first.pid, "active")], entries
        assert len(workers.starts()) == JOBS
        watch = [line for line in workers.log_lines(second) if WATCH_LINE in line]
        assert len(watch) == 1 and watch[0].startswith("INFO "), watch
        assert f"(host {os.uname().nodename}, pid {first.pid})" in watch[0], watch
    finally:
        first.send_signal(signal.SIGCONT)
