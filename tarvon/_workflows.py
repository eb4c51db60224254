"""The workflow methods of `tarvon.Queue`: submitting a workflow built with `tarvon.PyWorkflowBuilder`, and the
queries over its runs.

Each method hands its arguments unchanged to the method of the same name on the queue's engine (`VeZadad`), so
errors, defaults and results are the engine's own.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Union

if TYPE_CHECKING:
    from tarvon._tarvon import PyWorkflowHandle, PyWorkflowRun, PyWorkflowRunNode, PyWorkflowRunStatus

BytesLike = Union[bytes, bytearray]


class QueueWorkflows:
    """Mixin of `tarvon.Queue`: needs `self.engine`."""

    engine: Any

    def submit_workflow(self, /, name: str, version: int, dag_bytes: BytesLike, step_metadata_json: str,
                        node_payloads: Mapping[str, BytesLike], queue_default: str = "default",
                        params_json: Optional[str] = None, deferred_node_names: Optional[Sequence[str]] = None,
                        parent_run_id: Optional[str] = None, parent_node_name: Optional[str] = None,
                        cache_hit_nodes: Optional[Mapping[str, str]] = None, traceparent: Optional[str] = None,
                        tracestate: Optional[str] = None) -> "PyWorkflowHandle":
        """Submit a workflow run.

        Creates (or reuses) the `WorkflowDefinition` with this name and version, inserts a
        `WorkflowRun`, and pre-enqueues all step jobs in topological order with dependency
        chains, so that the ordinary scheduler runs them in the correct order. Nodes listed
        in `deferred_node_names` get a `WorkflowNode` only (no job); their jobs are created
        at run time by the workflow tracker (fan-out and fan-in orchestration), and a step
        that runs now may not follow one of them. `traceparent` and `tracestate` are the
        submitter's W3C trace context, which every node job carries; a sub-workflow given
        none inherits its parent's. A traceparent that is not W3C counts as none, and a
        tracestate past 512 bytes is left out: a bad header never fails the submission.
        """
        handle = self.engine.submit_workflow(name, version, dag_bytes, step_metadata_json, node_payloads,
                                             queue_default, params_json, deferred_node_names, parent_run_id,
                                             parent_node_name, cache_hit_nodes, traceparent, tracestate)
        return handle  # type: ignore[no-any-return]

    def list_workflow_runs(self, /, definition_name: Optional[str] = None, state: Optional[str] = None,
                           limit: int = 50, offset: int = 0) -> list["PyWorkflowRun"]:
        """List workflow runs, optionally filtered by definition name and / or state.

        Newest first; `limit` is clamped to 1..500 and a negative `offset` reads as 0.
        """
        return self.engine.list_workflow_runs(definition_name, state, limit, offset)  # type: ignore[no-any-return]

    def list_workflow_runs_after(self, /, definition_name: Optional[str] = None, state: Optional[str] = None,
                                 limit: int = 50,
                                 after: Optional[str] = None) -> tuple[list["PyWorkflowRun"], Optional[str]]:
        """Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`;
        `next_cursor` ("{created_at}:{id}") is set when the page is full: pass it as
        `after` for the next page.
        """
        page = self.engine.list_workflow_runs_after(definition_name, state, limit, after)
        return page  # type: ignore[no-any-return]

    def get_workflow_run_status(self, /, run_id: str) -> "PyWorkflowRunStatus":
        """Fetch a snapshot of a workflow run's state and per-node status."""
        return self.engine.get_workflow_run_status(run_id)  # type: ignore[no-any-return]

    def get_workflow_run_detail(self, /, run_id: str) -> tuple["PyWorkflowRun", list["PyWorkflowRunNode"]]:
        """Fetch a workflow run with full per-node detail including compensation fields.

        Returns `(run, nodes)`.
        """
        return self.engine.get_workflow_run_detail(run_id)  # type: ignore[no-any-return]

    def get_child_workflow_runs(self, /, parent_run_id: str) -> list["PyWorkflowRun"]:
        """List sub-workflow runs spawned by a parent run."""
        return self.engine.get_child_workflow_runs(parent_run_id)  # type: ignore[no-any-return]

    def get_workflow_definition_dag(self, /, run_id: str) -> bytes:
        """Return the DAG JSON bytes for a workflow run's definition."""
        return self.engine.get_workflow_definition_dag(run_id)  # type: ignore[no-any-return]

    def get_workflow_trace_carrier(self, /, run_id: str) -> dict[str, str]:
        """The run's stored W3C trace context as a carrier — `traceparent` and,
        when stored, `tracestate`; an empty dict when the run has none.
        """
        return self.engine.get_workflow_trace_carrier(run_id)  # type: ignore[no-any-return]

    def get_base_run_node_data(self, /, base_run_id: str) -> list[tuple[str, str, Optional[str]]]:
        """Fetch node data from a prior run for incremental caching.

        A list of `(node_name, status, result_hash)`.
        """
        return self.engine.get_base_run_node_data(base_run_id)  # type: ignore[no-any-return]
