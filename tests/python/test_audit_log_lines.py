"""The dashboard audit trail's principals and what it writes to the log, on SQLite and PostgreSQL: the token id
follows the username, a query string or fragment never reaches a record or a log line, a store that refuses a
batch logs one error and each record it could not keep (target tarvon.audit, "{reason}: {json}"), and a record
that finds the buffer full is logged whole.

The writer prunes before it takes its first batch; a test that needs records to pile up holds the audit table's
write lock while it records, so that the first prune waits and every record waits in the buffer behind it."""

import contextlib
import json
import logging
import sqlite3
import subprocess
import time

import pytest

from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from redis_fixtures import redis_db, redis_url  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad
from worker_jobs import wait_until

STORES = ["sqlite", "postgres", "redis"]
# Holding the audit table's write lock has no per-database form on a shared Redis server (CLIENT PAUSE stops every
# test's writes), so the cases that need it run on the SQL stores.
LOCKABLE_STORES = ["sqlite", "postgres"]


class Store:
    def __init__(self, kind, tmp_path, request):
        self.kind = kind
        if kind == "sqlite":
            self.path = str(tmp_path / "audit.db")
            self.q = VeZadad(self.path, namespace="eu")
        elif kind == "redis":
            url, self.redis = request.getfixturevalue("redis_db")
            self.q = VeZadad(backend="redis", db_url=url, namespace="eu")
        else:
            self.url = request.getfixturevalue("pg_url")
            self.schema = request.getfixturevalue("schema")
            self.q = VeZadad(backend="postgres", db_url=self.url, schema=self.schema, namespace="eu")

    def rows(self):
        sql = "SELECT token_id, principal, principal_kind, target FROM audit_log ORDER BY at_ms, id"
        if self.kind == "sqlite":
            with sqlite3.connect(self.path) as db:
                return db.execute(sql).fetchall()
        if self.kind == "redis":
            # The namespace's index is scored by time; equal scores order by id, as the SQL query does.
            ids = self.redis.command("ZRANGE", "tarvon:audit:all:eu", "0", "-1")
            records = [json.loads(self.redis.command("GET", b"tarvon:audit:rec:" + i)) for i in ids]
            return [(r["token_id"], r["principal"], r["principal_kind"], r["target"]) for r in records]
        out = psql(self.url, sql.replace("FROM audit_log", f'FROM "{self.schema}".audit_log'))
        return [tuple(line.split("|")) for line in out.splitlines() if line]

    def refuse_inserts(self):
        if self.kind == "sqlite":
            with sqlite3.connect(self.path) as db:
                db.execute("CREATE TRIGGER refuse BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'no room'); END")
        else:
            psql(self.url, f'SET search_path TO "{self.schema}"; '
                 "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no room'; END $$ "
                 "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE "
                 "FUNCTION refuse()")

    @contextlib.contextmanager
    def write_lock(self):
        """Holds the audit table's write lock for the block (the writer's prune and appends wait on it)."""
        if self.kind == "sqlite":
            db = sqlite3.connect(self.path, isolation_level=None)
            db.execute("BEGIN IMMEDIATE")
            try:
                yield
            finally:
                db.execute("ROLLBACK")
                db.close()
            return
        holder = subprocess.Popen(["psql", self.url, "-X", "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, text=True)
        holder.stdin.write(f'BEGIN; LOCK TABLE "{self.schema}".audit_log IN ACCESS EXCLUSIVE MODE;\n')
        holder.stdin.flush()
        try:
            # Taken when the table's lock shows as granted to another session.
            deadline = time.monotonic() + 30
            while psql(self.url, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                 f"JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{self.schema}' "
                                 "AND c.relname = 'audit_log' AND l.mode = 'AccessExclusiveLock' AND l.granted") != "1":
                assert time.monotonic() < deadline, "the audit table's lock was not taken"
                time.sleep(0.02)
            yield
        finally:
            holder.stdin.write("ROLLBACK;\n")
            holder.stdin.close()
            holder.wait(30)


def unstored_records(caplog, count, timeout=30):
    """The first `count` records logged under tarvon.audit, waited for."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        unstored = [r for r in caplog.records if r.name == "tarvon.audit"]
        if len(unstored) >= count:
            return unstored
        time.sleep(0.02)
    return [r for r in caplog.records if r.name == "tarvon.audit"]


@pytest.fixture(params=STORES)
def store(request, tmp_path):
    return Store(request.param, tmp_path, request)


@pytest.fixture(params=LOCKABLE_STORES)
def lockable_store(request, tmp_path):
    return Store(request.param, tmp_path, request)


def test_principals_follow_the_username_and_queries_never_reach_a_record(store):
    store.q.start_dashboard_audit(30)
    store.q.record_dashboard_action("POST", "/api/jobs/j1/cancel?token=s3cret", 200, username="alice")
    store.q.record_dashboard_action("POST", "/api/jobs/j2/cancel#token=s3cret", 200)
    store.q.close_dashboard_audit()
    assert store.rows() == [("alice", "alice", "user", "j1"), ("", "anonymous", "anonymous", "j2")]


def test_a_refused_batch_of_three_logs_one_error_and_each_record(lockable_store, caplog):
    store = lockable_store
    caplog.set_level(logging.INFO)
    store.refuse_inserts()
    with store.write_lock():
        store.q.start_dashboard_audit(30)
        for n, user in enumerate(["bob", "carol", None]):
            store.q.record_dashboard_action("POST", f"/api/jobs/j{n}/cancel?token=s3cret", 200, username=user)
    store.q.close_dashboard_audit()
    unstored = unstored_records(caplog, 3)
    errors = [r for r in caplog.records if r.name == "tarvon_core.audit.recorder" and r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert errors[0].getMessage().startswith("audit: could not store 3 record(s): ")
    assert len(unstored) == 3
    seen = []
    for r in unstored:
        assert r.levelno == logging.WARNING
        reason, _, document = r.getMessage().partition(": ")
        assert reason == "audit write failed"
        record = json.loads(document)
        seen.append((record["token_id"], record["principal"], record["principal_kind"], record["target"]))
    assert seen == [("bob", "bob", "user", "j0"), ("carol", "carol", "user", "j1"),
                    ("", "anonymous", "anonymous", "j2")]
    assert not any("s3cret" in r.getMessage() for r in caplog.records)
    assert store.rows() == []


def test_a_record_that_finds_the_buffer_full_is_logged_whole(lockable_store, caplog):
    store = lockable_store
    caplog.set_level(logging.INFO)
    with store.write_lock():
        store.q.start_dashboard_audit(30)
        # The buffer holds 4096 records; the writer waits on the lock before its first batch.
        for n in range(4097):
            store.q.record_dashboard_action("POST", f"/api/jobs/j{n}/cancel", 200, username="alice")
        full = [r for r in caplog.records if r.name == "tarvon.audit"]
    # Once the lock is free the writer stores the buffer; it is waited for here, not within close's own bound (10 s),
    # which a loaded host can pass while the store takes 4096 records.
    assert wait_until(lambda: len(store.rows()) == 4096, 120), len(store.rows())
    store.q.close_dashboard_audit()
    assert len(full) == 1
    assert full[0].levelno == logging.WARNING
    reason, _, document = full[0].getMessage().partition(": ")
    assert reason == "audit buffer full"
    record = json.loads(document)
    assert (record["principal"], record["operation"], record["target_kind"], record["target"], record["outcome"]) == (
        "alice", "dashboard POST /api/jobs/{job_id}/cancel", "job", "j4096", "OK")
    assert len(store.rows()) == 4096
