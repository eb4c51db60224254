"""A registered task: the user's function plus the enqueue calls that run it on a worker."""

from __future__ import annotations

import functools
import inspect
from typing import TYPE_CHECKING, Any, Callable, Generic, Mapping, Optional, ParamSpec, Sequence, TypeVar

if TYPE_CHECKING:
    from tarvon._tarvon import PyJob
    from tarvon.queue import Queue

P = ParamSpec("P")
R = TypeVar("R")


class Task(Generic[P, R]):
    """A function registered on a queue under `name`.

    Calling the task runs the function here and now; `delay` and `apply_async` enqueue a job that a worker runs.
    `_tarvon_is_async` (a bool) tells the worker to run the function on its asyncio executor.
    """

    def __init__(
        self,
        owner: "Queue",
        fn: Callable[P, R],
        name: str,
        enqueue_options: Mapping[str, Any],
        middleware: Sequence[Any] = (),
    ) -> None:
        functools.update_wrapper(self, fn)
        self.fn = fn
        self.name = name
        self.enqueue_options = dict(enqueue_options)
        """Defaults for every enqueue of this task (queue, priority, max_retries, timeout)."""
        self.middleware = list(middleware)
        self._tarvon_is_async = inspect.iscoroutinefunction(fn)
        self._owner = owner

    def _check_arguments(self, args: Sequence[Any], kwargs: Optional[Mapping[str, Any]]) -> None:
        """Raise TypeError now when the function cannot be called with these arguments (a job would only fail)."""
        try:
            signature = inspect.signature(self.fn)
        except (TypeError, ValueError):  # no signature to check against (some builtins)
            return
        try:
            signature.bind(*args, **(kwargs or {}))
        except TypeError as exc:
            raise TypeError(f"task {self.name!r} takes {signature}: {exc}") from None

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R:
        """Run the function in this process (this is also how a worker runs the job)."""
        return self.fn(*args, **kwargs)

    def delay(self, *args: P.args, **kwargs: P.kwargs) -> "PyJob":
        """Enqueue a job that calls the task with these arguments; returns the job (`PyJob`)."""
        return self._owner.enqueue(self, args, kwargs, **self.enqueue_options)

    def apply_async(
        self, args: Sequence[Any] = (), kwargs: Optional[Mapping[str, Any]] = None, **options: Any
    ) -> "PyJob":
        """Enqueue with explicit enqueue options (delay_seconds, unique_key, depends_on, ...) over the task's."""
        merged = {**self.enqueue_options, **options}
        return self._owner.enqueue(self, args, kwargs, **merged)

    def __repr__(self) -> str:
        return f"<tarvon task {self.name}>"
