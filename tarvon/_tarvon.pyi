"""Types of the native engine `tarvon._tarvon`: its functions, constants and classes as Python sees them.

Parameters and defaults are the engine's own (each method's `__text_signature__`); a test holds this file to them.
Payloads and results are bytes the Python side serialized (`tarvon.Queue` pickles them with cloudpickle).
"""

from typing import Any, Mapping, Optional, Sequence, Union, final

# What a payload argument accepts: bytes, a bytearray, or a sequence of integers 0 to 255 (never a str).
Buffer = Union[bytes, bytearray, Sequence[int]]

WORKER_PROTOCOL_VERSION: int
CAP_STEPS: str
CAP_LEASE: str

def _init_native_logging() -> None:
    """Switch on the bridge from native log records to Python `logging`."""
    ...

def reserved_setting_prefixes() -> list[str]:
    """The settings-key prefixes the dashboard hides."""
    ...

def derive_step_key(name: str, key: Optional[str] = None, occurrence: int = 0) -> str:
    """The step key a worker gives a step: `name:key` for a keyed step, else `name#occurrence`."""
    ...

@final
class PyJob:
    """Python-visible handle to a queued job."""

    @property
    def id(self) -> str: ...
    @property
    def queue(self) -> str: ...
    @property
    def task_name(self) -> str: ...
    @property
    def priority(self) -> int: ...
    @property
    def retry_count(self) -> int: ...
    @property
    def max_retries(self) -> int: ...
    @property
    def created_at(self) -> int: ...
    @property
    def scheduled_at(self) -> int: ...
    @property
    def started_at(self) -> Optional[int]: ...
    @property
    def completed_at(self) -> Optional[int]: ...
    @property
    def error(self) -> Optional[str]: ...
    @property
    def timeout_ms(self) -> int: ...
    @property
    def unique_key(self) -> Optional[str]: ...
    @property
    def progress(self) -> Optional[int]: ...
    @property
    def metadata(self) -> Optional[str]: ...
    @property
    def notes(self) -> Optional[str]: ...
    @property
    def namespace(self) -> Optional[str]: ...
    @property
    def enqueued_by(self) -> Optional[str]: ...
    @property
    def status(self) -> str: ...
    @property
    def payload_bytes(self) -> bytes: ...
    @property
    def result_bytes(self) -> Optional[bytes]: ...

@final
class PyTaskConfig:
    """Task configuration exposed to Python."""

    name: str
    max_retries: int
    retry_backoff: float
    timeout: int
    priority: int
    rate_limit: Optional[str]
    queue: str
    circuit_breaker_threshold: Optional[int]
    circuit_breaker_window: Optional[int]
    circuit_breaker_cooldown: Optional[int]
    retry_delays: Optional[list[float]]
    max_retry_delay: Optional[int]
    max_concurrent: Optional[int]
    circuit_breaker_half_open_probes: Optional[int]
    circuit_breaker_half_open_success_rate: Optional[float]
    max_in_flight_per_task: Optional[int]
    retry_budget: Optional[str]
    on_excess: Optional[str]
    def __init__(
        self,
        name: str,
        max_retries: int = 3,
        retry_backoff: float = 1.0,
        timeout: int = 300,
        priority: int = 0,
        rate_limit: Optional[str] = None,
        queue: str = ...,
        circuit_breaker_threshold: Optional[int] = None,
        circuit_breaker_window: Optional[int] = None,
        circuit_breaker_cooldown: Optional[int] = None,
        retry_delays: Optional[Sequence[float]] = None,
        max_retry_delay: Optional[int] = None,
        max_concurrent: Optional[int] = None,
        circuit_breaker_half_open_probes: Optional[int] = None,
        circuit_breaker_half_open_success_rate: Optional[float] = None,
        max_in_flight_per_task: Optional[int] = None,
        retry_budget: Optional[str] = None,
        on_excess: Optional[str] = None,
    ) -> None: ...

@final
class VeZadad:
    """The core queue engine exposed to Python."""

    def __init__(
        self,
        db_path: str = ".tarvon/tarvon.db",
        workers: int = 0,
        default_retry: int = 3,
        default_timeout: int = 300,
        default_priority: int = 0,
        result_ttl: Optional[int] = None,
        backend: str = "sqlite",
        db_url: Optional[str] = None,
        schema: str = "tarvon",
        pool_size: Optional[int] = None,
        scheduler_poll_interval_ms: int = 50,
        scheduler_reap_interval: int = 100,
        scheduler_cleanup_interval: int = 1200,
        scheduler_batch_size: Optional[int] = None,
        namespace: Optional[str] = None,
        push_dispatch: Optional[bool] = None,
        dlq_auto_retry_delay: Optional[int] = None,
        dlq_auto_retry_max: int = 1,
        retention: Optional[Mapping[str, int]] = None,
        auto_migrate: bool = True,
        event_sinks: Optional[str] = None,
        event_sinks_drain: float = 5.0,
        call_timeout: Optional[float] = None,
    ) -> None: ...
    def enqueue(self, /, task_name: str, payload: Buffer, queue: str = "default", priority: Optional[int] = None, delay_seconds: Optional[float] = None, max_retries: Optional[int] = None, timeout: Optional[int] = None, unique_key: Optional[str] = None, metadata: Optional[str] = None, notes: Optional[str] = None, depends_on: Optional[Sequence[str]] = None, expires: Optional[float] = None, result_ttl: Optional[int] = None, debounce_key: Optional[str] = None, debounce_window_ms: Optional[int] = None, debounce_max_wait_ms: Optional[int] = None, debounce_replace_payload: bool = False, debounce_max_pending: Optional[int] = None) -> PyJob:
        """Enqueue a job."""
        ...
    def enqueue_batch(self, /, task_names: Sequence[str], payloads: Sequence[Buffer], queues: Optional[Sequence[str]] = None, priorities: Optional[Sequence[Optional[int]]] = None, max_retries_list: Optional[Sequence[Optional[int]]] = None, timeouts: Optional[Sequence[Optional[int]]] = None, delay_seconds_list: Optional[Sequence[Optional[float]]] = None, unique_keys: Optional[Sequence[Optional[str]]] = None, metadata_list: Optional[Sequence[Optional[str]]] = None, notes_list: Optional[Sequence[Optional[str]]] = None, expires_list: Optional[Sequence[Optional[float]]] = None, result_ttl_list: Optional[Sequence[Optional[int]]] = None) -> list[PyJob]:
        """Enqueue multiple jobs in a single transaction."""
        ...
    def get_job(self, /, job_id: str) -> Optional[PyJob]:
        """Get a job by ID."""
        ...
    def cancel_job(self, /, job_id: str) -> bool:
        """Cancel a pending job. Returns True if cancelled, False if not pending."""
        ...
    def request_cancel(self, /, job_id: str) -> bool:
        """Request cancellation of a running job. Returns True if cancel was requested."""
        ...
    def is_cancel_requested(self, /, job_id: str) -> bool:
        """Check if cancellation has been requested for a job."""
        ...
    def get_dependencies(self, /, job_id: str) -> list[str]:
        """Get the IDs of jobs that a given job depends on."""
        ...
    def get_dependents(self, /, job_id: str) -> list[str]:
        """Get the IDs of jobs that depend on a given job."""
        ...
    def update_progress(self, /, job_id: str, progress: int) -> None:
        """Update progress for a running job (0-100)."""
        ...
    def requeue_job(self, /, job_id: str) -> bool:
        """Force a stuck Running job back to Pending, releasing its execution claim. Returns false when the job is missing or not Running."""
        ...
    def list_archived(self, /, limit: int = 50, offset: int = 0) -> list[PyJob]:
        """List archived jobs with pagination."""
        ...
    def list_archived_after(self, /, limit: int = 50, after: Optional[str] = None) -> tuple[list[PyJob], Optional[str]]:
        """Keyset-paginated `list_archived`, ordered by completed time. Returns `(jobs, next_cursor)`; pass `next_cursor` back as `after`."""
        ...
    def archive_old_jobs(self, /, older_than_seconds: int) -> int:
        """Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."""
        ...
    def purge_completed(self, /, older_than_seconds: int) -> int:
        """Purge completed jobs older than given seconds ago. Returns count deleted."""
        ...
    def list_jobs(self, /, status: Optional[str] = None, queue: Optional[str] = None, task_name: Optional[str] = None, limit: int = 50, offset: int = 0, namespace: Optional[str] = None) -> list[PyJob]:
        """List jobs with optional filters and pagination."""
        ...
    def list_jobs_after(self, /, status: Optional[str] = None, queue: Optional[str] = None, task_name: Optional[str] = None, limit: int = 50, after: Optional[str] = None, namespace: Optional[str] = None) -> tuple[list[PyJob], Optional[str]]:
        """Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass `next_cursor` back as `after` for the following page (`None` when the page was the last). O(page) at any depth, stable under inserts."""
        ...
    def list_jobs_filtered(self, /, status: Optional[str] = None, queue: Optional[str] = None, task_name: Optional[str] = None, metadata_like: Optional[str] = None, error_like: Optional[str] = None, created_after: Optional[int] = None, created_before: Optional[int] = None, limit: int = 50, offset: int = 0, namespace: Optional[str] = None) -> list[PyJob]:
        """List jobs with extended filters."""
        ...
    def list_jobs_filtered_after(self, /, status: Optional[str] = None, queue: Optional[str] = None, task_name: Optional[str] = None, metadata_like: Optional[str] = None, error_like: Optional[str] = None, created_after: Optional[int] = None, created_before: Optional[int] = None, limit: int = 50, after: Optional[str] = None, namespace: Optional[str] = None) -> tuple[list[PyJob], Optional[str]]:
        """Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`."""
        ...
    def stats(self, /) -> dict[str, int]:
        """Get queue statistics."""
        ...
    def stats_by_queue(self, /, queue_name: str) -> dict[str, int]:
        """Get queue statistics for a specific queue."""
        ...
    def count_pending_by_queue(self, /, queue_name: str) -> int:
        """Count pending jobs on a queue — the lean primitive behind the `max_pending` admission cap (avoids the full `stats_by_queue` breakdown)."""
        ...
    def stats_all_queues(self, /) -> dict[str, dict[str, int]]:
        """Get queue statistics broken down by queue name."""
        ...
    def pause_queue(self, /, queue_name: str) -> None:
        """Pause a queue in this queue's namespace: workers stop claiming its jobs."""
        ...
    def resume_queue(self, /, queue_name: str) -> None:
        """Resume a paused queue in this queue's namespace; running workers claim its jobs again within about a second."""
        ...
    def list_paused_queues(self, /) -> list[str]:
        """List this namespace's paused queues."""
        ...
    def purge_queue(self, /, queue_name: str) -> int:
        """Cancel all pending jobs in a queue. Returns count cancelled."""
        ...
    def revoke_task(self, /, task_name: str) -> int:
        """Cancel all pending jobs for a task name. Returns count cancelled."""
        ...
    def dead_letters(self, /, limit: int = 10, offset: int = 0) -> list[dict[str, Any]]:
        """List dead letter queue entries."""
        ...
    def dead_letters_after(self, /, limit: int = 10, after: Optional[str] = None) -> tuple[list[dict[str, Any]], Optional[str]]:
        """Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`."""
        ...
    def dead_letters_by_task(self, /, task_name: str, limit: int = 10, offset: int = 0) -> list[dict[str, Any]]:
        """List dead letter queue entries for a single task, newest first."""
        ...
    def purge_dead_by_task(self, /, task_name: str) -> int:
        """Purge every dead letter entry for a task. Returns the count removed."""
        ...
    def purge_dead(self, /, older_than_seconds: int) -> int:
        """Purge dead letter entries older than given seconds ago."""
        ...
    def retry_dead(self, /, dead_id: str) -> str:
        """Re-enqueue a dead letter job. Returns new job ID."""
        ...
    def delete_dead(self, /, dead_id: str) -> bool:
        """Delete a single dead letter entry without re-enqueueing."""
        ...
    def acquire_lock(self, /, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        """Acquire a distributed lock for `ttl_ms`, timed by the store's clock. Returns True if acquired."""
        ...
    def release_lock(self, /, lock_name: str, owner_id: str) -> bool:
        """Release a distributed lock. Returns True if released."""
        ...
    def extend_lock(self, /, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool:
        """Extend a lock's TTL to `ttl_ms` from now on the store's clock. Returns True if extended."""
        ...
    def get_lock_info(self, /, lock_name: str) -> Optional[dict[str, Any]]:
        """Get info about a lock. Returns dict or None."""
        ...
    def get_setting(self, /, key: str) -> Optional[str]:
        """Get a single dashboard setting value, or ``None`` if unset."""
        ...
    def set_setting(self, /, key: str, value: str) -> None:
        """Set a dashboard setting (insert or update)."""
        ...
    def set_setting_if(self, /, key: str, expected: Optional[str], value: str) -> bool:
        """Set a dashboard setting only if it still holds ``expected``, where ``None`` means the key must be unset. Returns ``False`` when another writer got there first, so a read-modify-write caller can re-read and retry instead of overwriting the edit it never saw."""
        ...
    def delete_setting(self, /, key: str) -> bool:
        """Delete a dashboard setting. Returns ``True`` if the key existed."""
        ...
    def list_settings(self, /) -> dict[str, str]:
        """Return all dashboard settings as a ``{key: value}`` dict."""
        ...
    def min_contract(self, /) -> int:
        """The lowest contract level a process may speak and still open this storage. See ``BINDING_CONTRACT.md``."""
        ...
    def set_min_contract(self, /, level: int) -> None:
        """Raise or lower that floor. Rejects a level this build does not itself speak, which would lock the caller out of its own storage."""
        ...
    def migrate(self, /) -> dict[str, Any]:
        """Apply any pending schema changes and report what ran, as a dict: ``applied``, ``workflow_applied``, ``archived_jobs``, ``schemaless``. Idempotent — a current database reports empty lists."""
        ...
    def is_migrated(self, /) -> bool:
        """Whether the core schema has been applied. A catalog read, never DDL, so a queue that gates its own migrations can still tell an empty database apart from one another process already migrated."""
        ...
    def register_periodic(self, /, name: str, task_name: str, cron_expr: str, args: Optional[Buffer] = None, queue: str = "default", timezone: Optional[str] = None) -> None:
        """Declare a periodic task schedule, as a worker does for every `@queue.periodic` at start."""
        ...
    def _check_periodic_schedule(self, /, name: str, task_name: str, cron_expr: str, args: Optional[Buffer] = None, queue: str = "default", timezone: Optional[str] = None) -> None:
        """Refuse a schedule that `register_periodic` would refuse, with its message, without touching the store."""
        ...
    def list_periodic(self, /) -> list[dict[str, Any]]:
        """List the periodic tasks registered in this queue's namespace, enabled or paused. Omits the opaque args/kwargs payloads; `last_run`/`next_run` are Unix milliseconds."""
        ...
    def delete_periodic(self, /, name: str) -> bool:
        """Remove a periodic task. Returns false if this queue's namespace had no task by that name."""
        ...
    def pause_periodic(self, /, name: str) -> bool:
        """Pause a periodic task so it stops firing. Returns false if no task had that name."""
        ...
    def resume_periodic(self, /, name: str) -> bool:
        """Resume a paused periodic task. Returns false if no task had that name."""
        ...
    def effective_retention(self, /) -> Optional[str]:
        """The retention windows in force for this queue's namespace, as a JSON document: the ones the elected cleaner last published, or, before its first pass, the ones the first worker announced when it started; ``None`` before any worker of the namespace has started. See ``BINDING_CONTRACT.md``."""
        ...
    def dry_run_retention(self, /, retention: Optional[Mapping[str, int]] = None) -> str:
        """Count what a retention purge would delete right now, without deleting anything. Returns the preview as a JSON document. See ``BINDING_CONTRACT.md``."""
        ...
    def start_dashboard_audit(self, /, retention_days: int) -> None:
        """Start recording dashboard actions into this queue's namespace, pruning records older than `retention_days`. A second call while recording is a no-op."""
        ...
    def record_dashboard_action(self, /, method: str, path: str, status: int, username: Optional[str] = None) -> None:
        """Record one answered dashboard request. `username` is the signed-in user, `None` a dashboard with auth off. Anything but a state-changing route records nothing; never blocks on storage."""
        ...
    def close_dashboard_audit(self, /) -> None:
        """Stop recording and flush what is buffered, waiting at most ten seconds."""
        ...
    def get_job_errors(self, /, job_id: str) -> list[dict[str, Any]]:
        """Get error history for a job."""
        ...
    def replay_job(self, /, job_id: str) -> str:
        """Create a replay of an existing job (re-enqueue with same payload)."""
        ...
    def get_replay_history(self, /, job_id: str) -> list[dict[str, Any]]:
        """Get replay history for a job."""
        ...
    def get_metrics(self, /, task_name: Optional[str] = None, since_seconds: int = 3600) -> list[dict[str, Any]]:
        """Get raw metric records for a task (or all tasks)."""
        ...
    def write_task_log(self, /, job_id: str, task_name: str, level: str, message: str, extra: Optional[str] = None) -> None:
        """Write a structured log entry for a task."""
        ...
    def get_task_logs(self, /, job_id: str) -> list[dict[str, Any]]:
        """Get logs for a specific job."""
        ...
    def query_task_logs(self, /, task_name: Optional[str] = None, level: Optional[str] = None, since_seconds: int = 3600, limit: int = 100) -> list[dict[str, Any]]:
        """Query logs with filters."""
        ...
    def list_workers(self, /) -> list[dict[str, Any]]:
        """List the workers registered in this queue's namespace."""
        ...
    def request_worker_drain(self, /, worker_id: str) -> bool:
        """Ask a worker in this queue's namespace to drain. `False` when no such worker is registered there."""
        ...
    def list_circuit_breakers(self, /) -> list[dict[str, Any]]:
        """List all circuit breaker states."""
        ...
    def event_sink_stats(self, /) -> list[dict[str, Any]]:
        """Each event sink's counters for the latest worker started on this queue, in configuration order: live while it runs, final once it has returned. Empty until a worker with sinks has started."""
        ...
    def publish(self, /, topic: str, payload: Buffer, idempotency_key: Optional[str] = None, metadata: Optional[str] = None, notes: Optional[str] = None, priority: Optional[int] = None, delay_seconds: Optional[float] = None, max_retries: Optional[int] = None, timeout: Optional[int] = None, expires: Optional[float] = None, result_ttl: Optional[int] = None) -> list[PyJob]:
        """Publish a payload to a topic: one job per active subscription. Returns the created jobs — empty when nothing is subscribed."""
        ...
    def declare_topic(self, /, name: str, mode: str, retention_ms: Optional[int] = None) -> None:
        """Declare a topic (idempotent). A declared log topic retains its publishes even with no subscriber; `retention_ms` bounds a sub-less backlog."""
        ...
    def list_declared_topics(self, /) -> list[tuple[str, str, Optional[int], int]]:
        """Every declared topic: `(name, mode, retention_ms, created_at)`."""
        ...
    def register_subscription(self, /, topic: str, subscription_name: str, task_name: str, queue: str = "default", durable: bool = True, owner_worker_id: Optional[str] = None, priority: Optional[int] = None, max_retries: Optional[int] = None, timeout_ms: Optional[int] = None, mode: str = "fanout") -> None:
        """Insert or update a topic subscription (idempotent on topic + name)."""
        ...
    def list_subscriptions(self, /, topic: Optional[str] = None) -> list[dict[str, Any]]:
        """List subscriptions — all of them, or only a topic's active ones."""
        ...
    def unsubscribe(self, /, topic: str, subscription_name: str) -> bool:
        """Remove a subscription. Returns false if none matched."""
        ...
    def set_subscription_active(self, /, topic: str, subscription_name: str, active: bool) -> bool:
        """Pause (false) or resume (true) a subscription without unregistering it."""
        ...
    def reap_ephemeral_subscriptions(self, /, worker_id: Optional[str] = None) -> int:
        """Drop ephemeral subscriptions whose owning worker is gone. Runs on the heartbeat cadence, after the dead-worker reap has pruned the registry."""
        ...
    def read_topic_messages(self, /, topic: str, subscription_name: str, limit: int) -> list[tuple[str, bytes, Optional[str], Optional[str], int]]:
        """Messages after a log subscription's cursor, oldest first, `<= limit`: `(id, payload, metadata, notes, created_at)`. Cursor resolved server-side."""
        ...
    def ack_topic_cursor(self, /, topic: str, subscription_name: str, cursor: str) -> bool:
        """Advance a log subscription's cursor to `cursor` (monotonic). Returns false when nothing advanced."""
        ...
    def lease_topic_messages(self, /, topic: str, subscription_name: str, limit: int, visibility_ms: int) -> list[tuple[str, bytes, Optional[str], Optional[str], int]]:
        """Lease up to `limit` available messages for `visibility_ms`, tracking per-message state so a nack or lease timeout redelivers just that message. The window is timed by the store's clock. Returns `(id, payload, metadata, notes, created_at)` tuples."""
        ...
    def ack_message(self, /, topic: str, subscription_name: str, message_id: str) -> bool:
        """Ack one leased message — done, never redelivered. False if nothing to ack."""
        ...
    def nack_message(self, /, topic: str, subscription_name: str, message_id: str) -> bool:
        """Nack one leased message — redeliver it now. False if nothing to nack."""
        ...
    def topic_backlog_stats(self, /) -> list[tuple[Any, ...]]:
        """Backlog/lag snapshot per subscription: `(topic, subscription, task_name, queue, active, durable, pending, running, dead, oldest_pending_age_ms)`."""
        ...
    def topic_log_stats(self, /) -> list[tuple[Any, ...]]:
        """Per-log-subscription lag snapshot: `(topic, subscription, cursor, lag, oldest_unacked_age_ms)`."""
        ...
    def run_worker(self, /, task_registry: Mapping[str, Any], task_configs: Sequence[PyTaskConfig], queues: Optional[Sequence[str]] = None, drain_timeout_secs: Optional[int] = None, tags: Optional[str] = None, worker_id: Optional[str] = None, resources: Optional[str] = None, threads: int = 1, async_concurrency: int = 100, queue_configs: Optional[str] = None, pool: Optional[str] = None, app_path: Optional[str] = None, mesh_config: Optional[str] = None) -> None:
        """Run the worker loop. This blocks until interrupted."""
        ...
    def begin_run(self, /) -> None:
        """Register a `run_worker` call as live."""
        ...
    def end_run(self, /) -> None:
        """Retire a `run_worker` call, clearing the request once the last one ends."""
        ...
    def request_shutdown(self, /) -> None:
        """Signal the worker to shut down gracefully."""
        ...
    def _run_thread(self, /, own: bool) -> None:
        """Mark (own=True) or unmark the calling thread as one of this queue's worker runs' own: while a run is live,
        the store calls made on such a thread end by the run's stop deadline; those made on any other thread keep
        their own bound (call_timeout). The package marks the thread running `run_worker`, its reaper and its workflow
        tracker."""
        ...
    def worker_heartbeat(self, /, worker_id: str, resource_health: Optional[str] = None) -> list[str]:
        """Update the heartbeat for a running worker. Called from Python every 5s.

        A worker whose run_worker runs in this process gets its heartbeats from the run's own native thread instead
        (they go on while a task holds the interpreter lock): for it this call stores `resource_health` at once, and
        the run's beats carry it until the next call (None clears it). Then it reaps: returns the ids of the dead
        workers this call removed (only the elected reaper removes any)."""
        ...
    def _reap_dead_workers(self, /, worker_id: str) -> list[str]:
        """Reap for the worker `worker_id`: hold the reaper election and return the ids of the dead workers removed
        (only the elected reaper removes any). The worker's heartbeat and resource health are left as they are."""
        ...
    def _note_store_failure(self, /, worker_id: str, error: BaseException, waited: float = 0.0) -> bool:
        """Tell the store health of the run of `worker_id` here that a store call of a part of the run failed with
        the exception `error` after waiting `waited` seconds (the outage counts from the start of the first call
        that went unanswered). True when the failure says the store is away: the run's store health tells that
        outage, once for the whole worker, and the caller logs its own line at DEBUG. False for any other failure,
        or without a run of `worker_id` here."""
        ...
    def _note_store_answer(self, /, worker_id: str) -> None:
        """Tell the store health of the run of `worker_id` here that a store call of a part of the run reached the
        store: an outage that only parts outside the poll loop met ends. Nothing without a run of `worker_id`
        here."""
        ...
    def set_worker_status(self, /, worker_id: str, status: str) -> None:
        """Update the status of a worker."""
        ...
    def supports_steps(self, /) -> bool:
        """Whether this store keeps durable steps (every backend does)."""
        ...
    def inherited_worker_steps(self, /) -> Optional[WorkerSteps]:
        """The step handle this process was spawned with by a worker that holds the claim, or None."""
        ...
    def submit_workflow(self, /, name: str, version: int, dag_bytes: Buffer, step_metadata_json: str, node_payloads: Mapping[str, Buffer], queue_default: str = "default", params_json: Optional[str] = None, deferred_node_names: Optional[Sequence[str]] = None, parent_run_id: Optional[str] = None, parent_node_name: Optional[str] = None, cache_hit_nodes: Optional[Mapping[str, str]] = None, traceparent: Optional[str] = None, tracestate: Optional[str] = None) -> PyWorkflowHandle:
        """Submit a workflow run: definition (created or reused), run, nodes and the step jobs with their dependencies."""
        ...
    def list_workflow_runs(self, /, definition_name: Optional[str] = None, state: Optional[str] = None, limit: int = 50, offset: int = 0) -> list[PyWorkflowRun]:
        """List workflow runs, optionally filtered by definition name and / or state."""
        ...
    def list_workflow_runs_after(self, /, definition_name: Optional[str] = None, state: Optional[str] = None, limit: int = 50, after: Optional[str] = None) -> tuple[list[PyWorkflowRun], Optional[str]]:
        """Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`."""
        ...
    def _stranded_workflow_nodes(self, /, after: Optional[str] = None, limit: int = 500) -> tuple[list[tuple[str, str, str]], Optional[str]]:
        """One page of the walk over the running runs' open nodes whose job is not live: `(nodes, next)`."""
        ...
    def get_workflow_run_status(self, /, run_id: str) -> PyWorkflowRunStatus:
        """Fetch a snapshot of a workflow run's state and per-node status."""
        ...
    def get_workflow_run_detail(self, /, run_id: str) -> tuple[PyWorkflowRun, list[PyWorkflowRunNode]]:
        """Fetch a workflow run with full per-node detail including compensation fields."""
        ...
    def get_child_workflow_runs(self, /, parent_run_id: str) -> list[PyWorkflowRun]:
        """List sub-workflow runs spawned by a parent run."""
        ...
    def get_workflow_definition_dag(self, /, run_id: str) -> bytes:
        """Return the DAG JSON bytes for a workflow run's definition."""
        ...
    def get_workflow_trace_carrier(self, /, run_id: str) -> dict[str, str]:
        """The run's stored W3C trace context as a carrier."""
        ...
    def get_base_run_node_data(self, /, base_run_id: str) -> list[tuple[str, str, Optional[str]]]:
        """Fetch node data from a prior run for incremental caching."""
        ...
    def mark_workflow_node_result(self, /, job_id: str, succeeded: bool, error: Optional[str] = None, skip_cascade: bool = False, result_hash: Optional[str] = None) -> Optional[tuple[str, str, Optional[str]]]:
        """Record the terminal outcome of a workflow node's job."""
        ...
    def _report_workflow_node(self, /, run_id: str, node_name: str, succeeded: bool, error: Optional[str] = None) -> None:
        """Record the terminal outcome of a workflow node whose job this worker settled (the workflow tracker's)."""
        ...
    def _report_workflow_nodes(self, /, run_ids: Sequence[str], node_names: Sequence[str], succeeded: Sequence[bool], errors: Sequence[Optional[str]]) -> None:
        """Record the outcomes of several workflow nodes whose jobs this worker settled (the workflow tracker's),"""
        ...
    def _reconcile_workflow_node(self, /, run_id: str, node_name: str, job_id: str, run_open: bool) -> str:
        """Settle an open workflow node from its job, as the reconciliation pass does (the workflow tracker's)."""
        ...
    def set_workflow_node_running(self, /, run_id: str, node_name: str) -> None:
        """Transition a workflow node to `Running` with a `started_at` timestamp."""
        ...
    def set_workflow_node_fan_out_count(self, /, run_id: str, node_name: str, count: int) -> None:
        """Set a node's fan_out_count and transition to Running."""
        ...
    def fail_workflow_node(self, /, run_id: str, node_name: str, error: str) -> None:
        """Mark a workflow node as `Failed` with an error message."""
        ...
    def skip_workflow_node(self, /, run_id: str, node_name: str) -> None:
        """Mark a single workflow node as `Skipped` and cancel its job."""
        ...
    def set_workflow_node_waiting_approval(self, /, run_id: str, node_name: str) -> None:
        """Transition a workflow node to `WaitingApproval` status."""
        ...
    def resolve_workflow_gate(self, /, run_id: str, node_name: str, approved: bool, error: Optional[str] = None) -> None:
        """Approve or reject an approval gate node."""
        ...
    def expand_fan_out(self, /, run_id: str, parent_node_name: str, child_names: Sequence[str], child_payloads: Sequence[Buffer], task_name: str, queue: str, max_retries: int, timeout_ms: int, priority: int) -> list[str]:
        """Expand a fan-out node into N child nodes + jobs."""
        ...
    def create_deferred_job(self, /, run_id: str, node_name: str, payload: Buffer, task_name: str, queue: str, max_retries: int, timeout_ms: int, priority: int) -> str:
        """Create a job for a deferred workflow node."""
        ...
    def check_fan_out_completion(self, /, run_id: str, parent_node_name: str) -> Optional[tuple[bool, list[str]]]:
        """Check whether all fan-out children of a parent node are terminal."""
        ...
    def finalize_run_if_terminal(self, /, run_id: str) -> Optional[str]:
        """Check whether all workflow nodes are terminal and finalize the run."""
        ...
    def cancel_workflow_run(self, /, run_id: str) -> None:
        """Cancel a workflow run and all of its sub-workflow descendants."""
        ...
    def set_workflow_run_completed_with_failures(self, /, run_id: str) -> None:
        """Override a run that finalized as `Failed` to `CompletedWithFailures`."""
        ...
    def set_workflow_run_compensating(self, /, run_id: str) -> None:
        """Set a workflow run's state to `Compensating`."""
        ...
    def set_workflow_run_compensated(self, /, run_id: str, completed_at: int) -> None:
        """Set a workflow run's state to `Compensated` and stamp `completed_at`."""
        ...
    def set_workflow_run_compensation_failed(self, /, run_id: str, completed_at: int, error: Optional[str] = None) -> None:
        """Set a workflow run's state to `CompensationFailed` and stamp"""
        ...
    def set_workflow_node_compensation_job(self, /, run_id: str, node_name: str, compensation_job_id: str, started_at: int) -> None:
        """Mark a node as `Compensating`, recording the compensation job id"""
        ...
    def set_workflow_node_compensated(self, /, run_id: str, node_name: str, completed_at: int) -> None:
        """Mark a node as `Compensated`."""
        ...
    def set_workflow_node_compensation_failed(self, /, run_id: str, node_name: str, error: str, completed_at: int) -> None:
        """Mark a node as `CompensationFailed`, recording the error and"""
        ...

@final
class StepDecision:
    """What a run step must do: replay a result or run."""

    @property
    def memoized(self) -> Optional[bytes]: ...
    @property
    def step_key(self) -> str: ...
    @property
    def idempotency_key(self) -> str: ...

@final
class StepSleepOutcome:
    """What a durable sleep decided."""

    @property
    def elapsed(self) -> bool: ...
    @property
    def step_key(self) -> str: ...
    @property
    def wake_at(self) -> int: ...

@final
class StepSession:
    """One attempt's durable steps."""

    def begin_run(self, /, name: str, key: Optional[str] = None) -> StepDecision: ...
    def commit_run(self, /, decision: StepDecision, encoded: bytes) -> None: ...
    def sleep_for(self, /, duration_ms: int, name: Optional[str] = None, key: Optional[str] = None) -> StepSleepOutcome: ...
    def sleep_until(self, /, wake_at: int, name: Optional[str] = None, key: Optional[str] = None) -> StepSleepOutcome: ...
    def run_key(self, /) -> str: ...
    def idempotency_key(self, /, step_key: str) -> str: ...
    def finish(self, /) -> None: ...

@final
class WorkerSteps:
    """The durable-step handle of a worker that holds the claim."""

    @property
    def owner(self) -> str: ...
    def open_step_session(self, /, job_id: str, attempt: int, epoch: int) -> StepSession: ...

@final
class AttachedSteps:
    """The durable steps of one job dispatched to an attached executor."""

    def __init__(self, relay: Any, job_frame: Any, snapshot: Any, supported: bool) -> None: ...
    def open_step_session(self, /, job_id: str, attempt: int) -> StepSession: ...

@final
class Executor:
    """A running attachment to a scheduler."""

    def __init__(
        self,
        address: str,
        app_path: str,
        tasks: Sequence[str],
        slots: int,
        token: Optional[str] = None,
        executor_id: Optional[str] = None,
        tls_ca: Optional[str] = None,
        tls_cert: Optional[str] = None,
        tls_key: Optional[str] = None,
    ) -> None: ...
    @property
    def scheduler_id(self) -> str: ...
    @property
    def executor_id(self) -> str: ...
    @property
    def peer(self) -> str: ...
    def is_running(self, /) -> bool: ...
    def wait(self, /, timeout_ms: int) -> bool: ...
    def stop(self, /) -> None: ...
    def shutdown(self, /) -> None: ...

@final
class PyResultSender:
    """Result sender of the asyncio executor."""

    def try_report_success(self, /, job_id: str, task_name: str, result: Optional[bytes], wall_time_ns: int,
                           attempt: Optional[tuple[str, Optional[int], int]] = None) -> bool: ...
    def try_report_failure(self, /, job_id: str, task_name: str, error: str, retry_count: int, max_retries: int,
                           wall_time_ns: int, should_retry: bool,
                           attempt: Optional[tuple[str, Optional[int], int]] = None) -> bool: ...
    def try_report_cancelled(self, /, job_id: str, task_name: str, wall_time_ns: int,
                             attempt: Optional[tuple[str, Optional[int], int]] = None) -> bool: ...
    def try_report_slept(self, /, job_id: str, task_name: str, wake_at: int, wall_time_ns: int,
                         attempt: Optional[tuple[str, Optional[int], int]] = None) -> bool: ...

@final
class PyJobPermit:
    """One coroutine-job slot of a worker's async dispatch."""

    def release(self, /) -> None: ...

@final
class PyWorkflowBuilder:
    """Builder for a workflow DAG."""

    def __init__(self) -> None: ...
    def add_step(self, /, name: str, task_name: str, after: Optional[Sequence[str]] = None, queue: Optional[str] = None, max_retries: Optional[int] = None, timeout_ms: Optional[int] = None, priority: Optional[int] = None, args_template: Optional[str] = None, kwargs_template: Optional[str] = None, fan_out: Optional[str] = None, fan_in: Optional[str] = None, condition: Optional[str] = None) -> None: ...
    def step_count(self, /) -> int: ...
    def step_names(self, /) -> list[str]: ...
    def serialize(self, /) -> tuple[bytes, str]: ...

@final
class PyWorkflowHandle:
    """Opaque handle returned from `VeZadad::submit_workflow`."""

    @property
    def run_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def definition_id(self) -> str: ...

@final
class PyWorkflowRunStatus:
    """Snapshot of a workflow run's state and per-node status."""

    @property
    def run_id(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def started_at(self) -> Optional[int]: ...
    @property
    def completed_at(self) -> Optional[int]: ...
    @property
    def error(self) -> Optional[str]: ...
    def node_statuses(self, /) -> dict[str, dict[str, Optional[str]]]: ...

@final
class PyWorkflowRun:
    """One workflow run, without its nodes."""

    @property
    def id(self) -> str: ...
    @property
    def definition_id(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def params(self) -> Optional[str]: ...
    @property
    def started_at(self) -> Optional[int]: ...
    @property
    def completed_at(self) -> Optional[int]: ...
    @property
    def error(self) -> Optional[str]: ...
    @property
    def parent_run_id(self) -> Optional[str]: ...
    @property
    def parent_node_name(self) -> Optional[str]: ...
    @property
    def created_at(self) -> int: ...

@final
class PyWorkflowRunNode:
    """One node of a workflow run, compensation fields included."""

    @property
    def node_name(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def job_id(self) -> Optional[str]: ...
    @property
    def result_hash(self) -> Optional[str]: ...
    @property
    def fan_out_count(self) -> Optional[int]: ...
    @property
    def started_at(self) -> Optional[int]: ...
    @property
    def completed_at(self) -> Optional[int]: ...
    @property
    def error(self) -> Optional[str]: ...
    @property
    def compensation_job_id(self) -> Optional[str]: ...
    @property
    def compensation_started_at(self) -> Optional[int]: ...
    @property
    def compensation_completed_at(self) -> Optional[int]: ...
    @property
    def compensation_error(self) -> Optional[str]: ...
