"""Event types that a queue object hands to its event listeners."""

from __future__ import annotations

import enum


class EventType(str, enum.Enum):
    """What happened. The job event values are the names the event sinks use as well."""

    JOB_RETRYING = "job.retrying"
    """An attempt failed and the job will run again. Data: job_id, task_name, error, retry_count, duration_ms.

    `retry_count` is the number of retries the job had made before the attempt that failed: 0 when its first attempt
    failed. The retry to come is number `retry_count` + 1, as the worker's log line ("retry 1/3") counts it."""
    JOB_DEAD = "job.dead"
    """The job failed for good and moved to the dead-letter queue. Data: job_id, task_name, error, duration_ms."""
    JOB_CANCELLED = "job.cancelled"
    """The job was cancelled. Data: job_id, task_name, duration_ms."""
    WORKER_OFFLINE = "worker.offline"
    """A worker stopped sending heartbeats and was removed from the registry. Data: worker_id."""
