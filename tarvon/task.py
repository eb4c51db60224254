"""A registered task: the user's function plus the enqueue calls that run it on a worker."""

from __future__ import annotations

import functools
import inspect
import keyword
from typing import TYPE_CHECKING, Any, Callable, Generic, Mapping, Optional, ParamSpec, Sequence, TypeVar

if TYPE_CHECKING:
    from tarvon._tarvon import PyJob
    from tarvon.queue import Queue

P = ParamSpec("P")
R = TypeVar("R")

# The bound of every name (task, queue, ...), the engine's as well: a name is a key, not a place for data.
MAX_NAME_BYTES = 1024
_INT32 = (-(2**31), 2**31 - 1)
_INT64 = (-(2**63), 2**63 - 1)


def _shown(value: str) -> str:
    """The value as messages show it, as the engine's texts do: quoted, cut after 64 bytes (at a character's
    boundary) with its length in bytes."""
    data = value.encode("utf-8", "surrogatepass")
    if len(data) <= 64:
        return repr(value)
    end = 64
    while end > 0 and data[end] & 0xC0 == 0x80:
        end -= 1
    return f"{data[:end].decode('utf-8', 'surrogatepass')!r}... ({len(data)} bytes)"


def _check_name(value: Any, arg: str) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{arg} must be a str, got {type(value).__name__}")
    if not value:
        raise ValueError(f"{arg} must not be empty")
    try:
        size = len(value.encode("utf-8"))
    except UnicodeEncodeError as e:
        raise ValueError(f"{arg} holds a lone surrogate at position {e.start}: {_shown(value)}") from None
    if size > MAX_NAME_BYTES:
        raise ValueError(f"{arg} is too long: {_shown(value)}, at most {MAX_NAME_BYTES} bytes")
    if "\x00" in value:
        raise ValueError(f"{arg} must not contain a NUL character: {_shown(value)}")


def _check_int(value: Any, arg: str, bounds: "tuple[int, int]", least: Optional[int] = None) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{arg} must be an int, got {type(value).__name__}")
    low, high = bounds
    if least is not None and value < least:
        raise ValueError(f"{arg} must be at least {least}, got {value}")
    if not low <= value <= high:
        raise ValueError(f"{arg} must be from {low} to {high}, got {value}")


def _check_exception_classes(value: Any, arg: str) -> None:
    if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple, set, frozenset)):
        raise TypeError(f"{arg} must be a list or tuple of exception classes, got {type(value).__name__}")
    for i, cls in enumerate(value):
        if not (isinstance(cls, type) and issubclass(cls, BaseException)):
            raise TypeError(f"{arg}[{i}] must be an exception class, got {cls!r}")


def check_task_options(
    fn: Any,
    name: Any,
    queue: Any,
    priority: Any,
    max_retries: Any,
    timeout: Any,
    retry_on: Any,
    dont_retry_on: Any,
) -> None:
    """Refuses the options of `@queue.task(...)` that no job could use, naming the option, before anything is
    registered: the enqueue that would meet them is often far from the decorator. `fn` is None when the
    decorator is called with options only. A negative timeout stays accepted, as enqueue takes it."""
    if fn is not None and not callable(fn):
        raise TypeError(f"the task must be a function (or any callable), got {type(fn).__name__}")
    if name is not None:
        _check_name(name, "name")
    if queue is not None:
        _check_name(queue, "queue")
    if priority is not None:
        _check_int(priority, "priority", _INT32)
    if max_retries is not None:
        _check_int(max_retries, "max_retries", _INT32, least=0)
    if timeout is not None:
        _check_int(timeout, "timeout", _INT64)
    if retry_on is not None:
        _check_exception_classes(retry_on, "retry_on")
    if dont_retry_on is not None:
        _check_exception_classes(dont_retry_on, "dont_retry_on")


def check_call_values(args: Any, kwargs: Any) -> None:
    """Refuses arguments of a job call that are not a tuple or list and a dict (or None)."""
    # A str is a sequence too: "ab" would run as task("a", "b").
    if not isinstance(args, (tuple, list)):
        raise TypeError(f"args must be a tuple or list, got {type(args).__name__}")
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"kwargs must be a dict or None, got {type(kwargs).__name__}")


def _call_checks(fn: Any) -> "tuple[Optional[inspect.Signature], Optional[Callable[..., None]]]":
    """The signature of `fn` (None where it has none, as some builtins) and a function with the same parameters
    and an empty body, whose call the interpreter binds as the signature would, in a fraction of the time; None
    where the two could differ. Only its acceptance counts: a call it refuses is bound again by the signature,
    whose text the refusal quotes."""
    try:
        signature = inspect.signature(fn)
    except (TypeError, ValueError):
        return None, None
    kind = inspect.Parameter
    params = list(signature.parameters.values())
    kinds = {p.kind for p in params}
    # The interpreter takes f(a=0, /, **kw) called as f(a=1) (the keyword goes to kw); the signature refuses it.
    if kind.POSITIONAL_ONLY in kinds and kind.VAR_KEYWORD in kinds:
        return signature, None
    if not all(p.name.isidentifier() and not keyword.iskeyword(p.name) for p in params):
        return signature, None
    parts = []
    for i, p in enumerate(params):
        if p.kind is kind.KEYWORD_ONLY and kind.VAR_POSITIONAL not in kinds and "*" not in parts:
            parts.append("*")
        if p.kind is kind.VAR_POSITIONAL:
            parts.append("*" + p.name)
        elif p.kind is kind.VAR_KEYWORD:
            parts.append("**" + p.name)
        else:
            parts.append(p.name if p.default is p.empty else p.name + "=None")
        if p.kind is kind.POSITIONAL_ONLY and (i + 1 == len(params) or params[i + 1].kind is not kind.POSITIONAL_ONLY):
            parts.append("/")
    space: dict[str, Any] = {}
    exec(f"def accepts({', '.join(parts)}):\n    pass", space)  # names checked above: identifiers only
    return signature, space["accepts"]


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
        # (the function they were made for, its signature, a function that takes what it takes): made at the first
        # call, not at each one, where building the signature would cost more than the rest of the call.
        self._call_checks: Optional[tuple[Any, Any, Any]] = None

    def _check_arguments(self, args: Sequence[Any], kwargs: Optional[Mapping[str, Any]]) -> None:
        """Raise TypeError now when the function cannot be called with these arguments (a job would only fail)."""
        checks = self._call_checks
        if checks is None or checks[0] is not self.fn:
            checks = self._call_checks = (self.fn, *_call_checks(self.fn))
        _, signature, accepts = checks
        if accepts is not None:
            try:
                # A call without keywords (every `task.delay(x)`) makes no keyword dict to unpack.
                if kwargs:
                    accepts(*args, **kwargs)
                else:
                    accepts(*args)
                return
            except TypeError:
                pass  # the refusal's text is the signature's, below
        if signature is None:
            return
        try:
            signature.bind(*args, **(kwargs or {}))
        except TypeError as exc:
            raise TypeError(f"task {_shown(self.name)} takes {signature}: {exc}") from None

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R:
        """Run the function in this process (this is also how a worker runs the job)."""
        return self.fn(*args, **kwargs)

    def delay(self, *args: P.args, **kwargs: P.kwargs) -> "PyJob":
        """Enqueue a job that calls the task with these arguments, with the task's registered settings; returns the
        job (`PyJob`)."""
        return self._owner.enqueue(self, args, kwargs)

    def apply_async(
        self, args: Sequence[Any] = (), kwargs: Optional[Mapping[str, Any]] = None, **options: Any
    ) -> "PyJob":
        """Enqueue with explicit enqueue options (delay_seconds, unique_key, depends_on, ...) over the task's."""
        return self._owner.enqueue(self, args, kwargs, **options)

    def __repr__(self) -> str:
        return f"<tarvon task {self.name}>"
