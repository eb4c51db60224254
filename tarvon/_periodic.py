"""Periodic schedules of `tarvon.Queue`: the payload a schedule's jobs carry, and the schedules a queue declares
with `@queue.periodic`, which every worker of the queue registers when it starts.

A cron expression has 6 or 7 fields, seconds first: second, minute, hour, day of month, month, day of week and an
optional year ("0 */5 * * * *" is every five minutes, on the minute); shorthands such as "@hourly" work too. The
5-field form without seconds is refused.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, Optional, Sequence, Union

_log = logging.getLogger("tarvon")

# What `args` of a schedule may be: nothing, an (args, kwargs) pair, an empty sequence, or the pickled payload.
PeriodicArgs = Union[None, bytes, bytearray, memoryview, Sequence[Any]]


@dataclass(frozen=True)
class PeriodicSchedule:
    """One schedule declared with `@queue.periodic`: registered by every worker of the queue at its start."""

    name: str
    task_name: str
    cron_expr: str
    args: tuple
    kwargs: dict
    queue: str
    timezone: Optional[str]


def split_periodic_args(args: PeriodicArgs) -> Optional[tuple[tuple, dict]]:
    """The (args, kwargs) of a schedule's `args`, or None when `args` is already the pickled payload (bytes).

    None and an empty sequence mean no arguments; a pair is (positional arguments, keyword arguments).
    """
    if isinstance(args, (bytes, bytearray, memoryview)):
        return None
    if args is None:
        return (), {}
    if isinstance(args, (tuple, list)):
        if len(args) == 0:
            return (), {}
        if len(args) == 2 and isinstance(args[0], (tuple, list)) and isinstance(args[1], Mapping):
            return tuple(args[0]), dict(args[1])
    raise TypeError(
        "args must be None (no arguments), an (args, kwargs) pair such as ((1, 2), {'to': 'ops'}), or the pickled "
        f"payload as bytes; got {type(args).__name__}"
    )


def warn_unknown_periodic_tasks(schedules: Iterable[Mapping[str, Any]], tasks: Mapping[str, Any],
                                queues: Sequence[str]) -> None:
    """Log a warning for each schedule on a queue this worker serves whose task it does not register.

    Such a schedule fires all the same, and each of its jobs fails here as an unknown task.
    """
    for entry in schedules:
        if entry["queue"] in queues and entry["task_name"] not in tasks:
            _log.warning(
                "periodic schedule %r fires task %r on queue %r, which this worker does not register: its jobs "
                "will fail as an unknown task", entry["name"], entry["task_name"], entry["queue"])


def warn_unenforced_timeouts(tasks: Mapping[str, Any], pool: Optional[str]) -> None:
    """Log a warning for each task with its own timeout when the worker runs tasks in-process.

    An in-process worker cannot stop a running call: at the timeout the job is failed (and retried) while the
    call goes on. A prefork worker kills the child that runs it.
    """
    if pool == "prefork":
        return
    for name, task in tasks.items():
        timeout = getattr(task, "enqueue_options", {}).get("timeout")
        if timeout is not None:
            _log.warning(
                "task %r has timeout=%s, which an in-process worker does not enforce: the call is never stopped "
                "(at the timeout its job is failed and retried while it runs on); run the worker with "
                "pool=\"prefork\" to have it killed", name, timeout)
