"""PostgreSQL connection settings refused at once and plainly: a schema name PostgreSQL would cut, a pool of no
connections, and a server that refuses the connection, named by host and port instead of a pool time-out."""

import socket
import time

import pytest

from pg_fixtures import pg_url, psql, schema  # noqa: F401 - fixtures
from tarvon._tarvon import VeZadad


@pytest.fixture
def long_schema(pg_url, schema):  # noqa: F811 - fixtures
    """A name of exactly 63 bytes of this test's own, dropped afterwards."""
    name = (schema + "_" + "x" * 63)[:63]
    yield name
    psql(pg_url, f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


def test_a_schema_name_postgresql_would_cut_is_refused(pg_url, long_schema):  # noqa: F811
    q = VeZadad(backend="postgres", db_url=pg_url, schema=long_schema, pool_size=1)
    q.enqueue("t", b"p")
    # One byte more would have opened the same schema: refused before any connection.
    with pytest.raises(ValueError) as info:
        VeZadad(backend="postgres", db_url=pg_url, schema=long_schema + "y", pool_size=1)
    assert "schema" in str(info.value) and "64 bytes" in str(info.value)
    assert psql(pg_url, f"SELECT COUNT(*) FROM \"{long_schema}\".jobs") == "1"
    assert psql(pg_url, f"SELECT COUNT(*) FROM pg_namespace WHERE nspname LIKE '{long_schema}%'") == "1"


def test_a_pool_of_no_connections_is_named_pool_size(pg_url, schema):  # noqa: F811
    with pytest.raises(ValueError, match="^pool_size must be at least 1, got 0$"):
        VeZadad(backend="postgres", db_url=pg_url, schema=schema, pool_size=0)
    assert psql(pg_url, f"SELECT COUNT(*) FROM pg_namespace WHERE nspname = '{schema}'") == "0"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("pool_size", [None, 1])
def test_a_refused_connection_says_so_with_host_and_port(pool_size):
    port = closed_port()
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        VeZadad(backend="postgres", db_url=f"postgresql://tarvon:pw-secret@127.0.0.1:{port}/db", pool_size=pool_size)
    assert time.monotonic() - started < 5
    message = str(info.value)
    assert f"connection refused by 127.0.0.1 port {port}" in message, message
    assert "timed out" not in message and "max_size" not in message and "pw-secret" not in message


def test_a_url_that_is_no_url_is_refused_before_any_connection():
    with pytest.raises(ValueError) as info:
        VeZadad(backend="postgres", db_url="not a url")
    assert str(info.value).startswith("db_url is not a PostgreSQL URL libpq reads: "), str(info.value)
