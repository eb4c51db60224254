"""The workflow methods of `tarvon.Queue` that move runs: node outcomes and setters, gates and skips, fan-out and
deferred node jobs, run finalisation, cancellation and compensation.

Each method hands its arguments unchanged to the method of the same name on the queue's engine (`VeZadad`), so
errors, defaults and results are the engine's own.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence, Union

BytesLike = Union[bytes, bytearray]


class QueueWorkflowMoves:
    """Mixin of `tarvon.Queue`: needs `self.engine`."""

    engine: Any

    def mark_workflow_node_result(self, /, job_id: str, succeeded: bool, error: Optional[str] = None,
                                  skip_cascade: bool = False,
                                  result_hash: Optional[str] = None) -> Optional[tuple[str, str, Optional[str]]]:
        """Record the terminal outcome of a workflow node's job.

        None when the job is no workflow node job; otherwise `(run_id, node_name, final_state)`, where
        final_state is "completed" or "failed" for the one report that ended the run, else None. A node
        takes one outcome: a repeated or late report changes nothing.
        """
        return self.engine.mark_workflow_node_result(job_id, succeeded, error, skip_cascade,  # type: ignore[no-any-return]
                                                     result_hash)

    def set_workflow_node_running(self, /, run_id: str, node_name: str) -> None:
        """Transition a workflow node to `Running` with a `started_at` timestamp."""
        self.engine.set_workflow_node_running(run_id, node_name)

    def set_workflow_node_fan_out_count(self, /, run_id: str, node_name: str, count: int) -> None:
        """Set a node's fan_out_count and transition to Running."""
        self.engine.set_workflow_node_fan_out_count(run_id, node_name, count)

    def fail_workflow_node(self, /, run_id: str, node_name: str, error: str) -> None:
        """Mark a workflow node as `Failed` with an error message."""
        self.engine.fail_workflow_node(run_id, node_name, error)

    def skip_workflow_node(self, /, run_id: str, node_name: str) -> None:
        """Mark a single workflow node as `Skipped` and cancel its job."""
        self.engine.skip_workflow_node(run_id, node_name)

    def set_workflow_node_waiting_approval(self, /, run_id: str, node_name: str) -> None:
        """Transition a workflow node to `WaitingApproval` status."""
        self.engine.set_workflow_node_waiting_approval(run_id, node_name)

    def resolve_workflow_gate(self, /, run_id: str, node_name: str, approved: bool,
                              error: Optional[str] = None) -> None:
        """Approve or reject an approval gate node."""
        self.engine.resolve_workflow_gate(run_id, node_name, approved, error)

    def expand_fan_out(self, /, run_id: str, parent_node_name: str, child_names: Sequence[str],
                       child_payloads: Sequence[BytesLike], task_name: str, queue: str, max_retries: int,
                       timeout_ms: int, priority: int) -> list[str]:
        """Expand a fan-out node into N child nodes + jobs.

        Child names begin with the parent's name and "[". The parent and its children are written
        before any child job exists, once per parent. A payload over the store's bound raises ValueError
        before anything is written. Returns the child job ids in child order.
        """
        return self.engine.expand_fan_out(run_id, parent_node_name, child_names,  # type: ignore[no-any-return]
                                          child_payloads, task_name, queue, max_retries, timeout_ms, priority)

    def create_deferred_job(self, /, run_id: str, node_name: str, payload: BytesLike, task_name: str, queue: str,
                            max_retries: int, timeout_ms: int, priority: int) -> str:
        """Create a job for a deferred workflow node.

        Only a node without a job gets one; returns the job id. A payload over the store's bound (a fan-in
        fed its children's results is held to it too) raises ValueError, and the node keeps no job.
        """
        return self.engine.create_deferred_job(run_id, node_name, payload, task_name,  # type: ignore[no-any-return]
                                               queue, max_retries, timeout_ms, priority)

    def check_fan_out_completion(self, /, run_id: str,
                                 parent_node_name: str) -> Optional[tuple[bool, list[str]]]:
        """Check whether all fan-out children of a parent node are terminal.

        `(all_succeeded, child_job_ids)` for the one call that resolves the parent, else None.
        """
        return self.engine.check_fan_out_completion(run_id, parent_node_name)  # type: ignore[no-any-return]

    def finalize_run_if_terminal(self, /, run_id: str) -> Optional[str]:
        """Check whether all workflow nodes are terminal and finalize the run.

        "completed" or "failed" for the call that ended the run, else None.
        """
        return self.engine.finalize_run_if_terminal(run_id)  # type: ignore[no-any-return]

    def cancel_workflow_run(self, /, run_id: str) -> None:
        """Cancel a workflow run and all of its sub-workflow descendants.

        A run that has already ended keeps its state and completion time.
        """
        self.engine.cancel_workflow_run(run_id)

    def set_workflow_run_completed_with_failures(self, /, run_id: str) -> None:
        """Override a run that finalized as `Failed` to `CompletedWithFailures`."""
        self.engine.set_workflow_run_completed_with_failures(run_id)

    def set_workflow_run_compensating(self, /, run_id: str) -> None:
        """Set a workflow run's state to `Compensating`."""
        self.engine.set_workflow_run_compensating(run_id)

    def set_workflow_run_compensated(self, /, run_id: str, completed_at: int) -> None:
        """Set a workflow run's state to `Compensated` and stamp `completed_at`."""
        self.engine.set_workflow_run_compensated(run_id, completed_at)

    def set_workflow_run_compensation_failed(self, /, run_id: str, completed_at: int,
                                             error: Optional[str] = None) -> None:
        """Set a workflow run's state to `CompensationFailed` and stamp
        `completed_at`, with the error when given.
        """
        self.engine.set_workflow_run_compensation_failed(run_id, completed_at, error)

    def set_workflow_node_compensation_job(self, /, run_id: str, node_name: str, compensation_job_id: str,
                                           started_at: int) -> None:
        """Mark a node as `Compensating`, recording the compensation job id
        and start time. Compensation starts once per node (from completed or compensation_failed);
        a refused start cancels the compensation job and raises RuntimeError.
        """
        self.engine.set_workflow_node_compensation_job(run_id, node_name, compensation_job_id, started_at)

    def set_workflow_node_compensated(self, /, run_id: str, node_name: str, completed_at: int) -> None:
        """Mark a node as `Compensated`."""
        self.engine.set_workflow_node_compensated(run_id, node_name, completed_at)

    def set_workflow_node_compensation_failed(self, /, run_id: str, node_name: str, error: str,
                                              completed_at: int) -> None:
        """Mark a node as `CompensationFailed`, recording the error and
        completion time.
        """
        self.engine.set_workflow_node_compensation_failed(run_id, node_name, error, completed_at)
