"""Worker processes that die and come back, on every store: a worker started again under its own id hands back the
jobs its killed predecessor was running (alone, or beside a worker of another id; at once when the registry entry
names this host, within the liveness window when it names another), while a second process started under an id a
live process holds (one of another host, as far as the entry tells) is refused within its watch and hands nothing
back, also when the first one's heartbeat writes are held up for most of a window or the second one's clock is a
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
from durability_helpers import spawn_with_job_ids, stall_holding_no_lock, stop_process, wait_for

JOBS = 4
# Slack on top of every limit, for a loaded machine: far beyond what load adds to a process's heartbeat, reap or
# look, and each limit with it stays short of the full-size window (30 s) that a run without the test's shortened
# window would wait out at the least. The faults these tests catch take no time at all to show (jobs that never come
# back, or a second run), or miss the limits by that much.
SLACK = 15.0
# A liveness window beyond every wait of the tests that use it: a predecessor's jobs handed back, or a run started,
# within such a test's wait was done at once, by no watch of a heartbeat and no reap of an entry gone stale; how
# long a process under load takes to start is nobody's business there.
FAR_MS = 600_000
# A liveness window for a run that must judge a beating entry live: the beats a test thread writes can stall on a
# loaded machine for far longer than a short window (and the run would rightly take the id over), never for this long.
ALIVE_MS = 60_000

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
    # A process of another host, as far as the registry entries tell.
    testing.tarvon_testing_set_host_name(ctypes.c_char_p((cfg.get("host") or "").encode()))
    tarvon.queue.REAP_INTERVAL = cfg["window_ms"] / 6000
    # The pid as the test sees it: in a pid namespace whose /proc is not its own, /proc/self names the process in
    # the test's namespace, where getpid() may be the same small number in several processes.
    pid = int(os.readlink("/proc/self"))
    import logging
    logging.basicConfig(filename=cfg["log"] + ".lines", level=logging.INFO,
                        format=str(pid) + " %(levelname)s %(message)s")
    # A reap every two thirds of a window (ticks of 200 ms).
    q = Queue(**cfg["options"], workers=4, scheduler_reap_interval=max(1, cfg["window_ms"] * 2 // 3 // 200))
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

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
    try:
        q.run_worker(queues=cfg.get("queues") or [cfg["queue"]], worker_id=cfg["id"], drain_timeout_secs=5)
    except RuntimeError as e:
        logging.getLogger("test").error("raised: %s", e)
        sys.exit(3)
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

    def spawn(self, worker_id, jobs=0, gil_secs=0, queue="q", offset_ms=0, gate=None, host=None, queues=None,
              prefix=(), window_ms=None):
        """A worker process; with `gate`, its run begins once that file exists; with `host`, its worker runs record
        and judge by that host name; with `queues`, it serves those (its jobs go to `queue`); `prefix` runs it under
        another command (`unshare ...`); `window_ms` gives it a liveness window of its own."""
        cfg = {"options": self.store.options, "id": worker_id, "jobs": jobs, "gil_secs": gil_secs, "queue": queue,
               "window_ms": window_ms or self.window_ms, "log": self.log, "release": self.release,
               "offset_ms": offset_ms, "gate": gate, "host": host, "queues": queues}
        argv = [*prefix, sys.executable, str(self.tmp_path / "worker.py"), json.dumps(cfg)]
        proc = spawn_with_job_ids(argv, worker_id)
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
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if line.startswith(f"{proc.ready_pid} ")]

    def wait_started(self, count, timeout=60):
        assert wait_for(lambda: len(self.starts()) >= count, timeout), self.starts()

    def rerun_by_others(self, victim):
        """Whether every job the victim started has started again in another process."""
        victim_jobs = {job for job, pid in self.starts() if pid == str(victim.ready_pid)}
        again = {job for job, pid in self.starts() if pid != str(victim.ready_pid)}
        return bool(victim_jobs) and victim_jobs <= again

    def close(self):
        open(self.release, "a").close()
        for proc in self.procs:
            # A worker under unshare gets the stop itself: unshare ignores SIGTERM while it waits for its child.
            if proc.poll() is None and proc.ready_pid != proc.pid:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(proc.ready_pid, signal.SIGTERM)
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


def seen_at(workers, proc, text, timeout=120):
    """The moment the test saw `proc` log a line holding `text`: a bound measured from it leaves out how long the
    process took to start, and a late look only makes that bound looser."""
    assert wait_for(lambda: any(text in line for line in workers.log_lines(proc)), timeout, step=0.02), \
        workers.log_lines(proc)
    return time.monotonic()


def watch_limit(workers, proc):
    """The moment `proc` was seen to begin its watch, and how long the watch said it would wait at most."""
    at = seen_at(workers, proc, WATCH_LINE)
    watch = [line for line in workers.log_lines(proc) if WATCH_LINE in line]
    return at, float(watch[0].split("watching its heartbeat for up to ", 1)[1].split(" s ", 1)[0])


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
@pytest.mark.parametrize("workers", [FAR_MS], indirect=True)
@pytest.mark.parametrize("beside", [False, True], ids=["alone", "beside-another-id"])
def test_a_worker_started_again_under_its_id_hands_back_what_its_killed_predecessor_ran(workers, beside):
    victim = workers.spawn("w-restart", jobs=JOBS)
    workers.wait_started(JOBS)
    if beside:
        workers.spawn("w-other")
    workers.kill(victim)
    again = workers.spawn("w-restart")
    # The entry names this host and a process that is gone: handed back at once, with no watch (nor a reap of the
    # other worker: the window they would wait for is far beyond this wait).
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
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
    finder = workers.spawn("w-finder")
    began = seen_at(workers, finder, "[tarvon] worker w-finder started")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    took = time.monotonic() - began
    # Seen without a claim for a whole window, at the reaps (every two thirds of a window) of the finder's run.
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
    watched_at, up_to = watch_limit(workers, again)
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    # Not at once: the heartbeat has to be a window old, and seen still for two periods.
    took = time.monotonic() - killed_at
    assert took >= workers.window_ms / 1000 * 2 / 3, f"the jobs ran again {took:.1f} s after the kill"
    # Nor later than the watch said it would wait (at most a window, however late the restart began).
    took = time.monotonic() - watched_at
    assert up_to <= workers.window_ms / 1000 and took < up_to + SLACK, \
        f"the jobs ran again {took:.1f} s after a watch of up to {up_to} s began"
    watch = [line for line in workers.log_lines(again) if WATCH_LINE in line]
    assert len(watch) == 1 and watch[0].startswith("INFO [tarvon] worker w-moved: "), workers.log_lines(again)
    assert "(host elsewhere, pid " in watch[0] and "watching its heartbeat for up to " in watch[0], watch
    finish(workers, victim.job_ids, 2)


ONE_PROCESS = "a worker id is one process: give each process its own worker_id, or leave worker_id unset for a new one"
# Why the holder counts as live, as the refusal says it.
RUNS_HERE = "): it runs on this host; "
BEATS = "): its heartbeat moved while this run watched it; "


def held_prefix(worker_id, host, pid):
    """How the error of a run under an id another live process holds begins: the holder as seen."""
    return f"worker_id '{worker_id}' is held by another live process (host {host}, pid {pid}"


def raised(workers, proc):
    """The one error the run of `proc` raised."""
    said = [line[len("ERROR raised: "):] for line in workers.log_lines(proc) if line.startswith("ERROR raised: ")]
    assert len(said) == 1, workers.log_lines(proc)
    return said[0]


def entry_of(workers, worker_id):
    """(pid, hostname, started_at) of each registry entry of `worker_id`."""
    return [(w["pid"], w["hostname"], w["started_at"]) for w in workers.store.queue().list_workers()
            if w["worker_id"] == worker_id]


def beat_age(text):
    """The age of the holder's last beat, as a refusal's error says it."""
    return float(text.split(", last beat ", 1)[1].split(" s ago", 1)[0])


def refused(workers, proc, worker_id, holder, why=None, fresh=True):
    """Waits for `proc` to end and asserts that its run was refused under `worker_id`, held by process `holder`
    of this host (`why`: what showed it live, as the error says it, with the age of the last beat seen: within the
    window when `fresh`), before it started or handed anything back."""
    assert proc.wait(timeout=120) == 3, proc.stderr.read()
    lines = workers.log_lines(proc)
    text = raised(workers, proc)
    assert text.startswith(held_prefix(worker_id, os.uname().nodename, holder.pid)) and ONE_PROCESS in text, text
    if why is not None:
        assert why in text, text
        # The holder's last beat as the watch saw it: within the window, for a holder that beats.
        assert beat_age(text) < workers.window_ms / 1000 or not fresh, text
    assert not any(" started: " in line or "handed back" in line for line in lines), lines


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("host", [None, "elsewhere"], ids=["this-host", "another-host"])
def test_a_second_process_under_a_live_id_is_refused_within_its_watch_and_the_first_runs_on(workers, host):
    first = workers.spawn("w-held", jobs=JOBS)
    workers.wait_started(JOBS)
    before = entry_of(workers, "w-held")
    assert [pid for pid, _, _ in before] == [first.pid]
    # A worker of another id on the first one's queue: it would take the first one's jobs over, were the id's entry
    # left to a process that is gone.
    other = workers.spawn("other")
    assert wait_for(lambda: any("[tarvon] worker other started" in line for line in workers.log_lines(other)), 60)
    second = workers.spawn("w-held", host=host)
    refused(workers, second, "w-held", first, RUNS_HERE if host is None else BEATS)
    # On this host the entry names a process that exists: at its first look, with no watch. Of another host, as far
    # as the entry tells: its heartbeat moved within the watch (the beat it saw is within the window).
    watched = any(WATCH_LINE in line for line in workers.log_lines(second))
    assert watched == (host is not None), workers.log_lines(second)
    # Nothing written: the entry is the first one's as it was.
    assert entry_of(workers, "w-held") == before
    # Every other worker's maintenance judges the first process's claims for two windows more.
    time.sleep(2 * workers.window_ms / 1000)
    assert first.poll() is None
    assert len(workers.starts()) == JOBS, workers.starts()
    finish(workers, first.job_ids, 1)
    assert len(workers.starts()) == JOBS


# Processes without an identity (a pid namespace whose /proc is not its own), each the same pid of one host name,
# "pod-1": their entries show the same host, pid and no identity.
IDENTITYLESS = ("unshare", "--pid", "--fork", "--kill-child")
POD = "pod-1"


def identityless_refusal():
    """Why this machine cannot start a process in a pid namespace of its own, or None when it can."""
    if os.geteuid() != 0:
        return "a pid namespace of its own (unshare --pid) needs root"
    probe = subprocess.run([*IDENTITYLESS, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare --pid --fork fails here: {probe.stderr.strip()}"
    return None


def recorded_pid(workers, worker_id):
    """The pid the one registry entry of `worker_id` records."""
    entries = entry_of(workers, worker_id)
    assert len(entries) == 1, entries
    return entries[0][0]


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("kind", ["another-host", "identityless-twins"])
def test_a_process_stalled_past_the_window_whose_successor_took_over_stops_and_runs_no_new_job(workers, kind):
    if kind == "identityless-twins" and (why := identityless_refusal()) is not None:
        pytest.skip(why)
    # Of another host as far as the entry tells (a stopped process of this host exists: it would hold the id); or
    # both without an identity, of one host name and pid, told apart by nothing but the run's token.
    prefix, host, successor_host = (IDENTITYLESS, POD, POD) if kind == "identityless-twins" else ((), None,
                                                                                                  "elsewhere")
    # The stalled process also serves a queue of its own, whose jobs only it could start.
    stalled = workers.spawn("w-stall", jobs=JOBS, queues=["q", "q-own"], prefix=prefix, host=host)
    workers.wait_started(JOBS)
    q = workers.store.queue()
    # Where it holds no SQLite write lock: stalled holding it, it would keep the successor from writing at all.
    stall_holding_no_lock(stalled.ready_pid, workers.store)
    try:
        successor = workers.spawn("w-stall", prefix=prefix, host=successor_host)
        # It sees the heartbeat stand still for the window, takes the entry and hands back what the stalled one ran.
        assert wait_for(lambda: workers.rerun_by_others(stalled), 120, step=0.05), workers.starts()
        own = [q.enqueue("hold", args=(f"own-{i}",), queue="q-own").id for i in range(JOBS)]
    finally:
        resumed_at = time.monotonic()
        os.kill(stalled.ready_pid, signal.SIGCONT)
    successor_pid = recorded_pid(workers, "w-stall")
    taken = f"its registry entry now records another process (host {successor_host}, pid {successor_pid}"
    assert wait_for(lambda: any(taken in line for line in workers.log_lines(stalled)), 60, step=0.02), \
        workers.log_lines(stalled)
    noticed = time.monotonic() - resumed_at
    # Within a heartbeat of resuming (a sixth of the window).
    assert noticed < workers.window_ms / 6000 + SLACK, f"noticed {noticed:.1f} s after resuming"
    # Its running tasks end now: what they report is dropped, the claims being the successor's.
    open(workers.release, "w").close()
    assert stalled.wait(timeout=60) == 3
    said = workers.log_lines(stalled)
    text = raised(workers, stalled)
    assert text.startswith("worker stopped: " + held_prefix("w-stall", successor_host, successor_pid) + "): it took the "
                           "id over while this process, which had not beaten for the liveness window, was taken for "
                           "gone; " + ONE_PROCESS), text
    # Its tasks ended, and each outcome was dropped as another claim's job's.
    late = sorted(job for job, pid in lines(workers.log, "done") if pid == str(stalled.ready_pid))
    assert late == sorted(f"w-stall-{i}" for i in range(JOBS)), late
    dropped = [line for line in said if line.startswith("ERROR dropping superseded result for job ")]
    assert sorted(line.split()[6] for line in dropped) == sorted(stalled.job_ids), said
    # It started no new job: the jobs of its own queue were never started.
    assert not [job for job, _ in workers.starts() if job.startswith("own-")], workers.starts()
    assert [q.get_job(i).status for i in own] == ["pending"] * JOBS
    # Each job it ran completes once, on its second run (the successor's).
    finish(workers, stalled.job_ids, 2)
    assert [w["pid"] for w in q.list_workers() if w["worker_id"] == "w-stall"] == [successor_pid]
    assert successor.poll() is None


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_of_two_processes_started_under_one_id_at_the_same_moment_exactly_one_runs(workers):
    gate = workers.tmp_path / "gate"
    pairs = [(workers.spawn(f"w-pair-{i}", gate=str(gate)), workers.spawn(f"w-pair-{i}", gate=str(gate)))
             for i in range(10)]
    gate.touch()
    for i, pair in enumerate(pairs):
        worker_id = f"w-pair-{i}"
        assert wait_for(lambda: any(p.poll() is not None for p in pair), 60), worker_id
        loser = next(p for p in pair if p.poll() is not None)
        winner = next(p for p in pair if p is not loser)
        refused(workers, loser, worker_id, winner)
        started = f"[tarvon] worker {worker_id} started"
        assert wait_for(lambda: any(started in line for line in workers.log_lines(winner)), 60), worker_id
        assert winner.poll() is None, worker_id
        assert [pid for pid, _, _ in entry_of(workers, worker_id)] == [winner.pid], worker_id


def remove_entry(store, worker_id):
    """Removes the registry entry of `worker_id` (of the default namespace), as a reaper would."""
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c, c:
            assert c.execute("DELETE FROM workers WHERE worker_id = ?", (worker_id,)).rowcount == 1
    elif store.kind == "postgres":
        psql(store.options["db_url"], f'DELETE FROM "{PG_TEMPLATE_SCHEMA}".workers WHERE worker_id = \'{worker_id}\'')
    else:
        from redis_fixtures import RedisClient

        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            assert client.command("DEL", f"tarvon:worker:-:{worker_id}") == 1
            client.command("SREM", "tarvon:workers:registry", f"-:{worker_id}")
        finally:
            client.close()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("run", range(10))
def test_a_killed_process_beside_a_refused_one_has_its_jobs_back_within_the_window(workers, run):
    first = workers.spawn("w-kill", jobs=JOBS)
    workers.wait_started(JOBS)
    judge = workers.spawn("w-judge")
    refused(workers, workers.spawn("w-kill"), "w-kill", first)
    killed_at = workers.kill(first)
    assert wait_for(lambda: workers.rerun_by_others(first), 120, step=0.05), workers.starts()
    took = time.monotonic() - killed_at
    # The window and a reap (two thirds of a window).
    assert took < workers.window_ms / 1000 * 5 / 3 + SLACK, f"the jobs ran again {took:.1f} s after the kill"
    assert {pid for job, pid in workers.starts() if job.startswith("w-kill-") and pid != str(first.pid)} == \
        {str(judge.pid)}
    # In flight at the kill: each ran twice, and completes once.
    finish(workers, first.job_ids, 2)
    assert len(workers.starts()) == 2 * JOBS


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_hand_back_of_another_ids_jobs_names_that_id(workers, store):
    victim = workers.spawn("w-gone", jobs=JOBS)
    workers.wait_started(JOBS)
    workers.kill(victim)
    remove_entry(store, "w-gone")
    finder = workers.spawn("w-finder")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    lines = [line for line in workers.log_lines(finder) if "handed back" in line]
    assert lines == [f"WARNING [tarvon] worker w-gone is gone (no longer registered); {JOBS} jobs it was running were "
                     "handed back by worker w-finder"], workers.log_lines(finder)
    finish(workers, victim.job_ids, 2)


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
def test_a_worker_starting_long_after_another_died_hands_its_jobs_back_within_a_window(workers):
    victim = workers.spawn("w-dead", jobs=JOBS)
    workers.wait_started(JOBS)
    workers.kill(victim)
    # 40 s after the death for a window of 30 s.
    time.sleep(workers.window_ms / 1000 * 4 / 3)
    late = workers.spawn("w-late")
    started_at = seen_at(workers, late, "[tarvon] worker w-late started")
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
    # The victim's heartbeat is stale already: within a window of the new run's start, not after one of its own.
    took = time.monotonic() - started_at
    assert took < workers.window_ms / 1000 + SLACK, f"the jobs ran again {took:.1f} s after the new worker started"


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
def test_a_killed_workers_jobs_come_back_while_every_other_worker_lives_briefly(workers):
    victim = workers.spawn("w-dead", jobs=JOBS)
    workers.wait_started(JOBS)
    workers.kill(victim)
    # Each other worker lives 20 s for a window of 30 s from its ready line (its run starts after it), then is
    # killed and replaced by a new one: none lives a window, so the jobs come back only if a run judges the victim
    # by the age of its heartbeat, not by how long the run itself has seen it. How long each takes to start is no
    # limit of the test's: only the number of generations is.
    lifetime = workers.window_ms / 1000 * 2 / 3
    generation = 0
    while not workers.rerun_by_others(victim) and generation < 30:
        short_lived = workers.spawn(f"w-brief-{generation}")
        generation += 1
        born = time.monotonic()
        wait_for(lambda: workers.rerun_by_others(victim), lifetime - (time.monotonic() - born), step=0.05)
        if not workers.rerun_by_others(victim):
            workers.kill(short_lived)
    assert workers.rerun_by_others(victim), f"not back through {generation} workers: {workers.starts()}"


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [6000], indirect=True)
def test_a_task_holding_the_interpreter_lock_leaves_its_worker_live(workers):
    # 70 s for a window of 30 s. The window is 6 s, not shorter: the holder's beats come from the engine's own
    # thread, and beside 16 busy loops a store write of one could land more than 2 s late.
    holder = workers.spawn("w-gil", jobs=JOBS - 1, gil_secs=workers.window_ms / 1000 * 7 / 3)
    workers.spawn("w-beside")
    gil_job = holder.job_ids[-1]
    q = workers.store.queue()
    # The job's length was measured in the holder beside whatever load the machine had then: the bound guards
    # against a hang only.
    assert wait_for(lambda: q.get_job(gil_job).status == "complete", 600, step=0.05), q.get_job(gil_job)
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
    # The first beats and judges for two windows more: a first process taken for gone would have had its jobs handed
    # back and started again.
    time.sleep(2 * workers.window_ms / 1000)
    assert len(workers.starts()) == JOBS, workers.starts()
    finish(workers, first.job_ids, 1)
    assert len(workers.starts()) == JOBS


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [30000], indirect=True)
@pytest.mark.parametrize("store", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("held_secs", [14, 20], ids=["held-14s", "held-20s"])
def test_a_second_process_started_while_the_first_processs_beats_are_held_up_is_refused(workers, store, held_secs):
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    # 14 s and 20 s of a window of 30 s, at full size: the first process lives, its beats only land late, and the
    # 10 s left of the window are far beyond how late a loaded machine lands the first beat after the hold. The
    # second process (of another host, as far as the entry tells, so that its heartbeat decides) is up before the
    # writes are held; its run (whose watch only reads) begins as the hold does.
    gate = workers.tmp_path / "gate"
    second = workers.spawn("twin", queue="q-second", gate=str(gate), host="elsewhere")
    with worker_writes_held(store, held_secs / 30 * workers.window_ms / 1000):
        gate.touch()
    refused(workers, second, "twin", first, BEATS)
    assert_each_job_of_the_first_ran_once(workers, first)


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_second_process_whose_clock_is_a_minute_ahead_is_refused(workers):
    # On SQLite the store's clock is each process's own: to the second process the first one's heartbeat looks a
    # minute old at its first look. It keeps changing, which is what tells a live process.
    first = workers.spawn("twin", jobs=JOBS, queue="q-first")
    workers.wait_started(JOBS)
    second = workers.spawn("twin", queue="q-second", offset_ms=60_000, host="elsewhere")
    refused(workers, second, "twin", first, BEATS, fresh=False)
    assert_each_job_of_the_first_ran_once(workers, first)


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [30000], indirect=True)
@pytest.mark.parametrize("stop", ["SIGINT", "SIGTERM"])
def test_a_stop_during_the_watch_ends_the_run_at_once_and_leaves_no_entry_of_its_own(workers, stop):
    # The first process is stopped (SIGSTOP): it exists, so its entry is watched for up to a window (30 s).
    first = workers.spawn("w-watched", jobs=JOBS)
    workers.wait_started(JOBS)
    stall_holding_no_lock(first.ready_pid, workers.store)
    try:
        # Of another host, as far as the entry tells: a stopped process of this host exists, and would hold the id.
        # Its watch would last up to twice as long as it is given to end after the stop: it ends by the stop, not at
        # the end of the watch.
        second = workers.spawn("w-watched", host="elsewhere", window_ms=4 * workers.window_ms)
        assert wait_for(lambda: any(WATCH_LINE in line for line in workers.log_lines(second)), 60), \
            workers.log_lines(second)
        second.send_signal(getattr(signal, stop))
        second.wait(timeout=2 * workers.window_ms / 1000)
        entries = [w for w in workers.store.engine().list_workers() if w["worker_id"] == "w-watched"]
        # The entry is still the first process's, untouched by the second's stop ("draining" on SIGTERM).
        assert [(w["pid"], w["status"]) for w in entries] == [(first.pid, "active")], entries
        assert len(workers.starts()) == JOBS
        watch = [line for line in workers.log_lines(second) if WATCH_LINE in line]
        assert len(watch) == 1 and watch[0].startswith("INFO "), watch
        assert f"(host {os.uname().nodename}, pid {first.pid})" in watch[0], watch
    finally:
        first.send_signal(signal.SIGCONT)


def registry_client(store):
    from redis_fixtures import RedisClient

    url = store.options["db_url"]
    return RedisClient(url, int(url.rsplit("/", 1)[1]))


def set_entry(store, worker_id, **fields):
    """Writes `fields` (column: value, None for none) into the registry entry of `worker_id` (default namespace),
    as another process (or an older build) would have left it."""
    if store.kind == "redis":
        client = registry_client(store)
        try:
            for name, value in fields.items():
                client.command("HSET", f"tarvon:worker:-:{worker_id}", name, "" if value is None else str(value))
        finally:
            client.close()
        return
    names = list(fields)
    if store.kind == "sqlite":
        sql = "UPDATE workers SET " + ", ".join(f"{n} = ?" for n in names) + " WHERE worker_id = ?"
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c, c:
            assert c.execute(sql, [fields[n] for n in names] + [worker_id]).rowcount == 1
        return

    def literal(value):
        if value is None:
            return "NULL"
        return str(value) if isinstance(value, int) else "'" + str(value).replace("'", "''") + "'"

    psql(store.options["db_url"], f'UPDATE "{PG_TEMPLATE_SCHEMA}".workers SET '
         + ", ".join(f"{n} = {literal(fields[n])}" for n in names) + f" WHERE worker_id = '{worker_id}'")


def entry_identity(store, worker_id):
    """The process identity the registry entry of `worker_id` records (None: none)."""
    if store.kind == "redis":
        client = registry_client(store)
        try:
            return (client.command("HGET", f"tarvon:worker:-:{worker_id}", "process_identity") or b"").decode() or None
        finally:
            client.close()
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
            return c.execute("SELECT process_identity FROM workers WHERE worker_id = ?", (worker_id,)).fetchone()[0]
    out = psql(store.options["db_url"],
               f"SELECT process_identity FROM \"{PG_TEMPLATE_SCHEMA}\".workers WHERE worker_id = '{worker_id}'")
    return out.strip() or None


@contextlib.contextmanager
def squatter():
    """A live process of this host unrelated to any worker: what a dead worker's pid names once it is reused."""
    proc = subprocess.Popen(["sleep", "600"])
    try:
        yield proc
    finally:
        proc.kill()
        proc.wait()


@contextlib.contextmanager
def beating(store, worker_id, period):
    """Moves the heartbeat of the entry of `worker_id` every `period` seconds while the block runs: a live process
    that beats, as far as its entry tells. Yields a list that ends with the monotonic time taken just before the
    last beat's stamp: no heartbeat of the entry is younger than that once the block has ended."""
    import threading

    done = threading.Event()
    last = [time.monotonic()]

    def beat():
        while not done.wait(period):
            last.append(time.monotonic())
            set_entry(store, worker_id, last_heartbeat=int(time.time() * 1000))

    thread = threading.Thread(target=beat)
    thread.start()
    try:
        yield last
    finally:
        done.set()
        thread.join()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [FAR_MS], indirect=True)
def test_a_restart_whose_dead_predecessors_pid_now_names_another_process_takes_over_at_once(workers, store):
    victim = workers.spawn("w-reused", jobs=JOBS)
    workers.wait_started(JOBS)
    assert entry_identity(store, "w-reused"), "the entry records no identity"
    workers.kill(victim)
    with squatter() as other:
        # The dead process's pid now names another live process of this host, as after a reboot or a pid wrap.
        set_entry(store, "w-reused", pid=other.pid)
        again = workers.spawn("w-reused")
        # The recorded start time differs from that process's: gone at once, no watch (the window is far beyond this
        # wait).
        assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
        assert not any(WATCH_LINE in line for line in workers.log_lines(again)), workers.log_lines(again)
        finish(workers, victim.job_ids, 2)
        assert again.poll() is None
    assert sorted(job for job, _ in workers.starts()) == sorted(f"w-reused-{i}" for i in range(JOBS) for _ in "ab")


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("entry", ["another-boot", "no-identity"])
def test_an_entry_that_cannot_be_compared_is_judged_by_its_heartbeat_not_by_its_pid(workers, store, entry):
    victim = workers.spawn("w-judged", jobs=JOBS)
    workers.wait_started(JOBS)
    identity = entry_identity(store, "w-judged")
    workers.kill(victim)
    with squatter() as other:
        # Its pid names a live process of this host, which a pid alone would take for the holder: of another boot
        # (a restarted machine of the same name), or written by an older build without an identity.
        judged = "another-boot-id:" + identity.split(":", 1)[1] if entry == "another-boot" else None
        set_entry(store, "w-judged", pid=other.pid, process_identity=judged)
        # While its heartbeat moves, a restart under the id is refused, by what it saw (within a window no stall of
        # the beating thread outlasts).
        with beating(store, "w-judged", workers.window_ms / 6000) as beats:
            second = workers.spawn("w-judged", window_ms=ALIVE_MS)
            assert second.wait(timeout=2 * ALIVE_MS / 1000) == 3, second.stderr.read()
        text = raised(workers, second)
        assert text.startswith(held_prefix("w-judged", os.uname().nodename, other.pid)) and BEATS in text, text
        assert len(workers.starts()) == JOBS, workers.starts()
        # Standing still: taken once the watch has seen it still, never at once: not before its last beat is a
        # window old (less the millisecond of its stamp).
        third = workers.spawn("w-judged")
        _, up_to = watch_limit(workers, third)
        assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), workers.starts()
        took = time.monotonic() - beats[-1]
        assert up_to <= workers.window_ms / 1000 and took >= (workers.window_ms - 1) / 1000, \
            f"the jobs ran again {took:.1f} s after the last beat"
        watch = [line for line in workers.log_lines(third) if WATCH_LINE in line]
        assert len(watch) == 1 and f"(host {os.uname().nodename}, pid {other.pid})" in watch[0], \
            workers.log_lines(third)
        finish(workers, victim.job_ids, 2)
        assert other.poll() is None


def own_pid_namespace_refusal():
    """Why this machine cannot start a process in a pid namespace of its own with its own /proc (as a container
    does), or None when it can: that takes root, and a root file system that is a mount point (not a chroot's)."""
    if os.geteuid() != 0:
        return "a pid namespace of its own (unshare --pid) needs root"
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare --pid --fork --mount-proc fails here: {probe.stderr.strip()}"
    return None


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_a_second_process_under_a_live_id_in_another_pid_namespace_is_refused_within_its_watch(workers):
    if (why := own_pid_namespace_refusal()) is not None:
        pytest.skip(why)
    first = workers.spawn("w-ns", jobs=JOBS)
    workers.wait_started(JOBS)
    before = entry_of(workers, "w-ns")
    # The same host name, a pid namespace of its own: the first process's pid names nothing, or another process,
    # there.
    second = workers.spawn("w-ns", prefix=("unshare", "--pid", "--fork", "--mount-proc"))
    assert second.ready_pid != second.pid
    # By a beat within its watch: one within the window of the refusal.
    refused(workers, second, "w-ns", first, BEATS)
    assert entry_of(workers, "w-ns") == before
    assert_each_job_of_the_first_ran_once(workers, first)
    assert first.poll() is None


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
def test_of_processes_without_an_identity_started_under_one_id_at_once_exactly_one_runs(workers):
    if (why := identityless_refusal()) is not None:
        pytest.skip(why)
    gate = workers.tmp_path / "gate"
    procs = [workers.spawn("w-pod", gate=str(gate), prefix=IDENTITYLESS, host=POD) for _ in range(8)]
    # Eight processes here; each records host "pod-1" and the pid it has in its own namespace, with no identity.
    assert len({p.ready_pid for p in procs}) == 8
    gate.touch()
    assert wait_for(lambda: sum(p.poll() is not None for p in procs) >= 7, 120), [p.poll() for p in procs]
    running = [p for p in procs if p.poll() is None]
    assert len(running) == 1, [p.poll() for p in procs]
    winner = running[0]
    started = "[tarvon] worker w-pod started"
    assert wait_for(lambda: any(started in line for line in workers.log_lines(winner)), 60)
    for loser in procs:
        if loser is winner:
            continue
        assert loser.wait() == 3, loser.stderr.read()
        text = raised(workers, loser)
        # Another process: never "this process", though the holder shows this one's host name and pid.
        assert text.startswith(f"worker_id 'w-pod' is held by another live process (host {POD}, pid "), text
        assert "of this process" not in text, text
        assert not any(started in line for line in workers.log_lines(loser)), workers.log_lines(loser)
    assert [host for _, host, _ in entry_of(workers, "w-pod")] == [POD]
    # Its jobs run once, by the one run.
    ids = [workers.store.queue().enqueue("hold", args=(f"pod-{i}",), queue="q").id for i in range(JOBS)]
    workers.wait_started(JOBS)
    assert {pid for _, pid in workers.starts()} == {str(winner.ready_pid)}
    finish(workers, ids, 1)


def time_namespace_refusal():
    """Why this machine cannot start a process in a time namespace of its own, or None when it can."""
    if os.geteuid() != 0:
        return "a time namespace of its own (unshare --time) needs root"
    probe = subprocess.run(["unshare", "--time", "--boottime", "1000", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"unshare --time fails here: {probe.stderr.strip()}"
    return None


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("inside", ["first", "second"])
def test_a_second_process_under_a_live_id_in_another_time_namespace_is_refused_and_the_first_runs_on(workers,
                                                                                                   inside):
    if (why := time_namespace_refusal()) is not None:
        pytest.skip(why)
    # The same host, boot and pid namespace; every process start reads 1000 s later inside than outside.
    shifted = ("unshare", "--time", "--boottime", "1000")
    first = workers.spawn("w-time", jobs=JOBS, prefix=shifted if inside == "first" else ())
    workers.wait_started(JOBS)
    before = entry_of(workers, "w-time")
    second = workers.spawn("w-time", prefix=shifted if inside == "second" else ())
    assert second.wait(timeout=120) == 3, second.stderr.read()
    text = raised(workers, second)
    # Its start cannot be compared across the namespaces: the heartbeat decides, and it moves.
    assert text.startswith(held_prefix("w-time", os.uname().nodename, first.ready_pid)) and BEATS in text, text
    # By a beat within its watch: one within the window of the refusal.
    assert beat_age(text) < workers.window_ms / 1000, text
    assert not any(" started: " in line or "handed back" in line for line in workers.log_lines(second))
    assert entry_of(workers, "w-time") == before
    assert_each_job_of_the_first_ran_once(workers, first)
    assert first.poll() is None
    assert not any("records another process" in line for line in workers.log_lines(first))


def entry_status(workers, worker_id):
    return [w["status"] for w in workers.store.queue().list_workers() if w["worker_id"] == worker_id]


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [FAR_MS], indirect=True)
def test_a_worker_whose_host_was_renamed_while_it_ran_marks_draining_and_leaves_on_sigterm(workers):
    if os.geteuid() != 0:
        pytest.skip("a host name of its own (unshare --uts) needs root")
    # A host name of their own, which outlives each worker: a container's, renamed while a worker runs in it.
    uts = subprocess.Popen(["unshare", "--uts", "sh", "-c", "hostname pod-before && exec sleep 600"])
    try:
        # Never this machine's own name: nothing enters the namespace before it is the sleeper's own, named so.
        def own_name():
            try:
                return (os.readlink(f"/proc/{uts.pid}/ns/uts") != os.readlink("/proc/self/ns/uts")
                        and subprocess.run(["nsenter", "-t", str(uts.pid), "-u", "hostname"], capture_output=True,
                                           text=True).stdout.strip() == "pod-before")
            except OSError:
                return False

        assert wait_for(own_name, 30)
        in_uts = ("nsenter", "-t", str(uts.pid), "-u")
        first = workers.spawn("w-renamed", jobs=JOBS, prefix=in_uts)
        workers.wait_started(JOBS)
        assert [host for _, host, _ in entry_of(workers, "w-renamed")] == ["pod-before"]
        subprocess.run([*in_uts, "hostname", "pod-after"], check=True)
        os.kill(first.ready_pid, signal.SIGTERM)
        # Draining while its jobs still run, though its host is no longer named as its entry says.
        assert wait_for(lambda: entry_status(workers, "w-renamed") == ["draining"], 30), \
            entry_of(workers, "w-renamed")
        open(workers.release, "w").close()
        assert first.wait(timeout=60) == 0, first.stderr.read()
        assert entry_of(workers, "w-renamed") == []
        os.remove(workers.release)
        # A restart under the new name finds no entry: it starts at once, not after the window (far beyond the wait).
        again = workers.spawn("w-renamed", prefix=in_uts)
        started = "[tarvon] worker w-renamed started"
        assert wait_for(lambda: any(started in line for line in workers.log_lines(again)), 120), \
            workers.log_lines(again)
        assert not any(WATCH_LINE in line for line in workers.log_lines(again)), workers.log_lines(again)
        assert [host for _, host, _ in entry_of(workers, "w-renamed")] == ["pod-after"]
    finally:
        uts.kill()
        uts.wait()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [FAR_MS], indirect=True)
def test_a_restart_whose_predecessor_is_a_zombie_hands_its_jobs_back_at_once(workers, store):
    # Its parent never waits for it: killed, it stays a zombie with its pid and start time.
    unreaped = ("sh", "-c", '"$@" & exec sleep 600', "sh")
    victim = workers.spawn("w-zombie", jobs=JOBS, prefix=unreaped)
    workers.wait_started(JOBS)
    assert entry_identity(store, "w-zombie"), "the entry records no identity"
    os.kill(victim.ready_pid, signal.SIGKILL)

    def state():
        with open(f"/proc/{victim.ready_pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    assert wait_for(lambda: state() == "Z", 30), state()
    again = workers.spawn("w-zombie")
    # Gone at once, with no watch: its heartbeat is fresh, and the window it would be watched for is far beyond this
    # wait.
    assert wait_for(lambda: workers.rerun_by_others(victim), 120, step=0.05), \
        (workers.starts(), workers.log_lines(again))
    assert not any(WATCH_LINE in line for line in workers.log_lines(again)), workers.log_lines(again)
    assert state() == "Z"
    finish(workers, victim.job_ids, 2)
    assert again.poll() is None


def test_a_second_run_worker_call_under_a_held_id_in_this_process_is_named_so(store):
    import threading

    q = store.queue()
    errors = []

    def first_run():
        try:
            q.run_worker(queues=["q"], worker_id="w-twice", drain_timeout_secs=5)
        except BaseException as exc:  # noqa: BLE001 - the test reports it
            errors.append(exc)

    thread = threading.Thread(target=first_run)
    thread.start()
    try:
        assert wait_for(lambda: [w["worker_id"] for w in q.list_workers()] == ["w-twice"], 60), q.list_workers()
        with pytest.raises(RuntimeError) as info:
            store.queue().run_worker(queues=["q"], worker_id="w-twice", drain_timeout_secs=5)
        text = str(info.value)
        assert text.startswith(f"worker_id 'w-twice' is held by another run_worker call of this process (host "
                               f"{os.uname().nodename}, pid {os.getpid()}"), text
    finally:
        q.engine.request_shutdown()
        thread.join(60)
    assert not thread.is_alive() and errors == [], errors
    assert q.list_workers() == []


# A test-schema trigger that holds the commit of the next heartbeat a given process writes to its entry, until the
# test lets it go: the process's beat reached the server, and its COMMIT lands whenever the test says, after the
# process itself is gone. The held session shows under HELD_BEAT in pg_stat_activity while it waits.
HELD_BEAT = "tarvon-held-beat"
HOLD_KEY = 731_205


def hold_the_next_beat_of(store, pid):
    schema = f'"{PG_TEMPLATE_SCHEMA}"'
    psql(store.options["db_url"], f"""
        CREATE TABLE IF NOT EXISTS {schema}.held_beats (pid integer PRIMARY KEY);
        CREATE OR REPLACE FUNCTION {schema}.hold_beat() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          IF NEW.last_heartbeat IS DISTINCT FROM OLD.last_heartbeat THEN
            DELETE FROM {schema}.held_beats WHERE pid = NEW.pid;
            IF FOUND THEN
              PERFORM set_config('application_name', '{HELD_BEAT}', false);
              PERFORM pg_advisory_xact_lock({HOLD_KEY});
            END IF;
          END IF;
          RETURN NULL;
        END $$;
        DROP TRIGGER IF EXISTS hold_beat ON {schema}.workers;
        CREATE CONSTRAINT TRIGGER hold_beat AFTER UPDATE ON {schema}.workers DEFERRABLE INITIALLY DEFERRED
          FOR EACH ROW EXECUTE FUNCTION {schema}.hold_beat();
        INSERT INTO {schema}.held_beats VALUES ({pid});
    """)


def sessions_waiting(store, where):
    return int(psql(store.options["db_url"], "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                             f"current_database() AND wait_event_type = 'Lock' AND {where}"))


@contextlib.contextmanager
def commits_held(store):
    """A session of the test's own holds the lock the trigger waits for, until `release()` (or the block's end)."""
    holder = subprocess.Popen(["psql", store.options["db_url"], "-X", "-At", "-v", "ON_ERROR_STOP=1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder.stdin.write(f"SELECT pg_advisory_lock({HOLD_KEY});\nSELECT 'held';\n")
    holder.stdin.flush()
    while (line := holder.stdout.readline()) and line.strip() != "held":
        pass

    def release():
        if holder.poll() is None:
            holder.stdin.close()
            holder.wait(timeout=60)

    try:
        assert line.strip() == "held", holder.stderr.read()
        yield release
    finally:
        release()


@pytest.mark.long_running
@pytest.mark.parametrize("workers", [3000], indirect=True)
@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_a_restart_whose_killed_predecessors_last_beat_commits_after_the_watch_read_it_starts(workers, store):
    for n in range(3):
        worker_id = f"w-late-beat-{n}"
        victim = workers.spawn(worker_id)
        seen_at(workers, victim, f"[tarvon] worker {worker_id} started")
        with commits_held(store) as release:
            hold_the_next_beat_of(store, victim.pid)
            # Its next beat has reached the server and waits there, in its COMMIT, holding the entry's row.
            assert wait_for(lambda: sessions_waiting(store, f"application_name = '{HELD_BEAT}'") == 1, 60)
            workers.kill(victim)
            # Gone for certain (its pid is reaped), so the watch decides at its first look, on the heartbeat as it
            # stood before that beat; the take then waits for the row (a window this long is no part of it).
            again = workers.spawn(worker_id, window_ms=ALIVE_MS)
            assert wait_for(lambda: sessions_waiting(store, "wait_event IN ('transactionid', 'tuple')") == 1, 60)
            # The dead process's beat commits now: the take finds the heartbeat moved past what the watch saw.
            release()
        seen_at(workers, again, f"[tarvon] worker {worker_id} started")
        assert again.poll() is None, workers.log_lines(again)
        assert [pid for pid, _, _ in entry_of(workers, worker_id)] == [again.pid]
        assert not any(line.startswith("ERROR") for line in workers.log_lines(again)), workers.log_lines(again)
    # A second live process under the id is refused all the same.
    twin = workers.spawn(worker_id, window_ms=ALIVE_MS)
    refused(workers, twin, worker_id, again, RUNS_HERE)
