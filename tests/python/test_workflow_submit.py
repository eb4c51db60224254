"""VeZadad.submit_workflow on every store: the definition, the run, its nodes and the step jobs with their
dependencies, the variants of deferred and cache-hit steps, the refusals that store nothing, trace inheritance, a parent the
queue does not see, and a graph without steps."""

import inspect
import json

import pytest

from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import chain, nodes_of, payload, submit_chain

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"


def assert_nothing_stored(engine, store):
    assert engine.list_workflow_runs() == []
    assert store.count("jobs") == 0


def test_a_chain_gives_two_jobs_the_second_waiting_for_the_first(store):
    engine = store.engine()
    h = submit_chain(engine)
    assert h.name == "etl" and len(h.run_id) == 36 and len(h.definition_id) == 36
    assert repr(h) == f"PyWorkflowHandle(run_id='{h.run_id}', name='etl')"
    status = engine.get_workflow_run_status(h.run_id)
    assert status.state == "running"
    run, _ = engine.get_workflow_run_detail(h.run_id)
    assert run.started_at == run.created_at and run.completed_at is None and run.error is None
    nodes = nodes_of(engine, h.run_id)
    assert {n: (v.status, v.job_id is not None) for n, v in nodes.items()} == {"a": ("pending", True),
                                                                                "b": ("pending", True)}
    job_a, job_b = engine.get_job(nodes["a"].job_id), engine.get_job(nodes["b"].job_id)
    assert (job_a.task_name, job_b.task_name) == ("t.a", "t.b")
    assert job_b.metadata == '{"workflow_node_name":"b","workflow_run_id":"%s"}' % h.run_id
    assert job_a.metadata == '{"workflow_node_name":"a","workflow_run_id":"%s"}' % h.run_id
    assert engine.get_dependencies(job_b.id) == [job_a.id]
    assert engine.get_dependencies(job_a.id) == []
    assert job_b.payload_bytes == payload("b")
    assert store.count("jobs") == 2


@pytest.mark.parametrize("deferred, cache, expect", [
    # b deferred: a's job only; b's node waits without a job.
    (["b"], None, {"a": ("pending", True, None), "b": ("pending", False, None)}),
    # a taken from an earlier run: no job for a, and b waits for nothing.
    (None, {"a": "h1"}, {"a": ("cache_hit", False, "h1"), "b": ("pending", True, None)}),
    # a step both deferred and a cache hit is a cache hit.
    (["a"], {"a": "h2"}, {"a": ("cache_hit", False, "h2"), "b": ("pending", True, None)}),
])
def test_deferred_and_cache_hit_steps(store, deferred, cache, expect):
    engine = store.engine()
    payloads = {"b": payload("b")} if cache else {"a": payload("a")}
    h = submit_chain(engine, payloads=payloads, deferred_node_names=deferred, cache_hit_nodes=cache)
    nodes = nodes_of(engine, h.run_id)
    got = {n: (v.status, v.job_id is not None, v.result_hash) for n, v in nodes.items()}
    assert got == expect
    assert engine.get_workflow_run_status(h.run_id).state == "running"
    if cache:
        assert nodes["a"].completed_at is not None
        assert engine.get_dependencies(nodes["b"].job_id) == []
    assert store.count("jobs") == 1


def test_unset_step_settings_take_the_queue_defaults(store):
    engine = store.engine(default_retry=7, default_priority=3, default_timeout=42)
    dag, meta = chain("a", "b", b={"queue": "own", "priority": -1, "max_retries": 0, "timeout_ms": 5})
    h = engine.submit_workflow("d", 1, dag, meta, {"a": payload(), "b": payload()}, queue_default="wq")
    nodes = nodes_of(engine, h.run_id)
    a, b = engine.get_job(nodes["a"].job_id), engine.get_job(nodes["b"].job_id)
    assert (a.queue, a.priority, a.max_retries, a.timeout_ms) == ("wq", 3, 7, 42000)
    assert (b.queue, b.priority, b.max_retries, b.timeout_ms) == ("own", -1, 0, 5)
    h2 = submit_chain(engine, wf="d2")
    assert engine.get_job(nodes_of(engine, h2.run_id)["a"].job_id).queue == "default"


def test_a_definition_is_reused_only_for_an_equal_graph(store):
    engine = store.engine()
    first = submit_chain(engine)
    again = submit_chain(engine, params_json='{"x":1}', queue_default="other")
    assert again.definition_id == first.definition_id and again.run_id != first.run_id
    # The metadata document's member order plays no part.
    dag, meta = chain("a", "b")
    reordered = json.dumps(dict(reversed(list(json.loads(meta).items()))), separators=(",", ":"))
    assert reordered != meta
    third = engine.submit_workflow("etl", 1, dag, reordered, {"a": payload(), "b": payload()})
    assert third.definition_id == first.definition_id
    refused = [
        chain("a", "c"),                        # another graph
        (dag.replace(b"  ", b"   "), meta),     # the same graph written otherwise
        chain("a", "b", b={"priority": 1}),     # other step settings
    ]
    for other_dag, other_meta in refused:
        with pytest.raises(ValueError) as e:
            engine.submit_workflow("etl", 1, other_dag, other_meta, {n: payload() for n in json.loads(other_meta)})
        assert str(e.value) == ("workflow 'etl' version 1 already exists with a different graph; submit under a new "
                                "version instead of reusing this one")
    assert submit_chain(engine, version=2, names=("a", "c")).definition_id != first.definition_id
    assert len(engine.list_workflow_runs()) == 4


def refusal_cases():
    dag, meta = chain("a", "b")
    only_a = json.dumps({"a": json.loads(meta)["a"]})
    return [
        ("missing metadata", (dag, only_a, {"a": payload(), "b": payload()}, {}),
         ValueError, "step 'b' missing from step_metadata"),
        ("missing payload", (dag, meta, {"a": payload()}, {}), ValueError, "step 'b' missing from node_payloads"),
        ("deferred predecessor", (dag, meta, {"b": payload()}, {"deferred_node_names": ["a"]}),
         ValueError, "step 'b' depends on deferred step 'a'; defer it too"),
        ("bad metadata JSON", (dag, "{not json", {"a": payload(), "b": payload()}, {}),
         ValueError, "invalid step_metadata: invalid JSON: "),
        ("metadata without task_name", (dag, '{"a":{"queue":"q"}}', {}, {}),
         ValueError, "invalid step_metadata: invalid JSON: "),
        ("bad DAG", (b'{"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"a","weight":1.0}]}', meta, {}, {}),
         RuntimeError, "serialization error: failed to build DAG: "),
    ]


@pytest.mark.parametrize("label, call, error, text", refusal_cases(), ids=[c[0] for c in refusal_cases()])
def test_a_refused_submission_stores_nothing(store, label, call, error, text):
    engine = store.engine()
    dag, meta, payloads, options = call
    with pytest.raises(error) as e:
        engine.submit_workflow("etl", 1, dag, meta, payloads, **options)
    assert str(e.value).startswith(text), str(e.value)
    assert_nothing_stored(engine, store)
    # No definition was stored either: another graph may take the name and version.
    assert submit_chain(engine, names=("x",)).name == "etl"


@pytest.mark.parametrize("kwargs, error", [
    ({"version": 2**31}, OverflowError),
    ({"deferred_node_names": "b"}, TypeError),
    ({"dag_bytes": "text"}, TypeError),
    ({"node_payloads": [("a", b"")]}, TypeError),
    ({"queue_default": None}, TypeError),
    ({"cache_hit_nodes": {"a": 1}}, TypeError),
])
def test_argument_types(tmp_path, kwargs, error):
    engine = VeZadad(db_path=str(tmp_path / "q.db"))
    dag, meta = chain("a")
    args = {"name": "w", "version": 1, "dag_bytes": dag, "step_metadata_json": meta, "node_payloads": {"a": b""}}
    args.update(kwargs)
    with pytest.raises(error) as e:
        engine.submit_workflow(**args)
    assert f"argument '{next(iter(kwargs))}'" in str(e.value)


def test_a_child_run_inherits_its_parents_trace(store):
    engine = store.engine()
    parent = submit_chain(engine, traceparent=f"  {TRACEPARENT} ", tracestate="k=v")
    child = submit_chain(engine, wf="sub", parent_run_id=parent.run_id, parent_node_name="b")
    assert engine.get_workflow_trace_carrier(child.run_id) == {"traceparent": TRACEPARENT, "tracestate": "k=v"}
    for node in nodes_of(engine, child.run_id).values():
        meta = json.loads(engine.get_job(node.job_id).metadata)
        assert meta == {"workflow_node_name": node.node_name, "workflow_run_id": child.run_id,
                        "traceparent": TRACEPARENT, "tracestate": "k=v"}
    assert [r.id for r in engine.get_child_workflow_runs(parent.run_id)] == [child.run_id]
    run, _ = engine.get_workflow_run_detail(child.run_id)
    assert (run.parent_run_id, run.parent_node_name) == (parent.run_id, "b")
    # A context of its own wins; a malformed one counts as none (test_workflow_queries.py).
    own_parent = TRACEPARENT.replace("b7ad", "c7ad")
    own = submit_chain(engine, wf="sub", parent_run_id=parent.run_id, traceparent=own_parent)
    assert engine.get_workflow_trace_carrier(own.run_id) == {"traceparent": own_parent}
    lone = submit_chain(engine, wf="sub")
    assert engine.get_workflow_trace_carrier(lone.run_id) == {}


@pytest.mark.parametrize("namespace", [None, "a"])
def test_a_parent_the_queue_does_not_see_is_refused_before_anything_is_written(store, namespace):
    parent = submit_chain(store.engine(namespace="b"))
    engine = store.engine(namespace=namespace)
    missing = "01890000-0000-7000-8000-000000000000"
    unseen = [missing] if namespace is None else [missing, parent.run_id]
    for parent_id in unseen:
        with pytest.raises(ValueError) as e:
            submit_chain(engine, wf="sub", parent_run_id=parent_id)
        assert str(e.value) == f"parent_run_id names no workflow run of this queue: '{parent_id}'"
    assert [r.id for r in store.engine().list_workflow_runs()] == [parent.run_id]
    assert store.count("jobs") == 2
    # No definition was stored either: another graph may take the name and version.
    assert submit_chain(engine, wf="sub", names=("x",)).name == "sub"


def test_a_graph_without_steps_is_completed_at_submission(store):
    engine = store.engine()
    dag, meta = PyWorkflowBuilder().serialize()
    h = engine.submit_workflow("empty", 1, dag, meta, {})
    run, nodes = engine.get_workflow_run_detail(h.run_id)
    assert (run.state, nodes) == ("completed", [])
    assert run.completed_at == run.started_at == run.created_at
    assert store.count("jobs") == 0


def test_the_package_queue_forwards_the_workflow_methods(store):
    queue = store.queue()
    h = submit_chain(queue)
    assert queue.get_workflow_run_status(h.run_id).state == "running"


WORKFLOW_METHODS = ["submit_workflow", "list_workflow_runs", "list_workflow_runs_after", "get_workflow_run_status",
                    "get_workflow_run_detail", "get_child_workflow_runs", "get_workflow_definition_dag",
                    "get_workflow_trace_carrier", "get_base_run_node_data"]


class Recorder:
    """An engine that answers every call with its name and arguments."""

    def __getattr__(self, name):
        return lambda *args: (name, args)


def test_the_queue_forwards_each_workflow_method_unchanged():
    from tarvon import Queue
    from tarvon._workflows import QueueWorkflows

    assert sorted(n for n in vars(QueueWorkflows) if not n.startswith("_")) == sorted(WORKFLOW_METHODS)
    for name in WORKFLOW_METHODS:
        assert inspect.getdoc(getattr(Queue, name)) == inspect.getdoc(getattr(VeZadad, name)), name
    q = Queue(engine=Recorder())
    assert q.submit_workflow("w", 2, b"d", "{}", {}, tracestate="s") == (
        "submit_workflow", ("w", 2, b"d", "{}", {}, "default", None, None, None, None, None, None, "s"))
    assert q.list_workflow_runs_after(state="running", after="c") == (
        "list_workflow_runs_after", (None, "running", 50, "c"))
