"""The stores the input-check tables run on: a fresh SQLite file, a database of its own on the shared PostgreSQL
server (TARVON_TEST_PG_URL; a copy of the migrated template: a migration of its own would wait for every other
test's, as migrations take one lock per server) and a logical database of its own on the Redis server
(TARVON_TEST_REDIS_URL), each with a snapshot of what it holds (the row count of every table; every Redis key with
its serialised value), so that a test can show that a refused call wrote nothing."""

import re
import sqlite3
from dataclasses import dataclass
from typing import Callable, Dict

import pytest

from conftest import PG_TEMPLATE_SCHEMA
from pg_fixtures import psql
from tarvon._tarvon import VeZadad

BIG = 10 * 2**20  # a 10 MB value
# What the tables assert of a message: the argument named, and a long value not echoed whole.
MESSAGE_LIMIT = 600
# The most bytes of an argument a message shows: a longer value is cut there and followed by its length.
SHOWN_BYTES = 64


def shown(value):
    """A plain (ASCII, no quote or control character) value as a message shows it: quoted, and past SHOWN_BYTES cut
    there and followed by its length."""
    if len(value) <= SHOWN_BYTES:
        return f"'{value}'"
    return f"'{value[:SHOWN_BYTES]}'... ({len(value)} bytes)"


@dataclass
class Store:
    kind: str
    q: VeZadad
    counts: Callable[[], Dict[str, int]]


def sqlite_counts(db):
    with sqlite3.connect(db) as c:
        tables = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {t: c.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in tables}


def pg_counts(url, schema):
    tables = psql(url, f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{schema}' "
                       "ORDER BY table_name").split()
    if not tables:
        return {}
    union = " UNION ALL ".join(f"SELECT '{t}', COUNT(*) FROM \"{schema}\".\"{t}\"" for t in tables)
    rows = psql(url, union).splitlines()
    return {name: int(n) for name, n in (row.split("|") for row in rows)}


def redis_contents(client):
    keys = []
    cursor = b"0"
    while True:
        cursor, page = client.command("SCAN", cursor, "COUNT", "1000")
        keys += page
        if cursor == b"0":
            break
    return {key: client.command("DUMP", key) for key in keys}


# The store kinds of the input-check tables.
KINDS = ["sqlite", "postgres", "redis"]


def open_store(request, tmp_path, kind):
    if kind == "redis":
        url, client = request.getfixturevalue("redis_db")
        return Store(kind, VeZadad(backend="redis", db_url=url), lambda: redis_contents(client))
    if kind == "sqlite":
        db = tmp_path / "q.db"
        return Store(kind, VeZadad(str(db)), lambda: sqlite_counts(db))
    url = request.getfixturevalue("pg_store_url")
    return Store(kind, VeZadad(backend="postgres", db_url=url, schema=PG_TEMPLATE_SCHEMA, pool_size=2),
                 lambda: pg_counts(url, PG_TEMPLATE_SCHEMA))


def assert_shows_no_long_value(message):
    """No more than SHOWN_BYTES of an argument in `message`. The tables make every long argument a run of one
    character, so a value quoted past the cut shows as a longer run."""
    longest = max((len(m.group()) for m in re.finditer(r"(.)\1*", message, re.S)), default=0)
    assert longest <= SHOWN_BYTES, f"a run of {longest} bytes: {message[:MESSAGE_LIMIT]}"


def assert_refused(store, call, exc, arg):
    """`call` raises exactly `exc` naming `arg` and showing no long value whole, writes nothing, and the store
    works afterwards. Returns the message."""
    before = store.counts()
    with pytest.raises(exc) as info:
        call(store.q)
    message = str(info.value)
    assert type(info.value) is exc, message
    assert arg in message, message
    assert len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert_shows_no_long_value(message)
    assert store.counts() == before
    store.q.set_setting("usable-after", "yes")
    assert store.q.get_setting("usable-after") == "yes"
    store.q.delete_setting("usable-after")
    return message
