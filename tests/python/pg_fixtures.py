"""The PostgreSQL fixtures now live in conftest.py, which every test sees; this module keeps the old import
(`from pg_fixtures import pg_url, psql, schema`) working."""

from conftest import pg_url, psql, schema  # noqa: F401 - fixtures and helper re-exported
