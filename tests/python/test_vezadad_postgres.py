"""A queue on PostgreSQL: migrations, the schema check, the probe, two processes at once, the password, a server
restart, the archive, and a worker running its jobs.

Needs the server that scripts/test-services.sh starts (TARVON_TEST_PG_URL); skips without it, except under
TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import multiprocessing
import os
import shutil
import subprocess
import tempfile

import pytest

import native_testing
from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

WORKFLOW_MIGRATIONS = ["0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
                       "0004_workflow_drop_fan_in_data", "0005_workflow_run_trace_context",
                       "0006_workflow_run_counts"]


def test_a_queue_on_postgres_migrates_once(pg_url, schema):
    q = VeZadad(backend="postgres", db_url=pg_url, schema=schema, auto_migrate=False)
    assert q.is_migrated() is False
    report = q.migrate()
    assert len(report["applied"]) == native_testing.job_migration_count()
    assert "0004_postgres_tuning" in report["applied"]
    assert report["workflow_applied"] == WORKFLOW_MIGRATIONS
    assert psql(pg_url, f'SELECT version FROM "{schema}".workflow_schema_migrations ORDER BY version') == \
        "\n".join(WORKFLOW_MIGRATIONS)
    assert q.is_migrated() is True
    again_report = q.migrate()
    assert again_report["applied"] == [] and again_report["workflow_applied"] == []
    again = VeZadad(backend="postgresql", db_url=pg_url, schema=schema, pool_size=2)
    assert again.is_migrated() is True
    again.set_setting("seen", "yes")
    assert q.get_setting("seen") == "yes"


def test_migration_tunes_the_storage_of_jobs_and_workers(pg_url, schema):
    VeZadad(backend="postgres", db_url=pg_url, schema=schema)
    sql = ("SELECT array_to_string(c.reloptions, ',') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
           f"WHERE n.nspname = '{schema}' AND c.relname = '{{}}'")
    assert psql(pg_url, sql.format("jobs")) == ("fillfactor=85,autovacuum_vacuum_scale_factor=0.02,"
                                                "autovacuum_vacuum_threshold=1000,autovacuum_analyze_scale_factor=0.02")
    assert psql(pg_url, sql.format("workers")) == "fillfactor=70"


@pytest.mark.parametrize("name, text", [
    ("", "Schema name cannot be empty"),
    ("tenant-01", "Invalid schema name 'tenant-01': only alphanumeric characters and underscores are allowed"),
    ("a b", "Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"),
    ("café", "Invalid schema name 'café': only alphanumeric characters and underscores are allowed"),
])
def test_bad_schema_names_are_refused(pg_url, name, text):
    with pytest.raises(ValueError) as info:
        VeZadad(backend="postgres", db_url=pg_url, schema=name)
    assert str(info.value) == text


def test_pool_size_zero_is_refused(pg_url, schema):
    with pytest.raises(ValueError, match="pool_size must be at least 1, got 0"):
        VeZadad(backend="postgres", db_url=pg_url, schema=schema, pool_size=0)


def test_an_unreachable_server_fails_without_showing_the_password():
    url = "postgresql://tarvon:hunter2-secret@127.0.0.1:1/jobs"
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="postgres", db_url=url)
    assert "connection refused by 127.0.0.1 port 1" in str(info.value)
    assert "timed out" not in str(info.value)
    assert "hunter2-secret" not in str(info.value)


def open_and_report(url, schema, out):
    try:
        q = VeZadad(backend="postgres", db_url=url, schema=schema, pool_size=1)
        out.put(("ok", q.is_migrated()))
    except Exception as exc:  # reported to the parent, which fails the test with it
        out.put(("error", str(exc)))


def test_two_processes_migrate_one_fresh_schema_at_once(pg_url, schema):
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    procs = [ctx.Process(target=open_and_report, args=(pg_url, schema, out)) for _ in range(2)]
    for p in procs:
        p.start()
    results = [out.get(timeout=60) for _ in procs]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    assert results == [("ok", True), ("ok", True)]
    q = VeZadad(backend="postgres", db_url=pg_url, schema=schema, auto_migrate=False)
    assert q.migrate()["applied"] == []


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def own_pg_server():
    """The URL of a PostgreSQL server of the test's own (started and stopped by scripts/test-services.sh under a
    directory of its own), with the command that restarts it: restarting the shared server would cut off every
    other test running at the same time."""
    services = tempfile.mkdtemp(prefix="tarvon-own-pg-", dir="/tmp")
    os.chmod(services, 0o755)  # the server runs as the postgres user when the tests run as root
    script = os.path.join(ROOT, "scripts", "test-services.sh")
    env = dict(os.environ, TARVON_SERVICES_DIR=services)
    try:
        started = subprocess.run(["bash", script, "start"], env=env, check=True, capture_output=True, text=True,
                                 timeout=120)
        url = next(line.split("=", 1)[1] for line in started.stdout.splitlines()
                   if line.startswith("export TARVON_TEST_PG_URL="))

        def restart():
            subprocess.run(["bash", script, "restart-pg"], env=env, check=True, capture_output=True, timeout=120)

        yield url, restart
    finally:
        subprocess.run(["bash", script, "stop"], env=env, capture_output=True, timeout=120)
        shutil.rmtree(services, ignore_errors=True)


@pytest.mark.long_running
def test_a_server_restart_under_an_open_queue_is_survived(pg_url, own_pg_server):
    url, restart = own_pg_server
    q = VeZadad(backend="postgres", db_url=url, schema="tarvon", pool_size=2)
    q.set_setting("before", "1")
    restart()
    # The pooled connections died with the server; the next operations get fresh ones.
    assert q.get_setting("before") == "1"
    q.set_setting("after", "2")
    assert q.get_setting("after") == "2"
    assert q.is_migrated() is True


def test_archive_operations_and_listings(pg_url, schema):
    from tarvon import Queue

    q = Queue(backend="postgres", db_url=pg_url, schema=schema, namespace="a")
    other = Queue(backend="postgres", db_url=pg_url, schema=schema, namespace="b")
    for j in [other.enqueue("t", queue="idle") for _ in range(2)]:
        assert other.cancel_job(j.id)
    jobs = [q.enqueue("t", queue="idle") for _ in range(3)]
    for j in jobs:
        assert q.cancel_job(j.id)
    listed = q.list_archived()
    assert {j.id for j in listed} == {j.id for j in jobs}
    assert [j.completed_at for j in listed] == sorted((j.completed_at for j in listed), reverse=True)
    assert [j.id for j in q.list_archived(limit=2, offset=1)] == [j.id for j in listed[1:3]]
    first, cursor = q.list_archived_after(limit=2)
    rest, end = q.list_archived_after(limit=2, after=cursor)
    assert [j.id for j in first + rest] == [j.id for j in listed] and end is None
    assert q.list_archived_after(limit=0) == ([], None)

    live = q.enqueue("t", queue="idle")
    # A finished job still in the live table, as a store written by an older build leaves it.
    psql(pg_url, f"UPDATE \"{schema}\".jobs SET status = 2, completed_at = "
                 f"(extract(epoch from now()) * 1000)::bigint - 10000 WHERE id = '{live.id}'")
    assert q.archive_old_jobs(3600) == 0
    assert q.archive_old_jobs(0) == 1
    assert q.get_job(live.id).status == "complete"
    assert live.id in {j.id for j in q.list_archived()}


@pytest.mark.parametrize("push", [None, True])
def test_a_worker_runs_jobs_from_postgres_polling_and_pushed(pg_url, schema, push, monkeypatch):
    from tarvon import Queue, context
    from worker_jobs import WorkerThread, wait_until

    monkeypatch.setattr(context, "_queue_ref", None)
    q = Queue(backend="postgres", db_url=pg_url, schema=schema, workers=2, push_dispatch=push)
    seen = []

    @q.task(name="add")
    def add(a, b):
        seen.append((a, b))
        return a + b

    jobs = [add.delay(i, 1) for i in range(10)]
    run = WorkerThread(q.run_worker, drain_timeout_secs=5)
    done = wait_until(lambda: all(q.get_job(j.id).status == "complete" for j in jobs))
    run.stop(q.engine)
    assert done, [q.get_job(j.id).status for j in jobs]
    assert sorted(seen) == [(i, 1) for i in range(10)]
