"""Fixtures of the tests that run against the PostgreSQL server scripts/test-services.sh starts (TARVON_TEST_PG_URL):
the server's URL, a fresh schema per test dropped afterwards, and psql for looking at rows directly. Without a
server the tests skip, except under TARVON_TEST_STRICT=1 or CI, where a missing server fails."""

import os
import subprocess
import uuid

import pytest

PG_URL = os.environ.get("TARVON_TEST_PG_URL", "")


@pytest.fixture
def pg_url():
    if not PG_URL:
        if os.environ.get("TARVON_TEST_STRICT") == "1" or os.environ.get("CI") == "true":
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
