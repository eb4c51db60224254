"""The workflow queries on every store: page bounds, state words, cursors and their refusals, the not-found texts,
the DAG document as stored, the trace carrier, node data for caching, and the store cell of a queue opened without
migrating."""

import contextlib
import json
import logging
import sqlite3

import pytest

from conftest import PG_TEMPLATE_SCHEMA, psql
from redis_fixtures import RedisClient
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import chain, nodes_of, submit_chain

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"


def empty_run(engine, wf="empty"):
    dag, meta = PyWorkflowBuilder().serialize()
    return engine.submit_workflow(wf, 1, dag, meta, {})


def set_all_created_at(store, ms):
    if store.kind == "redis":
        # The run hashes and every run index scored by created_at.
        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            for run_id in client.command("ZRANGE", "tarvon:wf:runs:all", "0", "-1"):
                client.command("HSET", b"tarvon:wf:run:" + run_id, "created_at", str(ms))
            for index in client.command("KEYS", "tarvon:wf:runs:*"):
                for run_id in client.command("ZRANGE", index, "0", "-1"):
                    client.command("ZADD", index, "XX", str(ms), run_id)
        finally:
            client.close()
        return
    sql = f"UPDATE workflow_runs SET created_at = {ms}"
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
            c.execute(sql)
            c.commit()
    else:
        psql(store.options["db_url"], f"SET search_path TO {PG_TEMPLATE_SCHEMA}; {sql}")


def test_limits_are_clamped_and_negative_offsets_read_as_zero(store):
    engine = store.engine()
    runs = [empty_run(engine).run_id for _ in range(501)]
    newest_first = list(reversed(runs))
    assert [r.id for r in engine.list_workflow_runs(limit=0)] == newest_first[:1]
    assert [r.id for r in engine.list_workflow_runs(limit=-5)] == newest_first[:1]
    assert len(engine.list_workflow_runs(limit=10_000)) == 500
    assert [r.id for r in engine.list_workflow_runs(limit=2, offset=-3)] == newest_first[:2]
    assert [r.id for r in engine.list_workflow_runs(limit=2, offset=499)] == newest_first[499:]
    page, cursor = engine.list_workflow_runs_after(limit=10_000)
    assert len(page) == 500 and cursor == f"{page[-1].created_at}:{page[-1].id}"
    page, cursor = engine.list_workflow_runs_after(limit=10_000, after=cursor)
    assert ([r.id for r in page], cursor) == (newest_first[500:], None)


def test_state_words_filter_and_others_are_refused(store):
    engine = store.engine()
    running = submit_chain(engine, wf="chain")
    done = empty_run(engine)
    assert [r.id for r in engine.list_workflow_runs(state="running")] == [running.run_id]
    assert [r.id for r in engine.list_workflow_runs(state="completed")] == [done.run_id]
    assert [r.id for r in engine.list_workflow_runs_after(state="completed")[0]] == [done.run_id]
    assert [r.id for r in engine.list_workflow_runs(definition_name="chain")] == [running.run_id]
    assert engine.list_workflow_runs(state="paused") == []
    for call in (engine.list_workflow_runs, engine.list_workflow_runs_after):
        with pytest.raises(ValueError) as e:
            call(state="Running")
        assert str(e.value) == "invalid workflow state: Running"
    # The state is checked before the cursor.
    with pytest.raises(ValueError, match="^invalid workflow state: nope$"):
        engine.list_workflow_runs_after(state="nope", after="abc")


@pytest.mark.parametrize("after", ["abc", ":0190a6e0", "5:", "-1:0190a6e0", "x1:id"])
def test_cursor_refusals(store, after):
    engine = store.engine()
    with pytest.raises(ValueError) as e:
        engine.list_workflow_runs_after(after=after)
    assert str(e.value) == f"invalid cursor: {after}"


def test_two_pages_over_three_runs_with_one_created_at(store):
    engine = store.engine()
    ids = [empty_run(engine).run_id for _ in range(3)]
    set_all_created_at(store, 1000)
    by_id = sorted(ids, reverse=True)
    page, cursor = engine.list_workflow_runs_after(limit=2)
    assert [r.id for r in page] == by_id[:2]
    assert cursor == f"1000:{by_id[1]}"
    page, cursor = engine.list_workflow_runs_after(limit=2, after=cursor)
    assert ([r.id for r in page], cursor) == (by_id[2:], None)
    # An exactly full page still gives a cursor, whose page is empty.
    page, cursor = engine.list_workflow_runs_after(limit=3)
    assert len(page) == 3 and cursor == f"1000:{by_id[2]}"
    assert engine.list_workflow_runs_after(limit=3, after=cursor) == ([], None)


def test_reads_of_a_run_and_the_not_found_texts(store):
    engine = store.engine()
    dag, meta = chain("a", "b")
    h = engine.submit_workflow("etl", 1, dag, meta, {"b": b"p"}, cache_hit_nodes={"a": "h1"}, params_json='{"k":1}')
    status = engine.get_workflow_run_status(h.run_id)
    assert (status.run_id, status.state, status.error) == (h.run_id, "running", None)
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{h.run_id}', state='running', nodes=2)"
    nodes = nodes_of(engine, h.run_id)
    assert status.node_statuses() == {
        "a": {"status": "cache_hit", "job_id": None, "error": None},
        "b": {"status": "pending", "job_id": nodes["b"].job_id, "error": None},
    }
    assert list(status.node_statuses()["b"]) == ["status", "job_id", "error"]
    run, _ = engine.get_workflow_run_detail(h.run_id)
    assert (run.id, run.definition_id, run.state, run.params) == (h.run_id, h.definition_id, "running", '{"k":1}')
    assert repr(run) == f"PyWorkflowRun(id='{h.run_id}', state='running')"
    assert repr(nodes["a"]) == "PyWorkflowRunNode(node_name='a', status='cache_hit')"
    assert (nodes["a"].fan_out_count, nodes["a"].compensation_job_id, nodes["a"].compensation_error) == (None,) * 3
    assert engine.get_workflow_definition_dag(h.run_id) == dag
    assert sorted(engine.get_base_run_node_data(h.run_id)) == [("a", "cache_hit", "h1"), ("b", "pending", None)]
    assert engine.get_base_run_node_data("nope") == []
    assert engine.get_child_workflow_runs("nope") == []
    for call in (engine.get_workflow_run_status, engine.get_workflow_run_detail, engine.get_workflow_trace_carrier):
        with pytest.raises(ValueError) as e:
            call("nope")
        assert str(e.value) == "workflow run 'nope' not found"
    with pytest.raises(ValueError) as e:
        engine.get_workflow_definition_dag("nope")
    assert str(e.value) == "run 'nope' not found"
    empty = engine.get_workflow_run_status(empty_run(engine).run_id)
    assert empty.node_statuses() == {} and repr(empty).endswith("nodes=0)")


def test_runs_of_another_namespace_are_neither_read_nor_listed(store):
    theirs = submit_chain(store.engine(namespace="b"))
    mine = store.engine(namespace="a")
    assert mine.list_workflow_runs() == []
    with pytest.raises(ValueError):
        mine.get_workflow_run_status(theirs.run_id)
    assert [r.id for r in store.engine().list_workflow_runs()] == [theirs.run_id]


V01 = "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"


@pytest.mark.parametrize("traceparent, tracestate, carrier", [
    (None, None, {}),
    (None, "k=v", {}),
    (TRACEPARENT, None, {"traceparent": TRACEPARENT}),
    (f"  {TRACEPARENT}\t", " k=v ", {"traceparent": TRACEPARENT, "tracestate": "k=v"}),
    (TRACEPARENT, "k" * 512, {"traceparent": TRACEPARENT, "tracestate": "k" * 512}),
    (TRACEPARENT, "  ", {"traceparent": TRACEPARENT}),
    (TRACEPARENT, "k=\x01v", {"traceparent": TRACEPARENT, "tracestate": "k=\x01v"}),  # its content is not examined
    (V01, None, {"traceparent": V01}),
    # A later version is read by its first four fields and keeps only them.
    (V01 + "-more", None, {"traceparent": V01}),
    pytest.param(V01 + "-" + "m" * 456, "k=v", {"traceparent": V01, "tracestate": "k=v"}, id="v01-512-bytes"),
    # Not W3C, or a tracestate out of bounds: dropped, never an error.
    (TRACEPARENT, "k" * 513, {"traceparent": TRACEPARENT}),
    ("garbage", "k=v", {}),
    (TRACEPARENT.upper(), None, {}),
    (TRACEPARENT + "0", None, {}),
    (V01 + "more", None, {}),
    pytest.param(V01 + "-" + "m" * 457, "k=v", {}, id="v01-513-bytes"),
    pytest.param(V01 + "-" + "m" * (10 << 20), None, {}, id="v01-10MB"),
    (V01 + "-a\r\nX-Injected: 1", "k=v", {}),
    (V01 + "-a\nb", None, {}),
    ("00-" + "0" * 32 + "-b7ad6b7169203331-01", None, {}),
    ("00-0af7651916cd43dd8448eb211c80319c-" + "0" * 16 + "-01", None, {}),
    ("ff" + TRACEPARENT[2:], None, {}),
    ("", "k=v", {}),
])
def test_the_trace_carrier(store, caplog, traceparent, tracestate, carrier):
    engine = store.engine()
    with caplog.at_level(logging.DEBUG):
        h = submit_chain(engine, traceparent=traceparent, tracestate=tracestate)
    assert engine.get_workflow_trace_carrier(h.run_id) == carrier
    # Every step job carries the context the run kept, after the node's own members; a dropped one leaves no line.
    for node in nodes_of(engine, h.run_id).values():
        meta = json.loads(engine.get_job(node.job_id).metadata)
        assert meta == {"workflow_node_name": node.node_name, "workflow_run_id": h.run_id, **carrier}
    assert not [r for r in caplog.records if "trace" in r.getMessage()]


def test_a_sub_workflow_whose_own_traceparent_is_not_w3c_inherits_its_parents(store):
    engine = store.engine()
    parent = submit_chain(engine, traceparent=TRACEPARENT, tracestate="k=v")
    child = submit_chain(engine, wf="sub", parent_run_id=parent.run_id, traceparent="garbage", tracestate="own")
    assert engine.get_workflow_trace_carrier(child.run_id) == {"traceparent": TRACEPARENT, "tracestate": "k=v"}


def test_a_queue_that_does_not_migrate_opens_its_workflow_store_once_the_tables_exist(tmp_path):
    engine = VeZadad(db_path=str(tmp_path / "q.db"), auto_migrate=False)
    with pytest.raises(RuntimeError, match="^storage error: "):
        engine.list_workflow_runs()
    engine.migrate()
    assert engine.list_workflow_runs() == []
    assert submit_chain(engine).name == "etl"
