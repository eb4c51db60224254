"""Exceptions that task code raises to tell the worker how an attempt ended."""

from __future__ import annotations


class TaskCancelledError(Exception):
    """Raised by a task to end its attempt as cancelled: the job is neither retried nor dead-lettered."""
