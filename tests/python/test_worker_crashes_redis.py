"""Four worker processes and a producer on one Redis queue while a worker is killed with SIGKILL every second, each
killed worker replaced by a new one: the survivors' maintenance takes over the dead workers' jobs, and in the end no
job is lost, none is left running or claimed, every one completed once, and only a job that was in flight at a kill
ran a second time.

The number of jobs is TARVON_REDIS_STORM_JOBS (default 3,000, so that the test's own wall time stays near 15 s; the
storm of 20,000 jobs is the same test with TARVON_REDIS_STORM_JOBS=20000, about 45 s)."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import cloudpickle
import pytest

from redis_fixtures import RedisClient, redis_db, redis_url  # noqa: F401 - fixtures
from worker_jobs import check_runs_after_kills, working_pids

JOBS = int(os.environ.get("TARVON_REDIS_STORM_JOBS", "3000"))
WORKERS = 4
# The storm goes on, one SIGKILL a second of a worker that has started jobs, until every job is done.
# The producer enqueues this share of the jobs while the storm runs; the rest wait when it starts.
PRODUCED = JOBS // 2
# A kill takes a try of each job in flight in the killed worker (its orphan recovery counts a failed try). On a loaded
# machine a job can be in flight at more kills than the default 3 retries allow, and would end dead-lettered: a job
# lost to the test's kills, not to the store. Its retries here outlast any storm.
RETRIES = 1000

# Each execution appends "start <i> <pid> <time>" before the task's work and "done <i> <pid> <time>" after it, each
# line one write(2) on an O_APPEND descriptor, so a SIGKILL cannot tear a line or lose one already written.
WORKER = textwrap.dedent(
    """
    import ctypes, os, sys, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue

    url, log = sys.argv[1], sys.argv[2]
    # A killed worker's jobs are taken over once it has been silent for the liveness window: 3 s here instead of
    # 30 s, with heartbeats six times as often as that and a reap every second.
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(3000))
    tarvon.queue.REAP_INTERVAL = 0.5
    q = Queue(backend="redis", db_url=url, workers=4, scheduler_reap_interval=20)
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()

    @q.task(name="mark")
    def mark(i):
        os.write(fd, f"start {i} {pid} {time.time()}\\n".encode())
        time.sleep(0.03)
        os.write(fd, f"done {i} {pid} {time.time()}\\n".encode())

    q.run_worker(drain_timeout_secs=10)
    """
)

PRODUCER = textwrap.dedent(
    """
    import sys, time, cloudpickle
    from tarvon._tarvon import VeZadad
    RETRIES = int(sys.argv[4])

    url, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    engine = VeZadad(backend="redis", db_url=url)
    for start in range(first, first + count, 50):
        ids = range(start, min(start + 50, first + count))
        engine.enqueue_batch(["mark"] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids],
                             max_retries_list=[RETRIES] * len(ids))
        time.sleep(0.02)
    """
)


def count_keys(client, pattern):
    n, cursor = 0, b"0"
    while True:
        cursor, keys = client.command("SCAN", cursor, "MATCH", pattern, "COUNT", "1000")
        n += len(keys)
        if cursor == b"0":
            return n


@pytest.mark.long_running
def test_sigkill_storm_on_redis_loses_no_job_and_reruns_only_jobs_in_flight(redis_db, tmp_path):
    url, r = redis_db
    from tarvon._tarvon import VeZadad

    engine = VeZadad(backend="redis", db_url=url)
    first = JOBS - PRODUCED
    for start in range(0, first, 1000):
        ids = range(start, min(start + 1000, first))
        engine.enqueue_batch(["mark"] * len(ids), [cloudpickle.dumps(((i,), {})) for i in ids],
                             max_retries_list=[RETRIES] * len(ids))
    log = str(tmp_path / "runs.log")
    script = tmp_path / "worker.py"
    script.write_text(WORKER)

    def spawn():
        return subprocess.Popen([sys.executable, str(script), url, log], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

    procs = [spawn() for _ in range(WORKERS)]
    producer = subprocess.Popen([sys.executable, "-c", PRODUCER, url, str(first), str(PRODUCED), str(RETRIES)],
                                stderr=subprocess.PIPE, text=True)
    kills = {}  # pid -> time of its SIGKILL
    rng = random.Random(33)
    try:
        deadline = time.monotonic() + 900  # guards against a hang only

        def work_left():
            return producer.poll() is None or r.command("ZCARD", "tarvon:jobs:all") > 0

        while work_left() and time.monotonic() < deadline:
            time.sleep(1.0)
            working = working_pids(log)
            victims = [p for p in procs if p.pid in working]
            if not victims:
                continue
            victim = rng.choice(victims)
            procs.remove(victim)
            kills[victim.pid] = time.time()
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            procs.append(spawn())
        _, err = producer.communicate(timeout=120)
        assert producer.returncode == 0, err
        assert not work_left(), f"{r.command('ZCARD', 'tarvon:jobs:all')} jobs left after {len(kills)} kills"
        assert kills, "the work ended before the first kill"
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode in (0, -signal.SIGTERM), err[-2000:]
    finally:
        for p in procs + [producer]:
            if p.poll() is None:
                p.kill()
                p.wait()

    assert r.command("ZCARD", "tarvon:jobs:all") == 0
    assert r.command("SCARD", "tarvon:jobs:status:1") == 0
    assert count_keys(r, "tarvon:exec_claim:*") == 0
    assert r.command("SCARD", "tarvon:archived:status:2") == JOBS, f"dead-lettered: {r.command('ZCARD', 'tarvon:dlq:all')}"
    assert r.command("ZCARD", "tarvon:archived:all") == JOBS
    assert r.command("ZCARD", "tarvon:dlq:all") == 0

    twice, in_flight, recover_secs = check_runs_after_kills(log, JOBS, kills)
    print(f"\n[redis crash figures] {JOBS} jobs, {len(kills)} kills: run twice {twice}; in flight at a kill "
          f"{in_flight}; longest recovery after a kill {recover_secs:.1f} s")
