"""Workflows refuse bad input at once, on every store: the builder's steps, and every value of a submission and how
the values fit together, before the first write. A refused call raises ValueError naming the argument (or its key
path in a document) with the value cut short, writes nothing (every row and key counted before and after), and the
store works afterwards. A submission the store refuses after its first write (a quota refusing its jobs) leaves
nothing either: no definition, run, node or job, and no `wf:def:*` key on Redis."""

import json

import pytest

from input_stores import BIG, KINDS, MESSAGE_LIMIT, assert_refused, open_store
from pg_fixtures import pg_url  # noqa: F401 - fixtures
from tarvon._tarvon import PyWorkflowBuilder
from workflow_helpers import chain, payload

TRACEPARENT = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
NO_SUCH_RUN = "01890000-0000-7000-8000-000000000000"


@pytest.fixture(params=KINDS)
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param)


# ---- the builder: a refused step leaves it as it was ----------------------------------------------------------


@pytest.mark.parametrize(
    "name, task, options, arg",
    [
        ("", "t", {}, "name"),
        ("a\x00b", "t", {}, "name"),
        ("s" * BIG, "t", {}, "name"),
        ("a", "", {}, "task_name"),
        ("a", "t\x00", {}, "task_name"),
        ("a", "t", {"queue": "q\x00"}, "queue"),
        ("a", "t", {"queue": ""}, "queue"),
        ("a", "t", {"max_retries": -1}, "max_retries"),
        ("a", "t", {"timeout_ms": -5}, "timeout_ms"),
        ("a", "t", {"args_template": "{x"}, "args_template"),
        ("a", "t", {"kwargs_template": "{'k':"}, "kwargs_template"),
        ("a", "t", {"fan_out": "!!!"}, "fan_out"),
        ("a", "t", {"fan_in": ""}, "fan_in"),
        ("a", "t", {"condition": ")("}, "condition"),
        ("a", "t", {"condition": "x\x00"}, "condition"),
        ("a", "t", {"condition": "(" * 300 + ")" * 300}, "condition"),
    ],
)
def test_the_builder_refuses_a_bad_step_and_keeps_what_it_has(name, task, options, arg):
    b = PyWorkflowBuilder()
    b.add_step("first", "t")
    before = b.serialize()
    with pytest.raises(ValueError) as info:
        b.add_step(name, task, after=["first"], **options)
    message = str(info.value)
    assert message.startswith(arg + " "), message
    assert len(message) < MESSAGE_LIMIT, message[:MESSAGE_LIMIT]
    assert b.serialize() == before and b.step_count() == 1


def test_the_builder_keeps_taking_the_values_with_a_meaning():
    b = PyWorkflowBuilder()
    b.add_step("a", "t", max_retries=0, timeout_ms=0, priority=-5, queue="q", args_template="[1, steps['x']]",
               kwargs_template="{'k': v}", fan_out="items", fan_in="all", condition="x > 1 and not done")
    b.add_step("a b-ü", "t.ü", after=["a"], timeout_ms=2**40)
    assert b.step_names() == ["a", "a b-ü"]


# ---- submissions: every refusal before the first write, on every store ----------------------------------------


def documents(steps, edges=()):
    """Hand-written documents of `steps` (name -> step metadata object) with `edges` (from, to), as the `dag` and
    `meta` of `submit`."""
    dag = {"nodes": [{"name": n} for n in steps], "edges": [{"from": f, "to": t, "weight": 1.0} for f, t in edges]}
    return {"dag": json.dumps(dag).encode(), "meta": json.dumps(steps)}


def submit(q, name="flow", version=1, dag=None, meta=None, payloads=None, **options):
    if dag is None:
        dag, meta = chain("a", "b")
    if payloads is None:
        payloads = {"a": payload("a"), "b": payload("b")}
    return q.submit_workflow(name, version, dag, meta, payloads, **options)


def step_doc(**fields):
    return {"a": {"task_name": "t.a", **fields}}


REFUSALS = [
    # The workflow's own values.
    (lambda q: submit(q, name=""), "name"),
    (lambda q: submit(q, name="f\x00"), "name"),
    (lambda q: submit(q, name="f" * BIG), "name"),
    (lambda q: submit(q, version=-1), "version"),
    # Step names, as the graph and the settings name them.
    (lambda q: submit(q, **documents({"": {"task_name": "t"}}), payloads={"": b""}), "dag_bytes node name"),
    # (A NUL in a key of node_payloads is refused as in any other text argument, naming node_payloads.)
    (lambda q: submit(q, **documents({"a\x00": {"task_name": "t"}}), payloads={}), "dag_bytes node name"),
    (lambda q: submit(q, **documents({"a\x00": {"task_name": "t"}}), payloads={"a\x00": b""}), "node_payloads key"),
    (lambda q: submit(q, **documents({"s" * BIG: {"task_name": "t"}}), payloads={"s" * BIG: b""}),
     "dag_bytes node name"),
    (lambda q: submit(q, **documents(step_doc()), payloads={"a": b""}, queue_default=""), "queue_default"),
    # Each step's settings, named by their key path in the document.
    (lambda q: submit(q, **documents({"a": {"task_name": ""}}), payloads={"a": b""}),
     "step_metadata_json['a'].task_name"),
    (lambda q: submit(q, **documents({"a": {"task_name": "t\x00"}}), payloads={"a": b""}),
     "step_metadata_json['a'].task_name"),
    (lambda q: submit(q, **documents(step_doc(queue="q" * BIG)), payloads={"a": b""}),
     "step_metadata_json['a'].queue"),
    (lambda q: submit(q, **documents(step_doc(max_retries=-1)), payloads={"a": b""}),
     "step_metadata_json['a'].max_retries"),
    (lambda q: submit(q, **documents(step_doc(timeout_ms=-5)), payloads={"a": b""}),
     "step_metadata_json['a'].timeout_ms"),
    (lambda q: submit(q, **documents(step_doc(args_template="{x")), payloads={"a": b""}),
     "step_metadata_json['a'].args_template"),
    (lambda q: submit(q, **documents(step_doc(fan_out="!!!")), payloads={"a": b""}),
     "step_metadata_json['a'].fan_out"),
    (lambda q: submit(q, **documents(step_doc(condition=")(")), payloads={"a": b""}),
     "step_metadata_json['a'].condition"),
    # How the values fit the graph.
    (lambda q: submit(q, payloads={"a": b"", "b": b"", "zz": b""}), "node_payloads"),
    (lambda q: submit(q, deferred_node_names=["b", "nope"]), "deferred_node_names"),
    (lambda q: submit(q, cache_hit_nodes={"A": "h"}), "cache_hit_nodes"),
    (lambda q: submit(q, cache_hit_nodes={"a": "h\x00"}), "cache_hit_nodes['a']"),
    (lambda q: submit(q, deferred_node_names=["a\x00"]), "deferred_node_names[0]"),
    # The run's values.
    (lambda q: submit(q, params_json='{"x": "\x00"}'), "params_json"),
    (lambda q: submit(q, traceparent=TRACEPARENT + "\x00"), "traceparent"),
    (lambda q: submit(q, traceparent=TRACEPARENT, tracestate="k=v\x00"), "tracestate"),
    (lambda q: submit(q, parent_run_id=NO_SUCH_RUN), "parent_run_id"),
    (lambda q: submit(q, parent_run_id="no-such-run"), "parent_run_id"),
    (lambda q: submit(q, parent_run_id="r\x00"), "parent_run_id"),
    (lambda q: submit(q, parent_run_id=NO_SUCH_RUN, parent_node_name="n\x00"), "parent_node_name"),
]


@pytest.mark.parametrize("call, arg", REFUSALS)
def test_a_bad_submission_is_refused_before_its_first_write(store, call, arg):
    assert_refused(store, call, ValueError, arg)
    # The store goes on.
    h = submit(store.q)
    assert store.q.get_workflow_run_status(h.run_id).state == "running"


def test_a_step_metadata_key_the_graph_lacks_is_named(store):
    meta = documents({**step_doc(), "zz": {"task_name": "t"}})["meta"]
    dag = documents(step_doc())["dag"]
    assert_refused(store, lambda q: submit(q, dag=dag, meta=meta, payloads={"a": b""}), ValueError,
                   "step_metadata names 'zz'")


def test_the_values_with_a_meaning_are_taken(store):
    docs = documents({"a": {"task_name": "t", "max_retries": 0, "timeout_ms": 0, "priority": -3, "condition": "x > 1"}})
    h = submit(store.q, version=0, payloads={"a": b""}, traceparent=f" {TRACEPARENT} ", tracestate="",
               params_json="not json at all", **docs)
    run, nodes = store.q.get_workflow_run_detail(h.run_id)
    assert run.state == "running" and [n.node_name for n in nodes] == ["a"]
    assert store.q.get_workflow_trace_carrier(h.run_id) == {"traceparent": TRACEPARENT}
    job = store.q.get_job(nodes[0].job_id)
    assert (job.max_retries, job.timeout_ms, job.priority) == (0, 0, -3)


# ---- a refusal after the first write leaves nothing ----------------------------------------------------------


def test_a_quota_refusing_the_step_jobs_leaves_nothing_of_the_submission(store):
    store.q.set_setting("quota:default", json.dumps({"max_pending": 0}))
    assert_refused(store, submit, RuntimeError, "is full")
    if store.kind == "redis":
        assert not [k for k in store.counts() if b"wf:" in k]
    # The store goes on (a submission whose steps are all deferred enqueues nothing the quota could refuse).
    h = submit(store.q, payloads={}, deferred_node_names=["a", "b"])
    nodes = store.q.get_workflow_run_status(h.run_id).node_statuses()
    assert {name: node["status"] for name, node in nodes.items()} == {"a": "pending", "b": "pending"}
