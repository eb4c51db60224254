"""The dashboard audit trail's principals and what it writes to the log, on SQLite and PostgreSQL: the token id
follows the username, a query string or fragment never reaches a record or a log line, and a store that refuses a
batch logs one error and each record it could not keep (target tarvon.audit, "{reason}: {json}")."""

import json
import logging
import sqlite3
import time

import pytest

from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad

STORES = ["sqlite", "postgres"]


class Store:
    def __init__(self, kind, tmp_path, request):
        self.kind = kind
        if kind == "sqlite":
            self.path = str(tmp_path / "audit.db")
            self.q = VeZadad(self.path, namespace="eu")
        else:
            self.url = request.getfixturevalue("pg_url")
            self.schema = request.getfixturevalue("schema")
            self.q = VeZadad(backend="postgres", db_url=self.url, schema=self.schema, namespace="eu")

    def rows(self):
        sql = "SELECT token_id, principal, principal_kind, target FROM audit_log ORDER BY at_ms, id"
        if self.kind == "sqlite":
            with sqlite3.connect(self.path) as db:
                return db.execute(sql).fetchall()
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


@pytest.fixture(params=STORES)
def store(request, tmp_path):
    return Store(request.param, tmp_path, request)


def test_principals_follow_the_username_and_queries_never_reach_a_record(store):
    store.q.start_dashboard_audit(30)
    store.q.record_dashboard_action("POST", "/api/jobs/j1/cancel?token=s3cret", 200, username="alice")
    store.q.record_dashboard_action("POST", "/api/jobs/j2/cancel#token=s3cret", 200)
    store.q.close_dashboard_audit()
    assert store.rows() == [("alice", "alice", "user", "j1"), ("", "anonymous", "anonymous", "j2")]


def test_a_refused_batch_logs_one_error_and_each_record(store, caplog):
    caplog.set_level(logging.INFO)
    store.refuse_inserts()
    store.q.start_dashboard_audit(30)
    store.q.record_dashboard_action("POST", "/api/jobs/j1/cancel?token=s3cret", 200, username="bob")
    store.q.close_dashboard_audit()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        unstored = [r for r in caplog.records if r.name == "tarvon.audit"]
        if unstored:
            break
        time.sleep(0.02)
    errors = [r for r in caplog.records if r.name == "tarvon_core.audit.recorder" and r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert errors[0].getMessage().startswith("audit: could not store 1 record(s): ")
    assert len(unstored) == 1
    assert unstored[0].levelno == logging.WARNING
    reason, _, document = unstored[0].getMessage().partition(": ")
    assert reason == "audit write failed"
    record = json.loads(document)
    assert (record["token_id"], record["principal"], record["principal_kind"], record["target"]) == (
        "bob", "bob", "user", "j1")
    assert not any("s3cret" in r.getMessage() for r in caplog.records)
    assert store.rows() == []
