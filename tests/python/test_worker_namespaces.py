"""One worker id in two namespaces is two workers, on every store: workers "h1" of namespaces "x" and "y" (a host name
used as the id, one worker per namespace). When x's is killed with jobs running, they run again while y's lives,
whether another worker of x takes them over or x's comes back as "h1"; y's jobs are never touched. Each namespace
lists its own worker, and a drain asked through x stops x's worker only. A store written by the previous version
(a registry keyed by the id alone: the SQL table's old key, the Redis keys of layout version 3) opens and works.

The liveness window is shortened per test (heartbeats six times a window, a reap every two thirds of a window, as at
full size); each limit keeps its ratio to the window, with slack on top for a loaded machine. Every job logs its start
with its process, so a job run twice, or run by a worker of the other namespace, shows in the log."""

import contextlib
import json
import os
import sqlite3
import sys
import textwrap
import time

import pytest

from conftest import PG_TEMPLATE_SCHEMA, psql
from durability_helpers import spawn_with_job_ids, stop_process, wait_for

JOBS = 4
WINDOW_MS = 3000
# Slack on top of every limit, for a loaded machine: far beyond what load adds to a process's heartbeat, reap or
# start of a job, and the limit with it stays short of the full-size window (30 s) that a run without the test's
# shortened window would wait out at the least.
SLACK = 15.0

WORKER = textwrap.dedent(
    """
    import ctypes, json, os, sys, time
    import tarvon.queue
    import tarvon._tarvon_testing
    from tarvon import Queue

    cfg = json.loads(sys.argv[1])
    testing = ctypes.PyDLL(tarvon._tarvon_testing.__file__)
    testing.tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(cfg["window_ms"]))
    tarvon.queue.REAP_INTERVAL = cfg["window_ms"] / 6000
    # A reap every two thirds of a window (ticks of 200 ms).
    q = Queue(**cfg["options"], namespace=cfg["ns"], workers=4,
              scheduler_reap_interval=max(1, cfg["window_ms"] * 2 // 3 // 200))
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()

    @q.task(name="hold")
    def hold(i):
        os.write(fd, f"start {i} {pid}\\n".encode())
        while not os.path.exists(cfg["release"]):
            time.sleep(0.02)

    @q.task(name="note")
    def note(i):
        os.write(fd, f"start {i} {pid}\\n".encode())

    ids = [q.enqueue("hold", args=(f"{cfg['ns']}-{cfg['id']}-{i}",)).id for i in range(cfg["jobs"])]
    print("ready", pid, json.dumps(ids), flush=True)
    q.run_worker(worker_id=cfg["id"], drain_timeout_secs=5)
    """
)


class Workers:
    """The worker processes of one test, all on one store, log and release file."""

    def __init__(self, tmp_path, store):
        self.tmp_path, self.store = tmp_path, store
        self.log = str(tmp_path / "runs.log")
        self.release = str(tmp_path / "release")
        self.procs = []
        (tmp_path / "worker.py").write_text(WORKER)

    def spawn(self, ns, worker_id, jobs=0):
        cfg = {"options": self.store.options, "ns": ns, "id": worker_id, "jobs": jobs, "window_ms": WINDOW_MS,
               "log": self.log, "release": self.release}
        proc = spawn_with_job_ids([sys.executable, str(self.tmp_path / "worker.py"), json.dumps(cfg)],
                                  f"{ns}/{worker_id}")
        self.procs.append(proc)
        return proc

    def starts(self):
        """(job, pid) of every start, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [tuple(line.split()[1:3]) for line in f if line.startswith("start ")]

    def started_by(self, proc):
        return sorted(job for job, pid in self.starts() if pid == str(proc.pid))

    def close(self):
        open(self.release, "a").close()
        for proc in self.procs:
            stop_process(proc)


@pytest.fixture
def workers(tmp_path, store):
    w = Workers(tmp_path, store)
    yield w
    w.close()


def listed_pids(q):
    return sorted((w["worker_id"], w["pid"]) for w in q.list_workers())


@pytest.mark.long_running
@pytest.mark.parametrize("taker", ["another-worker-of-x", "x-restarted-as-h1"])
def test_a_killed_workers_jobs_run_again_while_the_same_id_lives_in_another_namespace(workers, taker):
    victim = workers.spawn("x", "h1", jobs=JOBS)
    twin = workers.spawn("y", "h1", jobs=JOBS)
    assert wait_for(lambda: len(workers.starts()) >= 2 * JOBS, 60), workers.starts()
    x_jobs = sorted(f"x-h1-{i}" for i in range(JOBS))
    y_jobs = sorted(f"y-h1-{i}" for i in range(JOBS))
    assert workers.started_by(victim) == x_jobs and workers.started_by(twin) == y_jobs
    if taker == "another-worker-of-x":
        workers.spawn("x", "h2")
    victim.kill()
    victim.wait()
    # From the moment the taker can act: the kill, for a worker running already; the restart's ready line (its run
    # begins right after it), for one that has to start first, however long that took.
    can_act = time.monotonic()
    if taker == "x-restarted-as-h1":
        workers.spawn("x", "h1")
        can_act = time.monotonic()

    def rerun():
        return sorted(job for job, pid in workers.starts() if job.startswith("x-") and pid != str(victim.pid))

    assert wait_for(lambda: rerun() == x_jobs, 120, step=0.05), workers.starts()
    took = time.monotonic() - can_act
    # 60 s for a window of 30 s.
    assert took < WINDOW_MS / 1000 * 2 + SLACK, f"the jobs ran again {took:.1f} s after the taker could act"
    assert twin.poll() is None

    open(workers.release, "w").close()
    qx, qy = workers.store.queue(namespace="x"), workers.store.queue(namespace="y")
    assert wait_for(lambda: all(qx.get_job(i).status == "complete" for i in victim.job_ids), 60)
    assert wait_for(lambda: all(qy.get_job(i).status == "complete" for i in twin.job_ids), 60)
    assert [qx.get_job(i).retry_count for i in victim.job_ids] == [1] * JOBS
    # y's jobs ran once, all in y's worker.
    assert [qy.get_job(i).retry_count for i in twin.job_ids] == [0] * JOBS
    assert sorted(job for job, _ in workers.starts() if job.startswith("y-")) == y_jobs
    assert workers.started_by(twin) == y_jobs


OLD_WORKERS_COLUMNS = (
    "worker_id text NOT NULL PRIMARY KEY, last_heartbeat {big} NOT NULL, queues text NOT NULL DEFAULT 'default', "
    "status text NOT NULL DEFAULT 'active', tags text, resources text, resource_health text, threads integer NOT NULL "
    "DEFAULT 0, started_at {big}, hostname text, pid integer, pool_type text, sdk text, sdk_version text, "
    "registry_fingerprint text, namespace text")


def old_registry_sql(big):
    """The registry as the previous version left it (keyed by the id alone), holding an old entry of "h1" in x."""
    return [
        "DROP TABLE workers",
        f"CREATE TABLE workers ({OLD_WORKERS_COLUMNS.format(big=big)})",
        "CREATE INDEX idx_workers_last_heartbeat ON workers (last_heartbeat)",
        "DELETE FROM schema_migrations WHERE version IN ('0035_worker_identity', '0038_worker_process_identity', '0039_worker_run_token')",
        "INSERT INTO workers (worker_id, last_heartbeat, queues, status, namespace) VALUES ('h1', 1000, 'q', 'active', "
        "'x')",
    ]


def write_old_registry(store):
    """Turns the (migrated, empty) store into one the previous version wrote."""
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
            c.executescript(";\n".join(old_registry_sql("integer")) + ";")
    elif store.kind == "postgres":
        statements = "; ".join([f'SET search_path TO "{PG_TEMPLATE_SCHEMA}"'] + old_registry_sql("bigint"))
        psql(store.options["db_url"], statements)
    else:
        from redis_fixtures import RedisClient

        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            # Version 3's layout: "worker:<id>", its namespace as a segment in the hash, listed in workers:all.
            assert client.command("EXISTS", "tarvon:workers:registry") == 0
            client.command("HSET", "tarvon:worker:h1", "queues", "q", "status", "active", "last_heartbeat", "1000",
                           "namespace", "1:x")
            client.command("SADD", "tarvon:workers:all", "h1")
            client.command("SET", "tarvon:keyspace:version", "3")
        finally:
            client.close()


@pytest.mark.long_running
def test_an_old_store_opens_and_each_namespace_lists_and_drains_its_own_worker(workers):
    workers.store.queue()  # the store exists (migrated) before it is turned back
    write_old_registry(workers.store)
    qx, qy, qd = (workers.store.queue(namespace=ns) for ns in ("x", "y", None))
    x = workers.spawn("x", "h1")
    y = workers.spawn("y", "h1")
    # x's registration replaced the entry the previous version left.
    assert wait_for(lambda: listed_pids(qx) == [("h1", x.pid)] and listed_pids(qy) == [("h1", y.pid)], 60), (
        qx.list_workers(), qy.list_workers())
    assert qd.list_workers() == []

    assert qx.request_worker_drain("h1") is True
    assert [w["status"] for w in qy.list_workers()] == ["active"]
    x.wait(timeout=60)  # it reads the drain through its heartbeat and stops
    assert x.returncode == 0, x.stderr.read()
    assert qx.list_workers() == []

    # y's worker goes on: it runs a job enqueued after x's stopped, and is still active.
    job = qy.enqueue("note", args=("y-after",))
    assert wait_for(lambda: qy.get_job(job.id).status == "complete", 60), qy.get_job(job.id)
    assert workers.started_by(y) == ["y-after"]
    assert y.poll() is None
    assert listed_pids(qy) == [("h1", y.pid)] and [w["status"] for w in qy.list_workers()] == ["active"]
    assert qy.request_worker_drain("h1") is True
    y.wait(timeout=60)
    assert y.returncode == 0, y.stderr.read()
