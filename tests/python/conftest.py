"""Fixtures shared by the Python tests.

- `pg_url`, `schema`, `psql`: the PostgreSQL server scripts/test-services.sh starts (TARVON_TEST_PG_URL), a fresh
  schema per test (not migrated) dropped afterwards, and psql for looking at rows directly. Without a server the
  tests skip, except under TARVON_TEST_STRICT=1 or CI, where a missing server fails.
- `redis_url`, `redis_prefix`: the Redis server scripts/test-services.sh starts and a key prefix per test, its keys
  deleted afterwards (the server is never flushed).
- `no_queue_ref`: clears the module's reference to the last queue object, as every test running a worker needs
  (use it with `pytestmark = pytest.mark.usefixtures("no_queue_ref")`).
- `store`: one test run on every store (sqlite, postgres, redis), for the thin smoke tests of what Python sees;
  store semantics are tested in the C++ conformance suite. Each run gets a store of its own: a fresh SQLite file, a
  database copied from a migrated template on the PostgreSQL server, or a logical Redis database of its own
  (`redis_db`: claimed among the server's 1024, flushed afterwards; a pytest process holds one at a time, so the
  `-n` processes never run short of them).

The one setting made for every test: a prefork worker's limit on a child's hello is far longer than in production
(TARVON_PREFORK_HANDSHAKE_MS), so that no test depends on how fast a loaded host starts a child.

Nothing here is autouse: a test module that defines fixtures of the same names keeps its own.

Tests marked `long_running` (those that take seconds: process storms, outages, thousands of jobs) are collected
first. The parallel run hands tests out in collection order, so a long test found last would start when the others
are done and the run would wait for it alone.
"""

import contextlib
import fcntl
import hashlib
import os
import subprocess
import tempfile
import uuid

import pytest

from redis_fixtures import redis_db  # noqa: F401 - the Redis database of a `store` test

PG_URL = os.environ.get("TARVON_TEST_PG_URL", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "long_running: takes seconds; started before the short tests")
    # A prefork child on a loaded host may take longer than the worker's limit on its hello (10 s) to import its
    # application: every worker the tests start waits for it far longer. The tests of that limit set their own.
    os.environ.setdefault("TARVON_PREFORK_HANDSHAKE_MS", "600000")


def pytest_collection_modifyitems(items):
    # A stable sort: the long tests keep their order among themselves, as do the rest.
    items.sort(key=lambda item: item.get_closest_marker("long_running") is None)


def servers_required():
    return os.environ.get("TARVON_TEST_STRICT") == "1" or os.environ.get("CI") == "true"


@pytest.fixture
def pg_url():
    if not PG_URL:
        if servers_required():
            pytest.fail("TARVON_TEST_PG_URL is not set")
        pytest.skip("TARVON_TEST_PG_URL is not set; start servers with eval \"$(scripts/test-services.sh start)\"")
    return PG_URL


def psql(url, sql):
    """The text psql prints for `sql`, unaligned and without headers."""
    done = subprocess.run(["psql", url, "-X", "-At", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True, check=True, timeout=60)
    return done.stdout.strip()


@pytest.fixture
def schema(pg_url):
    name = f"py_{os.getpid()}_{uuid.uuid4().hex[:10]}"
    yield name
    psql(pg_url, f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


REDIS_URL = os.environ.get("TARVON_TEST_REDIS_URL", "")


@pytest.fixture
def redis_url():
    if not REDIS_URL:
        if servers_required():
            pytest.fail("TARVON_TEST_REDIS_URL is not set")
        pytest.skip("TARVON_TEST_REDIS_URL is not set; start servers with eval \"$(scripts/test-services.sh start)\"")
    return REDIS_URL


def redis_cli(url, *args):
    """What redis-cli prints for one command on `url`."""
    done = subprocess.run(["redis-cli", "-u", url, *args], capture_output=True, text=True, check=True, timeout=60)
    return done.stdout


@pytest.fixture
def redis_prefix(redis_url):
    """A key prefix of the test's own on the Redis server; the keys under it, and only those, are deleted afterwards.
    Never FLUSHALL or FLUSHDB: other tests use the server at the same time."""
    prefix = f"tarvon-test:{os.getpid()}:{uuid.uuid4().hex[:10]}:"
    yield prefix
    keys = redis_cli(redis_url, "--scan", "--pattern", prefix + "*").split()
    for start in range(0, len(keys), 500):
        redis_cli(redis_url, "DEL", *keys[start:start + 500])


@pytest.fixture
def no_queue_ref(monkeypatch):
    from tarvon import context

    monkeypatch.setattr(context, "_queue_ref", None)


# ---- migrated PostgreSQL databases -------------------------------------------------------------------------------

# The schema of the migrated store in the template and in every copy.
PG_TEMPLATE_SCHEMA = "tarvon"


def pg_url_with_database(url, database):
    """`url` with its database name replaced by `database`."""
    head, sep, query = url.partition("?")
    scheme, _, rest = head.partition("://")
    host = rest.split("/", 1)[0]
    return f"{scheme}://{host}/{database}{sep}{query}"


def _template_name():
    """Named after the installed engine, so that a rebuilt module (perhaps with other migrations) gets its own."""
    import tarvon._tarvon as native

    digest = hashlib.sha256()
    with open(native.__file__, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return "tarvon_pytpl_" + digest.hexdigest()[:16]


_template = None


def pg_template(url):
    """The migrated template database, built once per server by the first test process that needs it.

    Processes (pytest-xdist workers) take turns through a lock file; a half-built template is never used, as it is
    built under another name and renamed when complete."""
    global _template
    if _template is not None:
        return _template
    from tarvon._tarvon import VeZadad

    name = _template_name()
    exists = f"SELECT 1 FROM pg_database WHERE datname = '{name}'"
    if psql(url, exists) != "1":
        # The lock is the folder of the run's servers (the temp folder without one) itself: a lock file would be
        # left behind by every run.
        lock = os.open(os.environ.get("TARVON_SERVICES_DIR") or tempfile.gettempdir(), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if psql(url, exists) != "1":
                building = name + "_building"
                psql(url, f'DROP DATABASE IF EXISTS "{building}" WITH (FORCE)')
                psql(url, f'CREATE DATABASE "{building}"')
                engine = VeZadad(backend="postgres", db_url=pg_url_with_database(url, building),
                                 schema=PG_TEMPLATE_SCHEMA, pool_size=1)
                assert engine.is_migrated() is True
                del engine
                # Copying needs the template without connections; any left over from the engine are ended.
                psql(url, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{building}'")
                psql(url, f'ALTER DATABASE "{building}" RENAME TO "{name}"')
                psql(url, f'ALTER DATABASE "{name}" WITH ALLOW_CONNECTIONS false')
        finally:
            os.close(lock)  # which releases it
    _template = name
    return name


@contextlib.contextmanager
def pg_database(url):
    """The URL of a fresh copy of the migrated template, dropped on leaving (its store is in PG_TEMPLATE_SCHEMA)."""
    template = pg_template(url)
    name = f"tarvon_pyt_{os.getpid()}_{uuid.uuid4().hex[:10]}"
    psql(url, f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    try:
        yield pg_url_with_database(url, name)
    finally:
        psql(url, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def pg_store_url(pg_url):
    """A database of the test's own holding the migrated store in schema PG_TEMPLATE_SCHEMA."""
    with pg_database(pg_url) as url:
        yield url


# ---- one test on every store ----------------------------------------------------------------------------------------


class StoreUnderTest:
    """The store a `store`-parametrised test runs on: `options` open it (as `Queue(**store.options)` or
    `VeZadad(**store.options)`), `kind` names it for the few lines that differ, and `count(records)` reads how
    many records of a kind it holds ("jobs", "archived_jobs", "execution_claims", "dead_letter", and on the SQL
    stores "task_metrics"; with `where`, a condition on their stored columns), for what no module call answers."""

    def __init__(self, kind, options, count):
        self.kind = kind
        self.options = options
        self._count = count

    def count(self, records, where=None):
        return self._count(records, where)

    def queue(self, **options):
        from tarvon import Queue

        return Queue(**self.options, **options)

    def engine(self, **options):
        from tarvon._tarvon import VeZadad

        return VeZadad(**self.options, **options)

    def __repr__(self):
        return f"StoreUnderTest({self.kind})"


def _sql_count(records, where, schema=None):
    if records not in ("jobs", "archived_jobs", "execution_claims", "dead_letter", "task_metrics"):
        raise ValueError(f"no count of {records!r}")
    table = f'"{schema}".{records}' if schema else records
    return f"SELECT COUNT(*) FROM {table}" + (f" WHERE {where}" if where else "")


def _sqlite_store(request, tmp_path):
    import sqlite3

    path = str(tmp_path / "store.db")

    def count(records, where):
        with contextlib.closing(sqlite3.connect(path, timeout=30)) as c:
            return c.execute(_sql_count(records, where)).fetchone()[0]

    yield StoreUnderTest("sqlite", {"db_path": path}, count)


def _postgres_store(request, tmp_path):
    url = request.getfixturevalue("pg_url")
    with pg_database(url) as db_url:
        def count(records, where):
            return int(psql(db_url, _sql_count(records, where, PG_TEMPLATE_SCHEMA)))

        yield StoreUnderTest("postgres", {"backend": "postgres", "db_url": db_url, "schema": PG_TEMPLATE_SCHEMA},
                             count)


# The job statuses as the Redis job document writes them, by their stored number.
REDIS_STATUS_WORDS = ["Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"]


def _redis_where(where):
    """`where` ("status = 2 AND queue = 'q'": conditions joined by AND, each a stored column, "=" and an integer or
    a quoted text) as a test on a decoded Redis document; `status` compares the document's status word."""
    if not where:
        return lambda doc: True
    terms = []
    for term in where.split(" AND "):
        field, op, value = (part.strip() for part in term.partition("="))
        if op != "=" or not field:
            raise ValueError(f"no Redis reading of the condition {term!r}")
        if value.startswith("'") and value.endswith("'"):
            value = value[1:-1]
        else:
            value = int(value)
            if field == "status":
                value = REDIS_STATUS_WORDS[value]
        terms.append((field, value))
    return lambda doc: all(doc.get(field) == value for field, value in terms)


def _redis_store(request, tmp_path):
    import json

    from redis_fixtures import RedisClient

    url, _ = request.getfixturevalue("redis_db")
    db = int(url.rsplit("/", 1)[1])
    prefix = "tarvon:"
    # (index of the record's ids, key prefix of its documents)
    indexes = {"jobs": ("jobs:all", "job:"), "archived_jobs": ("archived:all", "archived:"),
               "dead_letter": ("dlq:all", "dlq:")}

    def count(records, where):
        client = RedisClient(url, db)
        try:
            if records == "execution_claims":
                if where:
                    raise ValueError("no condition on Redis execution claims")
                n, cursor = 0, b"0"
                while True:
                    cursor, keys = client.command("SCAN", cursor, "MATCH", prefix + "exec_claim:*", "COUNT", "1000")
                    n += len(keys)
                    if cursor == b"0":
                        return n
            if records not in indexes:
                raise ValueError(f"no count of {records!r}")
            index, doc_prefix = indexes[records]
            if not where:
                return client.command("ZCARD", prefix + index)
            keep = _redis_where(where)
            n = 0
            for job_id in client.command("ZRANGE", prefix + index, "0", "-1"):
                raw = client.command("GET", prefix + doc_prefix + job_id.decode())
                if raw is not None and keep(json.loads(raw)):
                    n += 1
            return n
        finally:
            client.close()

    yield StoreUnderTest("redis", {"backend": "redis", "db_url": url}, count)


# The stores every `store` test runs on; a new store adds its maker here.
STORES = {
    "sqlite": _sqlite_store,
    "postgres": _postgres_store,
    "redis": _redis_store,
}


@pytest.fixture(params=list(STORES))
def store(request, tmp_path):
    yield from STORES[request.param](request, tmp_path)
