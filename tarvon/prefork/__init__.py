"""The prefork child program: `python -m tarvon.prefork APP_PATH`.

A worker run with `pool="prefork"` starts one such child per worker slot and speaks the executor protocol with it
over the child's standard input (frames from the parent) and standard output (frames to the parent). Every frame
is one compact JSON header line tagged by "type", then exactly the number of raw bytes the header announces.

The child imports the application first (`APP_PATH` is a module name, `module:attribute`, or the path of a .py
file, whose folder then comes first on the child's import path, as for `python FILE`); the `tarvon.Queue` the
application builds supplies the tasks and the payload and result encoding. The child finds modules where the worker
finds them: the worker's `sys.path` entries come before the child's own, then the working directory. Only then
does it say `hello`, so an application that cannot be imported never looks ready. It then runs one job at a time on
its main thread while a reader thread takes the parent's frames: a `cancel` for the running job raises
`TaskCancelledError` inside the task at its next Python instruction (a long call into C, such as one long
`time.sleep`, finishes first), a `shutdown` lets the running job finish and ends the child.

The child ends with its parent: on Linux the kernel kills it when the worker that started it dies (whatever the task
is doing), and the end of its standard input without a `shutdown` (the parent is gone) ends it at once. A process a
task forks never speaks for the child: it sends no frame, and it exits once the task returns in it.

Durable steps commit straight to the store, fenced on the claim owner the parent passed in `TARVON_CLAIM_OWNER`.
A child of an attached executor has no claim and no store: when the parent's `hello_ack` grants "steps" it relays
each step commit to the parent as a `step_commit` frame and waits for the `step_ack` (`AttachedSteps`); without a
claim owner and without that grant durable steps are refused rather than run without memoization.
Whatever the task prints goes to standard error, and it reads an empty standard input: the child's standard input
and output carry only frames.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import ctypes
import importlib
import importlib.util
import json
import os
import queue as _queue
import signal
import sys
import threading
import time
from typing import Any, BinaryIO, Optional, Sequence

PROTOCOL_VERSION = 1
# The longest header line the parent reads, its newline included; a longer one ends the link.
_MAX_HEADER_LINE = 65536
_CUT_MARK = " [truncated]"
# The most bytes the parent reads after one header; it ends the link on a frame announcing more. No store keeps a
# longer result (their bounds are at most this).
_MAX_FRAME_BODY = 67_108_864
_SDK = "python"
_VERSION = "2.1.0"
# The exit status of a child whose parent went away.
_PARENT_GONE = 3
# prctl(2): the signal the kernel sends a process when the thread that started it ends.
_PR_SET_PDEATHSIG = 1


def _load_app(app_path: str) -> Any:
    """Import the application and return its queue object (the one `tarvon.context` refers to)."""
    from tarvon import context
    from tarvon.task import _shown

    target, _, attr = app_path.partition(":")
    if target.endswith(".py") or os.sep in target:
        # As `python FILE` runs it: the modules beside the file are found first, wherever the worker started.
        folder = os.path.dirname(os.path.abspath(target))
        if folder not in sys.path:
            sys.path.insert(0, folder)
        spec = importlib.util.spec_from_file_location("_tarvon_prefork_app", target)
        if spec is None or spec.loader is None:
            raise ImportError(f"cannot load application file {_shown(target)}")
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
    else:
        if os.getcwd() not in sys.path and "" not in sys.path:
            sys.path.insert(0, os.getcwd())
        module = importlib.import_module(target)
    queue = getattr(module, attr) if attr else context._queue_ref
    if queue is None:
        raise RuntimeError(f"application {_shown(app_path)} builds no tarvon.Queue")
    context._set_queue_ref(queue)
    return queue


class _Link:
    """The child's two streams: frames are written whole under one lock."""

    def __init__(self, reader: BinaryIO, writer: BinaryIO) -> None:
        self.reader = reader
        self.writer = writer
        self.lock = threading.Lock()
        self.pid = os.getpid()

    def forked_copy(self) -> bool:
        """True in a process a task forked: it shares the streams but is not the child the parent talks to."""
        return os.getpid() != self.pid

    def send(self, header: dict, body: bytes = b"") -> None:
        if self.forked_copy():
            return
        line = _header_line(header)
        frame = memoryview(line + body)
        with self.lock:
            # The writer is unbuffered: one write can take only part of a frame larger than the pipe (a signal
            # handled while it waits for room ends it early), so write until the whole frame is out.
            while frame:
                frame = frame[self.writer.write(frame):]
            self.writer.flush()

    def receive(self) -> Optional[tuple[dict, bytes]]:
        line = self.reader.readline()
        if not line:
            return None
        header = json.loads(line)
        length = header.get("payload_len") or 0
        body = self.reader.read(length) if length else b""
        if len(body) != length:
            return None
        return header, body


def _header_line(header: dict) -> bytes:
    return json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


def _fit_error(header: dict) -> dict:
    """Cuts a failure's error text so that its header line is one the parent reads.

    Every character cut takes at least one byte off the line, and the mark is plain ASCII, so one cut is enough.
    """
    excess = len(_header_line(header)) - _MAX_HEADER_LINE
    if excess > 0:
        text = header["error"]
        header["error"] = text[: max(0, len(text) - excess - len(_CUT_MARK))] + _CUT_MARK
    return header


class _StepAck:
    """A step_ack as AttachedSteps reads it."""

    def __init__(self, header: dict) -> None:
        self.ok = header.get("ok")
        self.already = header.get("already")
        self.wake_at = header.get("wake_at")
        self.error = header.get("error")
        self.failure = header.get("failure")


class _StepRelay:
    """Carries one job's step commits to the parent and hands back the step_ack the reader thread delivers."""

    # The parent always answers (it bounds its own wait); this only guards against a parent that went away.
    WAIT = 300.0

    def __init__(self, link: "_Link", waiters: "_AckWaiters", lease: Optional[str]) -> None:
        self.link = link
        self.waiters = waiters
        self.lease = lease

    def commit(self, job_id: str, seq: int, step_key: str, kind: str, wake_at: Optional[int], payload: bytes) -> Any:
        header = {"type": "step_commit", "job_id": job_id, "seq": seq, "step_key": step_key, "kind": kind}
        if wake_at is not None:
            header["wake_at"] = wake_at
        header["payload_len"] = len(payload)
        if self.lease is not None:
            header["lease"] = self.lease
        answer: "_queue.Queue[dict]" = self.waiters.register(job_id, seq)
        try:
            self.link.send(header, payload)
            try:
                return _StepAck(answer.get(timeout=self.WAIT))
            except _queue.Empty:
                return _StepAck({"ok": False, "error": f"the parent did not acknowledge step '{step_key}' of job "
                                 f"{job_id}", "failure": "retryable"})
        finally:
            self.waiters.forget(job_id, seq)


class _AckWaiters:
    """Step commits waiting for their step_ack, by (job id, seq)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.waiting: dict = {}

    def register(self, job_id: str, seq: int) -> "_queue.Queue[dict]":
        answer: "_queue.Queue[dict]" = _queue.Queue(maxsize=1)
        with self.lock:
            self.waiting[(job_id, seq)] = answer
        return answer

    def forget(self, job_id: str, seq: int) -> None:
        with self.lock:
            self.waiting.pop((job_id, seq), None)

    def deliver(self, header: dict) -> None:
        with self.lock:
            answer = self.waiting.pop((header.get("job_id"), header.get("seq")), None)
        if answer is not None:
            answer.put(header)


class _Running:
    """The job the main thread runs, so that a cancel can reach it."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.job_id: Optional[str] = None
        self.thread_id = threading.main_thread().ident
        self.cancelled: Optional[str] = None  # the job a cancel was raised in

    def cancel(self, job_id: str) -> None:
        from tarvon.exceptions import TaskCancelledError

        with self.lock:
            if self.job_id != job_id:
                return
            self.cancelled = job_id
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(self.thread_id),
                                                       ctypes.py_object(TaskCancelledError))


def _read_frames(link: _Link, jobs: "_queue.Queue[Optional[tuple[dict, bytes]]]", running: _Running,
                 acks: Optional[_AckWaiters] = None) -> None:
    """Reader thread: jobs go to the main thread; cancels are acted on here; shutdown or EOF ends the feed.

    After a shutdown the reader goes on reading until EOF: the job still running may be waiting for the step_ack
    of a step it relayed, and cancels still apply to it. An EOF that comes without a shutdown means the parent is
    gone: nobody would hear of the running job's outcome, and the job is handed back to run elsewhere, so the child
    ends at once rather than run it beside its next attempt.
    """
    asked_to_stop = False
    try:
        while True:
            frame = link.receive()
            if frame is None:
                if not asked_to_stop:
                    os._exit(_PARENT_GONE)
                break
            kind = frame[0].get("type")
            if kind == "cancel":
                running.cancel(frame[0].get("job_id", ""))
            elif kind == "shutdown":
                asked_to_stop = True
                jobs.put(None)
            elif kind in ("job", "job_steps"):
                jobs.put(frame)
            elif kind == "step_ack" and acks is not None:
                acks.deliver(frame[0])
    finally:
        jobs.put(None)


def _should_retry(queue: Any, task_name: str, exc: BaseException) -> bool:
    flag = getattr(exc, "tarvon_should_retry", None)
    if isinstance(flag, bool):
        return flag
    filters = getattr(queue, "_task_retry_filters", {}).get(task_name) or {}
    if any(isinstance(exc, cls) for cls in filters.get("dont_retry_on", ())):
        return False
    only = filters.get("retry_on") or ()
    return not only or any(isinstance(exc, cls) for cls in only)


def _find_task(queue: Any, name: str) -> Any:
    tasks = queue.tasks
    if name in tasks:
        return tasks[name]
    if name.startswith("__main__."):
        suffix = name[len("__main__"):]
        for key, task in tasks.items():
            if key.endswith(suffix):
                return task
    from tarvon.task import _shown

    raise KeyError(f"task {_shown(name)} not registered")


def _lease_epoch(lease: Optional[str]) -> Optional[int]:
    """The claim epoch a lease names: the lease is the epoch's 8 big-endian bytes in URL-safe base64, unpadded."""
    if not isinstance(lease, str) or len(lease) != 11:
        return None
    try:
        raw = base64.urlsafe_b64decode(lease + "=")
    except (ValueError, binascii.Error):
        return None
    return int.from_bytes(raw, "big", signed=True) if len(raw) == 8 else None


def _call(queue: Any, steps: Any, job: dict, payload: bytes, epoch: Optional[int]) -> Any:
    from tarvon import context

    fn = _find_task(queue, job["task_name"])
    context._set_context(job["id"], job["task_name"], job["retry_count"], job["queue"], job.get("namespace"),
                         steps, job.get("metadata"), epoch)
    try:
        args, kwargs = queue._deserialize_payload(job["task_name"], payload)
        if getattr(fn, "_tarvon_is_async", False):
            return asyncio.run(fn(*args, **(kwargs or {})))
        return fn(*args, **(kwargs or {}))
    finally:
        context._clear_context()


def _result_bound() -> int:
    """The bound of a result: the store's, which the worker hands over in TARVON_RESULT_BOUND, never above the
    frame's. A longer result fails its attempt here, in the worker's words, and never crosses the pipe."""
    try:
        bound = int(os.environ.get("TARVON_RESULT_BOUND", ""))
    except ValueError:
        return _MAX_FRAME_BODY
    return bound if 0 < bound <= _MAX_FRAME_BODY else _MAX_FRAME_BODY


def _mib_text(bound: int) -> str:
    """The bound in MiB as the worker writes it: whole when it is a whole number of them, else to six places."""
    mib = 1024 * 1024
    return str(bound // mib) if bound % mib == 0 else f"{bound / mib:.6f}"


def _result_over_bound(job: dict, base: dict, lease: dict, size: int, wall: int, bound: int) -> dict:
    """The failure of an attempt whose result the store does not keep: the worker's own text for a result over the
    bound."""
    error = (f"task '{job['task_name']}': result is {size} bytes, more than a job may keep: at most {bound} bytes "
             f"({_mib_text(bound)} MiB); keep large data outside the job and return a reference to it")
    return _fit_error({"type": "failure", **base, "error": error, "retry_count": job["retry_count"],
                       "max_retries": job["max_retries"], "task_name": job["task_name"], "wall_time_ns": wall,
                       "should_retry": True, "timed_out": False, **lease})


def _run_job(link: _Link, queue: Any, steps: Any, running: _Running, job: dict, payload: bytes,
             epoch: Optional[int] = None) -> None:
    from tarvon.exceptions import TaskCancelledError
    from tarvon.steps.errors import StepError, StepSleepSignal
    from tarvon.task_errors import failure_text

    base = {"job_id": job["id"]}
    lease = {"lease": job["lease"]} if job.get("lease") else {}
    start = time.monotonic_ns()
    with running.lock:
        running.job_id = job["id"]
        running.cancelled = None
    header: dict
    body = b""
    try:
        try:
            value = _call(queue, steps, job, payload, epoch)
        finally:
            with running.lock:
                running.job_id = None
        wall = time.monotonic_ns() - start
        if value is not None:
            body = queue._serialize_result(job["task_name"], value)
        bound = _result_bound()
        if len(body) > bound:
            header = _result_over_bound(job, base, lease, len(body), wall, bound)
            body = b""
        else:
            header = {"type": "success", **base, "result_len": len(body) if value is not None else None,
                      "task_name": job["task_name"], "wall_time_ns": wall, **lease}
    except StepSleepSignal as exc:
        header = {"type": "slept", **base, "task_name": job["task_name"], "wake_at": int(exc.wake_at),
                  "wall_time_ns": time.monotonic_ns() - start, **lease}
    except BaseException as exc:  # noqa: BLE001 - every failure of the task is its outcome
        # A cancel raised while the task waited for a relayed step's ack surfaces as that step's error (whatever
        # the relay raises does): the attempt was still cancelled, not failed.
        if isinstance(exc, TaskCancelledError) or (running.cancelled == job["id"] and isinstance(exc, StepError)):
            header = {"type": "cancelled", **base, "task_name": job["task_name"],
                      "wall_time_ns": time.monotonic_ns() - start, **lease}
        else:
            header = _fit_error({"type": "failure", **base, "error": failure_text(exc),
                                 "retry_count": job["retry_count"], "max_retries": job["max_retries"],
                                 "task_name": job["task_name"], "wall_time_ns": time.monotonic_ns() - start,
                                 "should_retry": _should_retry(queue, job["task_name"], exc), "timed_out": False,
                                 **lease})
    if link.forked_copy():
        # The task forked and this copy came back from it (returned, or raised SystemExit): the child the parent
        # talks to reports the job; this one must not go on to read the parent's frames.
        os._exit(0 if header["type"] == "success" else 1)
    link.send(header, body)


def _attached_steps(link: _Link, acks: _AckWaiters, header: dict, snapshot: bytes, supported: bool) -> Any:
    from tarvon._tarvon import AttachedSteps

    relay = _StepRelay(link, acks, header.get("lease"))
    return AttachedSteps(relay, json.dumps(header, separators=(",", ":")), snapshot, supported)


def _serve(link: _Link, queue: Any, steps: Any, relay_steps: bool = False) -> None:
    running = _Running()
    acks = _AckWaiters()
    jobs: "_queue.Queue[Optional[tuple[dict, bytes]]]" = _queue.Queue()
    threading.Thread(target=_read_frames, args=(link, jobs, running, acks), name="tarvon-prefork-child-reader",
                     daemon=True).start()
    snapshots: dict = {}
    while True:
        frame = jobs.get()
        if frame is None:
            return
        header, body = frame
        if header.get("type") == "job_steps":
            snapshots[header.get("job_id")] = body
        elif header.get("type") == "job":
            snapshot = snapshots.pop(header.get("id"), b"")
            job_steps = steps
            # This child commits its steps itself, fenced on the claim the job was dispatched under: the lease
            # names that claim's epoch.
            epoch = _lease_epoch(header.get("lease"))
            if relay_steps or steps is None:
                # No claim to fence on here: steps go through the parent, or are refused when it offers none.
                job_steps = _attached_steps(link, acks, header, snapshot, relay_steps)
                epoch = None
            _run_job(link, queue, job_steps, running, header, body, epoch)


def _hold_stop_signals() -> None:
    """Keeps SIGINT and SIGTERM from ending the child or its job: the parent says when it stops.

    A Ctrl-C at the worker's terminal, or a service manager's stop, reaches every process of the worker's group, and
    the worker answers either with a drain in which running jobs finish, then ends its children (killing one that
    does not exit). The signals are caught, not ignored: an ignored signal would stay ignored in every command a task
    starts, and those stop on them as they would anywhere else; a process a task forks gets the usual handling back.
    """

    def held(signum: int, frame: Any) -> None:
        pass

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, held)
        # A system call the signal arrives in carries on rather than failing in the task's library.
        signal.siginterrupt(signum, False)
    os.register_at_fork(after_in_child=_usual_stop_signals)


def _usual_stop_signals() -> None:
    try:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    except ValueError:  # forked from a thread that does not become the main one
        pass


def _end_with_parent() -> None:
    """Has the kernel kill this child when the worker that started it dies (Linux).

    A signal, not a check of the child's own: the task may hold the main thread in Python or in C for as long as it
    likes. Set before the handshake, so a parent that died before it never acknowledges the hello and the child ends
    on that.
    """
    if not sys.platform.startswith("linux"):
        return
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the child; returns its exit status."""
    _end_with_parent()
    _hold_stop_signals()
    args = list(sys.argv[1:] if argv is None else argv)
    # Frames own the real standard output; prints of the application and its tasks go to standard error.
    frames_out = os.fdopen(os.dup(1), "wb", buffering=0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    frames_in = os.fdopen(os.dup(0), "rb")
    # Likewise the frames from the parent own the real standard input: the application and its tasks (and the
    # commands they start) read an empty one, so none of them waits on the parent's frames or takes one.
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    queue = _load_app(args[0] if args else "")
    link = _Link(frames_in, frames_out)
    steps = queue.engine.inherited_worker_steps() if hasattr(queue.engine, "inherited_worker_steps") else None
    link.send({"type": "hello", "executor_id": f"prefork-{os.getpid()}", "sdk": _SDK, "version": _VERSION,
               "tasks": sorted(queue.tasks), "slots": 1, "protocol_version": PROTOCOL_VERSION,
               "capabilities": ["lease", "steps"], "token": None})
    ack = link.receive()
    if ack is None or ack[0].get("type") != "hello_ack":
        print("tarvon.prefork: the parent did not acknowledge the handshake", file=sys.stderr)
        return 2
    _serve(link, queue, steps, "steps" in (ack[0].get("capabilities") or []))
    return 0
