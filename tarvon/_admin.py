"""The administration methods of `tarvon.Queue`: reads and controls over jobs, listings, queues, dead letters,
error history, replays, metrics, task logs, workers and breakers.

Each method hands its arguments unchanged to the method of the same name on the queue's engine (`VeZadad`), so
errors, defaults and results are the engine's own; the docstrings are the engine's too, so that `help(Queue)`
documents what a call does without a look at the private engine object.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    from tarvon._tarvon import PyJob


class QueueAdmin:
    """Mixin of `tarvon.Queue`: needs `self.engine`."""

    engine: Any

    # -- one job ----------------------------------------------------------------------------------------------------

    def get_job(self, /, job_id: str) -> Optional["PyJob"]:
        """Get a job by ID."""
        return self.engine.get_job(job_id)

    def cancel_job(self, /, job_id: str) -> bool:
        """Cancel a pending job. Returns True if cancelled, False if not pending."""
        return self.engine.cancel_job(job_id)

    def request_cancel(self, /, job_id: str) -> bool:
        """Request cancellation of a running job. Returns True if cancel was requested.

        Sets the storage cancel flag and, if a worker pool is currently running,
        notifies it via a side channel so out-of-process pools (prefork) can
        observe the cancel without polling storage.

        A prefork child raises `TaskCancelledError` inside the running task at
        its next Python instruction. An in-process task is not interrupted: to
        honour the request it checks `is_cancel_requested(current_job().job_id)`
        between units of work and raises `tarvon.TaskCancelledError`, which ends
        the job as cancelled; a task that never checks runs to its end.
        """
        return self.engine.request_cancel(job_id)

    def is_cancel_requested(self, /, job_id: str) -> bool:
        """Check if cancellation has been requested for a job."""
        return self.engine.is_cancel_requested(job_id)

    def get_dependencies(self, /, job_id: str) -> list:
        """Get the IDs of jobs that a given job depends on."""
        return self.engine.get_dependencies(job_id)

    def get_dependents(self, /, job_id: str) -> list:
        """Get the IDs of jobs that depend on a given job."""
        return self.engine.get_dependents(job_id)

    def update_progress(self, /, job_id: str, progress: int) -> None:
        """Update progress for a running job (0-100)."""
        return self.engine.update_progress(job_id, progress)

    def requeue_job(self, /, job_id: str) -> bool:
        """Force a stuck Running job back to Pending, releasing its execution
        claim. Returns false when the job is missing or not Running."""
        return self.engine.requeue_job(job_id)

    # -- the archive ------------------------------------------------------------------------------------------------

    def list_archived(self, /, limit: int = 50, offset: int = 0) -> list:
        """List archived jobs with pagination."""
        return self.engine.list_archived(limit, offset)

    def list_archived_after(self, /, limit: int = 50, after: Optional[str] = None) -> tuple:
        """Keyset-paginated `list_archived`, ordered by completed time. Returns
        `(jobs, next_cursor)`; pass `next_cursor` back as `after`."""
        return self.engine.list_archived_after(limit, after)

    def archive_old_jobs(self, /, older_than_seconds: int) -> int:
        """Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."""
        return self.engine.archive_old_jobs(older_than_seconds)

    def purge_completed(self, /, older_than_seconds: int) -> int:
        """Purge completed jobs older than given seconds ago. Returns count deleted."""
        return self.engine.purge_completed(older_than_seconds)

    # -- job listings -----------------------------------------------------------------------------------------------

    def list_jobs(self, /, status: Optional[str] = None, queue: Optional[str] = None, task_name: Optional[str] = None,
                  limit: int = 50, offset: int = 0, namespace: Optional[str] = None) -> list:
        """List jobs with optional filters and pagination.

        A namespace scopes, it does not isolate: without `namespace` the listing
        reaches the jobs of every namespace in the store."""
        return self.engine.list_jobs(status, queue, task_name, limit, offset, namespace)

    def list_jobs_after(self, /, status: Optional[str] = None, queue: Optional[str] = None,
                        task_name: Optional[str] = None, limit: int = 50, after: Optional[str] = None,
                        namespace: Optional[str] = None) -> tuple:
        """Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass
        `next_cursor` back as `after` for the following page (`None` when the
        page was the last). O(page) at any depth, stable under inserts.

        Without `namespace` it reaches every namespace (a namespace scopes, it
        does not isolate)."""
        return self.engine.list_jobs_after(status, queue, task_name, limit, after, namespace)

    def list_jobs_filtered(self, /, status: Optional[str] = None, queue: Optional[str] = None,
                           task_name: Optional[str] = None, metadata_like: Optional[str] = None,
                           error_like: Optional[str] = None, created_after: Optional[int] = None,
                           created_before: Optional[int] = None, limit: int = 50, offset: int = 0,
                           namespace: Optional[str] = None) -> list:
        """List jobs with extended filters.

        Without `namespace` it reaches every namespace (a namespace scopes, it
        does not isolate)."""
        return self.engine.list_jobs_filtered(status, queue, task_name, metadata_like, error_like, created_after,
                                              created_before, limit, offset, namespace)

    def list_jobs_filtered_after(self, /, status: Optional[str] = None, queue: Optional[str] = None,
                                 task_name: Optional[str] = None, metadata_like: Optional[str] = None,
                                 error_like: Optional[str] = None, created_after: Optional[int] = None,
                                 created_before: Optional[int] = None, limit: int = 50,
                                 after: Optional[str] = None, namespace: Optional[str] = None) -> tuple:
        """Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`.

        Without `namespace` it reaches every namespace (a namespace scopes, it
        does not isolate)."""
        return self.engine.list_jobs_filtered_after(status, queue, task_name, metadata_like, error_like,
                                                    created_after, created_before, limit, after, namespace)

    # -- queues -----------------------------------------------------------------------------------------------------

    def stats(self, /) -> dict:
        """Get queue statistics."""
        return self.engine.stats()

    def stats_by_queue(self, /, queue_name: str) -> dict:
        """Get queue statistics for a specific queue."""
        return self.engine.stats_by_queue(queue_name)

    def count_pending_by_queue(self, /, queue_name: str) -> int:
        """Count pending jobs on a queue — the lean primitive behind the
        `max_pending` admission cap (avoids the full `stats_by_queue` breakdown).

        A namespace scopes, it does not isolate: the count covers the queue's
        pending jobs in every namespace of the store."""
        return self.engine.count_pending_by_queue(queue_name)

    def stats_all_queues(self, /) -> dict:
        """Get queue statistics broken down by queue name."""
        return self.engine.stats_all_queues()

    def pause_queue(self, /, queue_name: str) -> None:
        """Pause a queue in this queue's namespace: workers stop claiming its
        jobs.

        Not at once: a running worker reads the paused queues again at most
        once a second, so for about a second after the call it may still
        start jobs of the queue, those enqueued after the pause among them.
        Jobs already claimed or running go on."""
        return self.engine.pause_queue(queue_name)

    def resume_queue(self, /, queue_name: str) -> None:
        """Resume a paused queue in this queue's namespace; running workers claim
        its jobs again within about a second."""
        return self.engine.resume_queue(queue_name)

    def list_paused_queues(self, /) -> list:
        """List this namespace's paused queues."""
        return self.engine.list_paused_queues()

    def purge_queue(self, /, queue_name: str) -> int:
        """Cancel all pending jobs in a queue. Returns count cancelled.

        A namespace scopes, it does not isolate: this cancels the queue's
        pending jobs in every namespace of the store, whatever this queue's
        namespace. The store is the trust boundary; give a tenant that must
        not be reached a store of its own."""
        return self.engine.purge_queue(queue_name)

    def revoke_task(self, /, task_name: str) -> int:
        """Cancel all pending jobs for a task name. Returns count cancelled.

        A namespace scopes, it does not isolate: this cancels the task's
        pending jobs in every namespace of the store, whatever this queue's
        namespace. The store is the trust boundary; give a tenant that must
        not be reached a store of its own."""
        return self.engine.revoke_task(task_name)

    # -- dead letters -----------------------------------------------------------------------------------------------

    def dead_letters(self, /, limit: int = 10, offset: int = 0) -> list:
        """List dead letter queue entries, of every namespace in the store (a
        namespace scopes, it does not isolate)."""
        return self.engine.dead_letters(limit, offset)

    def dead_letters_after(self, /, limit: int = 10, after: Optional[str] = None) -> tuple:
        """Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`."""
        return self.engine.dead_letters_after(limit, after)

    def dead_letters_by_task(self, /, task_name: str, limit: int = 10, offset: int = 0) -> list:
        """List dead letter queue entries for a single task, newest first."""
        return self.engine.dead_letters_by_task(task_name, limit, offset)

    def purge_dead(self, /, older_than_seconds: int) -> int:
        """Purge dead letter entries older than given seconds ago."""
        return self.engine.purge_dead(older_than_seconds)

    def retry_dead(self, /, dead_id: str) -> str:
        """Re-enqueue a dead letter job. Returns new job ID."""
        return self.engine.retry_dead(dead_id)

    def purge_dead_by_task(self, /, task_name: str) -> int:
        """Purge every dead letter entry for a task. Returns the count removed."""
        return self.engine.purge_dead_by_task(task_name)

    def delete_dead(self, /, dead_id: str) -> bool:
        """Delete a single dead letter entry without re-enqueueing."""
        return self.engine.delete_dead(dead_id)

    # -- workers and breakers ---------------------------------------------------------------------------------------

    def list_workers(self, /) -> list:
        """List the workers registered in this queue's namespace."""
        return self.engine.list_workers()

    def request_worker_drain(self, /, worker_id: str) -> bool:
        """Ask a worker in this queue's namespace to drain. `False` when no such
        worker is registered there."""
        return self.engine.request_worker_drain(worker_id)

    def list_circuit_breakers(self, /) -> list:
        """List all circuit breaker states."""
        return self.engine.list_circuit_breakers()

    def event_sink_stats(self, /) -> list:
        """Each event sink's counters for the latest worker started on this
        queue, in configuration order: live while it runs, final once it has
        returned. Empty until a worker with sinks has started."""
        return self.engine.event_sink_stats()

    # -- error history, replays, metrics and task logs --------------------------------------------------------------

    def get_job_errors(self, /, job_id: str) -> list:
        """Get error history for a job."""
        return self.engine.get_job_errors(job_id)

    def replay_job(self, /, job_id: str) -> str:
        """Create a replay of an existing job (re-enqueue with same payload)."""
        return self.engine.replay_job(job_id)

    def get_replay_history(self, /, job_id: str) -> list:
        """Get replay history for a job."""
        return self.engine.get_replay_history(job_id)

    def get_metrics(self, /, task_name: Optional[str] = None, since_seconds: int = 3600) -> list:
        """Get raw metric records for a task (or all tasks)."""
        return self.engine.get_metrics(task_name, since_seconds)

    def write_task_log(self, /, job_id: str, task_name: str, level: str, message: str,
                       extra: Optional[str] = None) -> None:
        """Write a structured log entry for a task."""
        return self.engine.write_task_log(job_id, task_name, level, message, extra)

    def get_task_logs(self, /, job_id: str) -> list:
        """Get logs for a specific job."""
        return self.engine.get_task_logs(job_id)

    def query_task_logs(self, /, task_name: Optional[str] = None, level: Optional[str] = None,
                        since_seconds: int = 3600, limit: int = 100) -> list:
        """Query logs with filters."""
        return self.engine.query_task_logs(task_name, level, since_seconds, limit)
