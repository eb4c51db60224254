"""A job's outcome read as values: `JobResult`, what `Queue.get_result` returns."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Callable, Optional

if TYPE_CHECKING:
    from tarvon._tarvon import PyJob

# The states after which a job does not run again by itself.
FINISHED_STATUSES = frozenset({"complete", "failed", "dead", "cancelled"})


class JobResult:
    """The outcome of one job, decoded: what the task returned, the error it ended with, and its notes.

    Built from the job's record (`job`, a `PyJob`) as the store held it when read; it does not change afterwards.
    `result` decodes the stored return value with the queue's serializer of the task (cloudpickle unless the
    queue says otherwise), and decoding runs code: read results only from a store you trust.
    """

    __slots__ = ("job", "_decode")

    def __init__(self, job: "PyJob", decode: Callable[[str, bytes], Any]) -> None:
        self.job = job
        """The job record this result was read from (`PyJob`)."""
        self._decode = decode

    @property
    def id(self) -> str:
        """The job's id."""
        return self.job.id

    @property
    def task_name(self) -> str:
        """The task the job ran."""
        return self.job.task_name

    @property
    def status(self) -> str:
        """"pending", "running", "complete", "failed", "dead" or "cancelled"."""
        return self.job.status

    @property
    def finished(self) -> bool:
        """True once the job is complete, failed, dead or cancelled: it will not run again by itself."""
        return self.job.status in FINISHED_STATUSES

    @property
    def succeeded(self) -> bool:
        """True when the job is complete."""
        return self.job.status == "complete"

    @property
    def result(self) -> Any:
        """What the task returned, decoded; None when the job has no stored result (not complete yet, failed,
        dead or cancelled, or the task returned None)."""
        data = self.job.result_bytes
        if data is None:
            return None
        return self._decode(self.job.task_name, data)

    @property
    def error(self) -> Optional[str]:
        """The text of the last failure (the exception's type and message), or None."""
        return self.job.error

    @property
    def retry_count(self) -> int:
        """How many retries the job has used."""
        return self.job.retry_count

    @property
    def notes(self) -> Any:
        """The job's structured notes, decoded from their JSON text with `json.loads`; None without notes."""
        text = self.job.notes
        return None if text is None else json.loads(text)

    def __repr__(self) -> str:
        return f"JobResult(id={self.id!r}, task_name={self.task_name!r}, status={self.status!r})"
