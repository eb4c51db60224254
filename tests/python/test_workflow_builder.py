"""PyWorkflowBuilder: the documents it writes, its refusals, and that a refused step changes nothing."""

import json

import pytest

from tarvon._tarvon import PyWorkflowBuilder

EMPTY_DAG = b'{\n  "nodes": [],\n  "edges": []\n}'

A_TO_B_DAG = (b'{\n  "nodes": [\n    {\n      "name": "a"\n    },\n    {\n      "name": "b"\n    }\n  ],\n'
              b'  "edges": [\n    {\n      "from": "a",\n      "to": "b",\n      "weight": 1.0\n    }\n  ]\n}')


def test_an_empty_builder_writes_empty_documents():
    b = PyWorkflowBuilder()
    assert b.step_count() == 0
    assert b.step_names() == []
    assert b.serialize() == (EMPTY_DAG, "{}")


def test_a_two_step_chain_writes_its_exact_bytes():
    b = PyWorkflowBuilder()
    b.add_step("a", "t.a")
    b.add_step("b", "t.b", after=["a"], priority=-5)
    dag, meta = b.serialize()
    assert dag == A_TO_B_DAG
    assert meta == '{"a":{"task_name":"t.a"},"b":{"task_name":"t.b","priority":-5}}'
    # The same graph again writes the same bytes: submissions compare them.
    assert b.serialize() == (dag, meta)


def test_nodes_and_edges_keep_their_order_and_every_setting_is_written():
    b = PyWorkflowBuilder()
    b.add_step("a", "t")
    b.add_step("b", "t", after=["a"])
    b.add_step("c", "t", after=("a", "b"), queue="q", max_retries=2, timeout_ms=2**31, priority=1,
               args_template="[1]", kwargs_template="{}", fan_out="items", fan_in="all", condition="x > 1")
    assert b.step_names() == ["a", "b", "c"]
    assert b.step_count() == 3
    dag, meta = b.serialize()
    doc = json.loads(dag)
    assert [n["name"] for n in doc["nodes"]] == ["a", "b", "c"]
    assert [(e["from"], e["to"]) for e in doc["edges"]] == [("a", "b"), ("a", "c"), ("b", "c")]
    assert json.loads(meta)["c"] == {"task_name": "t", "queue": "q", "args_template": "[1]", "kwargs_template": "{}",
                                     "max_retries": 2, "timeout_ms": 2**31, "priority": 1, "fan_out": "items",
                                     "fan_in": "all", "condition": "x > 1"}
    assert list(json.loads(meta)["c"]) == ["task_name", "queue", "args_template", "kwargs_template", "max_retries",
                                           "timeout_ms", "priority", "fan_out", "fan_in", "condition"]


@pytest.mark.parametrize("name, after, error", [
    ("a", None, "add_node failed: Duplicate node: a"),
    ("x", ["zz"], "add_edge failed: Node not found: zz"),
    ("x", ["a", "zz"], "add_edge failed: Node not found: zz"),
    ("x", ["x"], "add_edge failed: Cycle detected: Edge x -> x would create a cycle: x"),
    ("x", ["a", "x"], "add_edge failed: Cycle detected: Edge x -> x would create a cycle: x"),
])
def test_a_refused_step_leaves_the_builder_as_it_was(name, after, error):
    b = PyWorkflowBuilder()
    b.add_step("a", "t.a")
    before = b.serialize()
    with pytest.raises(ValueError) as e:
        b.add_step(name, "t.x", after=after)
    assert str(e.value) == error
    assert b.step_count() == 1
    assert b.step_names() == ["a"]
    assert b.serialize() == before
    # The refused name can be added again.
    if name != "a":
        b.add_step(name, "t.x", after=["a"])
        assert b.step_names() == ["a", name]
        assert json.loads(b.serialize()[0])["edges"] == [{"from": "a", "to": name, "weight": 1.0}]


@pytest.mark.parametrize("kwargs, error", [
    ({"after": "a"}, TypeError),
    ({"max_retries": 2**31}, OverflowError),
    ({"priority": -2**31 - 1}, OverflowError),
    ({"timeout_ms": 2**63}, OverflowError),
    ({"queue": 5}, TypeError),
    ({"after": ["a", 1]}, TypeError),
])
def test_argument_types_are_refused_and_nothing_changes(kwargs, error):
    b = PyWorkflowBuilder()
    b.add_step("a", "t.a")
    with pytest.raises(error) as e:
        b.add_step("x", "t", **kwargs)
    assert f"argument '{next(iter(kwargs))}'" in str(e.value)
    assert b.step_names() == ["a"]


def test_the_builder_takes_no_arguments_and_the_values_cannot_be_built():
    import tarvon._tarvon as native

    with pytest.raises(TypeError):
        PyWorkflowBuilder(1)
    for cls in ("PyWorkflowHandle", "PyWorkflowRun", "PyWorkflowRunNode", "PyWorkflowRunStatus"):
        with pytest.raises(TypeError):
            getattr(native, cls)()


def test_the_package_exports_the_builder():
    import tarvon

    assert tarvon.PyWorkflowBuilder is PyWorkflowBuilder
    assert "PyWorkflowBuilder" in tarvon.__all__
