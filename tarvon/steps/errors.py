"""Exceptions of durable steps.

The worker runtime raises the `StepError` classes when a step operation fails, always as
`Cls(message, should_retry=...)`. An exception that escapes a task carries its retry decision through
`tarvon_should_retry`, which the worker reads before any retry filter.

`StepSleepSignal` is not an error: a step raises it to end the attempt while the job sleeps until `wake_at`.
"""

from __future__ import annotations


class StepError(Exception):
    """A durable-step operation failed. `should_retry` says whether the job should run again."""

    def __init__(self, message: str, *, should_retry: bool = False) -> None:
        super().__init__(message)
        self.should_retry = bool(should_retry)

    @property
    def tarvon_should_retry(self) -> bool:
        """The retry decision the worker applies when this exception ends an attempt."""
        return self.should_retry


class StepKeyError(StepError, ValueError):
    """A step name or key that no worker accepts, given to `derive_step_key`: an argument fault, so a ValueError too."""


class StepDivergedError(StepError):
    """The task asked for different steps than the attempt that committed them: its code or inputs changed."""


class StepLimitExceededError(StepError):
    """The job has committed as many steps as it may."""


class StepSupersededError(StepError):
    """Another attempt now holds the job's execution claim; this attempt must stop."""


class StepUnavailableError(StepError):
    """The step store could not be reached or answered with a transient fault; retrying may succeed."""

    def __init__(self, message: str, *, should_retry: bool = True) -> None:
        super().__init__(message, should_retry=should_retry)


class StepSleepSignal(BaseException):
    """Ends the attempt because the job sleeps until `wake_at` (milliseconds since the Unix epoch).

    It derives from BaseException so that a task's `except Exception:` cannot swallow it: by the time it is
    raised the sleep is committed and the job's claim released, and the attempt must not go on.
    """

    def __init__(self, wake_at: int) -> None:
        super().__init__(wake_at)
        self.wake_at = wake_at
