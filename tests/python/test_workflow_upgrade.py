"""Runs that an earlier version wrote, without the counts a node report now reads and without node numbers, finish
under this one: on the SQL stores the counts migration counts them (and a run written without counts after it is
still finished, by reading its nodes); on Redis the first report counts the run once. Their nodes list in the order
they were inserted."""

import sqlite3

import pytest

from conftest import psql
from test_workflow_tracker import run_worker_process, statuses
from workflow_helpers import submit_chain

COUNTS = ("open_nodes", "failed_nodes", "node_seq")


def sql_downgrade(store, statements):
    if store.kind == "sqlite":
        with sqlite3.connect(store.options["db_path"]) as db:
            for statement in statements:
                db.execute(statement)
        return
    schema = store.options["schema"]
    psql(store.options["db_url"], f'SET search_path TO "{schema}"; ' + "; ".join(statements))


def as_the_previous_version_left_it(store, run_ids):
    """The store as the version before the counts wrote it: no counts, no node numbers."""
    if store.kind == "redis":
        from redis_fixtures import RedisClient

        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            for run_id in run_ids:
                client.command("HDEL", f"tarvon:wf:run:{run_id}", *COUNTS)
                for name in client.command("SMEMBERS", f"tarvon:wf:run_nodes:{run_id}"):
                    client.command("HDEL", f"tarvon:wf:node:{run_id}:{name.decode()}", "position")
        finally:
            client.close()
        return
    drops = [f"ALTER TABLE workflow_runs DROP COLUMN {c}" for c in COUNTS]
    drops.append("ALTER TABLE workflow_nodes DROP COLUMN position")
    drops.append("DELETE FROM workflow_schema_migrations WHERE version = '0006_workflow_run_counts'")
    sql_downgrade(store, drops)


@pytest.mark.long_running
def test_runs_written_before_the_counts_finish_and_list_in_order(store):
    engine = store.engine()
    # Insertion order is not name order.
    names = ("c", "a", "b")
    old = [submit_chain(engine, wf=f"old{i}", names=names).run_id for i in range(2)]
    as_the_previous_version_left_it(store, old)

    # This version opens the store (the SQL stores migrate it); a run the previous version writes after that has
    # no counts either.
    engine = store.engine()
    late = submit_chain(engine, wf="late", names=names).run_id
    if store.kind == "redis":
        as_the_previous_version_left_it(store, [late])
    else:
        sql_downgrade(store, [f"UPDATE workflow_runs SET {', '.join(c + ' = NULL' for c in COUNTS)} "
                              f"WHERE id = '{late}'", "UPDATE workflow_nodes SET position = NULL"])

    runs = old + [late]
    run_worker_process(store, "queue", runs)
    for run_id in runs:
        assert engine.get_workflow_run_status(run_id).state == "completed", run_id
        assert statuses(engine, run_id) == {n: "completed" for n in names}
        _, nodes = engine.get_workflow_run_detail(run_id)
        assert [n.node_name for n in nodes] == list(names)
