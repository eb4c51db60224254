"""The workflow tracker of `tarvon.Queue.run_worker`: it reports the outcome of each workflow node job this worker
settles, and repairs the nodes whose report never came.

While a worker runs, the engine reads each job's workflow node once, when it dispatches the job, and hands the
final outcome (completed, dead, cancelled) of every workflow step it has written to `WorkflowTracker.report`,
which only queues it; the tracker's thread then settles the node it names without reading the job, together with
the reports queued behind it (one store step for them all, each costing what its node touches). A plain job never
reaches the tracker. The engine alone (`VeZadad.run_worker`) reports nothing.

Outcomes can still go unreported: a step job cancelled by an operator, expired or purged, or settled by a worker that
died before its report. So one process at a time per namespace (the holder of the lock "tarvon:workflow-reconcile",
followed by ":" and the namespace when the queue has one) runs a bounded pass every `RECONCILE_INTERVAL` seconds, and
every worker makes one as it starts when no other process holds the lock (`reconcile_at_start`): a node left open by
a worker that died settles then, not an interval later, also where workers are restarted more often than that. A pass
is one plan of kinds of work in the order the promises need, each with an equal share of `RECONCILE_LIMIT` (the nodes
and runs it may look at) that no other kind takes: the cancelled runs' open nodes first (a cut cancellation is
finished by the next pass whatever the other runs hold); then the stranded walk, the running runs' open nodes whose
step job has ended or is gone, which the store finds in pages without a call per node (`_stranded_workflow_nodes`),
going on where the previous pass of any worker stopped (the place is kept in the store); then, at a timed pass only,
the running runs node by node (each pass goes on where the previous one stopped, so every running run is reached in
turn); last the failed runs' open nodes. The pass does not judge a node itself: it asks the engine
(`VeZadad._reconcile_workflow_node`), whose one verdict from the node's job is the one a run's cancellation and the
store's ending of a step of an ended run use too. Under a running run a node whose job has ended is reported as the
worker would have (the report of a step that a run's cancellation ended before it started finishes that cancellation,
should it have been cut short); a node whose job never started because its dependency ended is skipped; a node whose
job is gone (not found once `MISSING_JOB_GRACE` seconds have passed since its id was made) fails; a running run whose
nodes have all ended ends (a report settles its node and, after the run's last open node, ends the run in one store
step, and so does a failure's report in the step of its cascade that closes the run's last open node; only a report
on a run an earlier version wrote without counts ends it in a later step, which a kill may cut off). The ended
runs' parts go over the runs that ended
(cancelled or failed) within `ENDED_RUN_WINDOW` seconds of their creation and still have open nodes: a run's
cancellation leaves the node of a step that runs, or that ended without its report, to that report, which never comes
when the step's worker died. Each such node settles from its job (completed; failed with the job's error when it
ended after a worker claimed it, or "job {id} not found" when it is gone; skipped when it ended before any claim),
and the run keeps the state it ended with; a step job still pending under a cancelled run (its cancellation was cut
part way) is ended by the run's cancellation, called again at the first such job the pass meets, before it looks at
more of that run's nodes: one call ends every pending step of the run, so a cut cancellation of a run of any size is
finished by one pass. When the worker's reaper finds a worker dead, it tells the tracker (`holder_gone`): a pass lock
that worker held is let go of and this worker's pass made at once, not once the dead holder's ttl has passed. The
store's guarded transitions make a second report of the same outcome harmless.

No new attempt of a step starts once its run has ended, whatever the pass does: the store step that would retry a
failed step, dead-letter one with no retry left, give a dead worker's step back to the queue, or take back a step a
draining worker claimed and did not start, reads the step's run in that step and, when the run has ended, ends the
job cancelled ("workflow run cancelled", or the run's state) with its node failed instead. A step a
worker runs when its run is cancelled runs its attempt to its end; one it had claimed and not yet started is not
started where the worker checks its claim at the start (after 5 seconds of waiting; see the README).

A store step of the tracker that finds the store away (it cannot be reached or answers nothing) is told to the
worker's one store health through the engine (`VeZadad._note_store_failure`), with how long its failed call waited
(the outage counts from the first call that went unanswered, and the tracker's call may have waited longer than the
worker's own): the worker logs one WARNING for the whole outage and one INFO when the store answers again, whichever
of its parts met it, and the tracker's own line is DEBUG. Any other failure is the tracker's to log, as a WARNING.
"""

from __future__ import annotations

import logging
import queue as _queue
import signal
import threading
import time
from typing import Any, Optional

_log = logging.getLogger("tarvon")

RECONCILE_LOCK = "tarvon:workflow-reconcile"
RECONCILE_INTERVAL = 60.0
RECONCILE_LIMIT = 500
# Seconds the reconciliation lock is taken for by the pass a worker makes as it starts, when no process holds it: the
# lock is given up after that pass, so a worker killed soon after its start keeps no other worker's pass waiting
# longer than this.
START_PASS_TTL = 30.0
# Seconds after its id was made during which a node's job that is not found counts as not yet enqueued (the engine's
# verdict holds it so; the value is the engine's).
MISSING_JOB_GRACE = 60.0
# The most reports settled in one store step: those queued while the previous step ran.
REPORT_BATCH = 64
# The most nodes the stranded walk's store step walks at once, and the most runs one run listing of a pass reads
# (the store's page bound).
STRANDED_PAGE = 500
RUN_PAGE = 500
# Seconds after its creation during which an ended run is still looked at for nodes left open: the recommended
# retention window of archived jobs, past which the jobs that could settle them are purged.
ENDED_RUN_WINDOW = 7 * 86400.0

_OPEN = ("pending", "running", "waiting_approval")
# The node statuses with which a run may end (those `finalize_run_if_terminal` counts).
_ENDED = ("completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed")
_STOP = object()
# Queued with a worker id: the reaper found that worker dead, and the lock of the pass may be its.
_GONE = object()
# The run states that end a run while some of its nodes may still be open: a cancellation leaves a node whose job
# ran or was running for that job's report, which may never come; a submission that failed part way ends its run.
_ENDED_RUNS = ("cancelled", "failed")


def reconcile_lock_name(namespace: Optional[str]) -> str:
    """The lock of the reconciliation pass over a namespace's runs: RECONCILE_LOCK, followed by ":" and the
    namespace when there is one. Locks are not scoped by namespace, while a pass sees only its own namespace's
    runs: one lock for all would let one namespace's worker keep every other's runs from being repaired."""
    return RECONCILE_LOCK if namespace is None else f"{RECONCILE_LOCK}:{namespace}"


def workflows_available(engine: Any) -> bool:
    """Whether the queue's store keeps workflows (a store answering "not available" does not)."""
    if getattr(engine, "list_workflow_runs", None) is None:
        return False
    try:
        engine.list_workflow_runs(None, "running", 1, 0)
    except RuntimeError as exc:
        if "not available" in str(exc):
            return False
        _log.warning("workflow tracker: could not read workflow runs: %s", exc)
    return True


def start_thread_signals_held(thread: threading.Thread) -> None:
    """Starts `thread` with SIGINT and SIGTERM held back from this thread until it runs.

    A handler that raises (Ctrl-C's KeyboardInterrupt) inside `Thread.start()` can strike while its wait for the
    new thread releases an internal lock, and then escapes as RuntimeError "release unlocked lock" instead of the
    signal's own exception. Held back, the signal is handled just after the start, where it raises cleanly. The
    new thread inherits the mask, which changes nothing: Python runs signal handlers on the main thread only.
    """
    if threading.current_thread() is not threading.main_thread():
        thread.start()
        return
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _TimedCalls:
    """The engine, each of whose calls notes when it began (`began`, monotonic seconds): the call that fails is the
    last one made."""

    def __init__(self, engine: Any) -> None:
        self._engine = engine
        self.began: Optional[float] = None

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self._engine, name)
        if not callable(attr):
            return attr

        def call(*args: Any, **kwargs: Any) -> Any:
            self.began = time.monotonic()
            return attr(*args, **kwargs)

        return call


class WorkflowTracker:
    """Reports node outcomes for one running worker; `start()` once, `stop()` once. `namespace` is the one the
    engine was opened with: the engine sees only that namespace's runs, so each namespace has a pass of its own."""

    def __init__(self, engine: Any, owner_id: str, reconcile_interval: float = RECONCILE_INTERVAL,
                 reconcile_limit: int = RECONCILE_LIMIT, namespace: Optional[str] = None,
                 ended_window: float = ENDED_RUN_WINDOW) -> None:
        # The store calls go through the timing wrapper; the health notes go to the engine itself.
        self.engine = _TimedCalls(engine)
        self._health = engine
        self.owner_id = owner_id
        self.lock_name = reconcile_lock_name(namespace)
        self.reconcile_interval = reconcile_interval
        self.reconcile_limit = reconcile_limit
        self._reports: _queue.SimpleQueue = _queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        # Where the next reconciliation pass goes on: after the run of this page cursor, and within the run of
        # `_resume_node` after that node name (the nodes of a run are taken in name order).
        self._resume_after: Optional[str] = None
        self._resume_node: Optional[tuple[str, str]] = None
        # The same for the ended runs of each state in _ENDED_RUNS: after that run's page cursor.
        self.ended_window = ended_window
        self._ended_after: dict[str, Optional[str]] = {state: None for state in _ENDED_RUNS}
        # The setting that keeps where the stranded walk goes on (the store's cursor).
        self._stranded_key = f"{self.lock_name}:stranded-after"
        # Running runs a pass found with every node ended: run id -> when (monotonic seconds) it first did.
        self._ended_at: dict[str, float] = {}
        # A store step failed with the store away, and none has reached the store since.
        self._store_away = False
        # This tracker took the reconciliation lock at least once. The lock's owner is the worker id, which names
        # one live process: a run refused under an id another process holds must not give up that one's lock.
        self._took_lock = False

    # Called by the engine with the interpreter lock held, after the outcome is written: queue only.
    def report(self, job_id: str, succeeded: bool, error: Optional[str], run_id: str, node_name: str) -> None:
        self._reports.put((job_id, succeeded, error or None, run_id, node_name))

    def holder_gone(self, worker_id: str) -> None:
        """Told by the worker's reaper of each dead worker it removed: when that worker held the pass's lock, the
        lock is let go and this worker's pass comes at once, not once the dead holder's ttl (3 intervals) has
        passed. Queue only; the tracker's thread makes the store calls."""
        self._reports.put((_GONE, worker_id))

    def start(self) -> None:
        thread = threading.Thread(target=self._run, name="tarvon-workflow-tracker", daemon=True)
        start_thread_signals_held(thread)
        # Only a started thread is kept: a signal that interrupts the start leaves nothing to join.
        self._thread = thread

    def stop(self) -> None:
        """Reports what is queued, then ends the thread (and gives up the reconciliation lock, when it took it)."""
        thread, self._thread = self._thread, None
        if thread is None:
            return
        self._reports.put(_STOP)
        thread.join()
        if not self._took_lock:
            return
        try:
            self.engine.release_lock(self.lock_name, self.owner_id)
        except Exception as exc:
            # A store that is away at the stop is the worker's to tell (its outage, its stop error); the lock then
            # lapses at its ttl, and a worker with no workflows has nothing to warn of here.
            level = logging.DEBUG if getattr(exc, "_tarvon_store_away", False) else logging.WARNING
            _log.log(level, "workflow tracker: could not release %s: %s", self.lock_name, exc)

    def _run(self) -> None:
        # The tracker's store calls are the worker's own: a stop's deadline ends them.
        mark = getattr(self.engine, "_run_thread", None)
        if mark is not None:
            mark(True)
        try:
            self._serve()
        finally:
            if mark is not None:
                mark(False)

    def _serve(self) -> None:
        next_pass = time.monotonic() + self.reconcile_interval
        try:
            self.reconcile_at_start()
        except Exception as exc:
            _log.log(self._failed(exc), "workflow reconciliation pass failed: %s: %s", type(exc).__name__, exc)
        else:
            self._answered()
        while True:
            wait = max(0.0, next_pass - time.monotonic())
            try:
                item = self._reports.get(timeout=wait)
            except _queue.Empty:
                item = None
            if item is _STOP:
                return
            if isinstance(item, tuple) and item[0] is _GONE:
                if self._let_go_of_dead_holder(item[1]):
                    next_pass = time.monotonic()
                continue
            if item is not None:
                batch, stop = self._take_more([item])
                self._mark_all(batch)
                if stop:
                    return
                continue
            next_pass = time.monotonic() + self.reconcile_interval
            try:
                self.reconcile_once()
            except Exception as exc:
                _log.log(self._failed(exc), "workflow reconciliation pass failed: %s: %s", type(exc).__name__, exc)
            else:
                self._answered()

    def _failed(self, exc: Exception) -> int:
        """Tells the worker's store health of a store step that failed with `exc`; the level of the tracker's own
        line: DEBUG when the failure is the outage's, which the health tells once for the whole worker."""
        note = getattr(self._health, "_note_store_failure", None)
        began = self.engine.began
        waited = max(0.0, time.monotonic() - began) if began is not None else 0.0
        try:
            away = note is not None and note(self.owner_id, exc, waited)
        except Exception:
            away = False
        self._store_away = self._store_away or away
        return logging.DEBUG if away else logging.WARNING

    def _answered(self) -> None:
        """Tells the worker's store health that a store step reached the store again after one found it away."""
        if not self._store_away:
            return
        self._store_away = False
        note = getattr(self._health, "_note_store_answer", None)
        if note is not None:
            note(self.owner_id)

    def _take_more(self, batch: list) -> tuple[list, bool]:
        """`batch` with the reports queued behind it (at most `REPORT_BATCH` in all), and whether the stop came."""
        while len(batch) < REPORT_BATCH:
            try:
                item = self._reports.get_nowait()
            except _queue.Empty:
                return batch, False
            if item is _STOP:
                return batch, True
            if isinstance(item, tuple) and item[0] is _GONE:
                # Put back behind the reports: the main loop handles it.
                self._reports.put(item)
                return batch, False
            batch.append(item)
        return batch, False

    def _let_go_of_dead_holder(self, worker_id: str) -> bool:
        """Releases the pass's lock when the dead worker `worker_id` holds it (the release compares the owner, so a
        lock another process holds stays); whether it did."""
        if worker_id == self.owner_id:
            return False
        try:
            released = bool(self.engine.release_lock(self.lock_name, worker_id))
        except Exception as exc:
            _log.log(self._failed(exc), "workflow tracker: could not release %s of dead worker %s: %s",
                     self.lock_name, worker_id, exc)
            return False
        self._answered()
        return released

    def _mark_all(self, batch: list) -> None:
        """The reports that arrived together, settled in one store step; one by one when that step fails (each
        report then logs its own failure, and a node already settled takes no second outcome), unless the store is
        away: each would fail alike, and the reconciliation pass settles their nodes once the store answers."""
        report_many = getattr(self.engine, "_report_workflow_nodes", None)
        if len(batch) == 1 or report_many is None:
            for item in batch:
                self._mark(*item)
            return
        try:
            report_many([b[3] for b in batch], [b[4] for b in batch], [b[1] for b in batch], [b[2] for b in batch])
        except Exception as exc:
            level = self._failed(exc)
            if level == logging.DEBUG:
                _log.debug("workflow node reports for %d jobs failed together: %s: %s; the reconciliation pass "
                           "settles them", len(batch), type(exc).__name__, exc)
                return
            _log.log(level, "workflow node reports for %d jobs failed together: %s: %s; reporting them one by one",
                     len(batch), type(exc).__name__, exc)
            for item in batch:
                self._mark(*item)
        else:
            self._answered()

    def _mark(self, job_id: str, succeeded: bool, error: Optional[str], run_id: str, node_name: str) -> None:
        try:
            self.engine._report_workflow_node(run_id, node_name, succeeded, error)
        except Exception as exc:
            # The reconciliation pass settles the node later.
            _log.log(self._failed(exc), "workflow node report for job %s failed: %s: %s", job_id,
                     type(exc).__name__, exc)
        else:
            self._answered()

    def reconcile_once(self) -> int:
        """One pass when this process holds the lock; the number of nodes it settled."""
        ttl_ms = int(max(self.reconcile_interval * 3, 1.0) * 1000)
        held = (self.engine.extend_lock(self.lock_name, self.owner_id, ttl_ms)
                or self.engine.acquire_lock(self.lock_name, self.owner_id, ttl_ms))
        if not held:
            return 0
        self._took_lock = True
        return self._pass()

    def reconcile_at_start(self) -> int:
        """The pass a worker makes as it starts, so that a node left open by a worker that died (its step's job
        ended, its report never made) settles without waiting a whole interval, even where no worker lives long
        enough to reach its first timed pass. Made when the lock is free (taken for `START_PASS_TTL` seconds and
        given up after the pass, so that this worker holds no lock it would keep from the others if it died soon
        after), over every kind of work but the walk of the running runs' nodes one by one: a running run's steps
        report as they end, and a pass that reads every node of the run once more holds their reports back behind
        its reads (the timed pass makes it). Its running runs' part is the stranded walk, which reads no node that
        is still to report. Or, as a timed pass, when the lock is this worker id's still (a worker started again
        under its id, which then passes on as the one that repairs). The number of nodes it settled."""
        # A store that holds no run has nothing to settle: its workers' starts write nothing for it.
        if not self.engine.list_workflow_runs(None, None, 1, 0):
            return 0
        ttl_ms = int(max(self.reconcile_interval * 3, 1.0) * 1000)
        if self.engine.extend_lock(self.lock_name, self.owner_id, ttl_ms):
            self._took_lock = True
            return self._pass()
        if not self.engine.acquire_lock(self.lock_name, self.owner_id, int(START_PASS_TTL * 1000)):
            return 0
        try:
            return self._pass(walk_running=False)
        finally:
            try:
                self.engine.release_lock(self.lock_name, self.owner_id)
            except Exception as exc:
                # The lock lapses at its short ttl.
                _log.log(self._failed(exc), "workflow tracker: could not release %s after the start's pass: %s",
                         self.lock_name, exc)

    def _pass(self, walk_running: bool = True) -> int:
        """One pass, the lock held: its kinds of work in the order the promises need, each with an equal share of
        `reconcile_limit` (the nodes and runs it may look at), so that none keeps another from its progress
        whatever the runs hold. First the cancelled runs, whose pending steps must not run (a cut cancellation is
        finished whatever the other runs hold); then the stranded walk over the running runs' open nodes whose job
        has ended; then, unless `walk_running` is false, the running runs node by node; last the failed runs' open
        nodes. A share a kind leaves unused is not handed on: most passes find little to do, and what a pass
        looks at in vain (a live node walked, a run read) is what it costs the store. The number of nodes it
        settled."""
        parts = [lambda allowance: self._settle_ended_runs("cancelled", allowance), self._settle_stranded]
        if walk_running:
            parts.append(self._pass_running)
        parts.append(lambda allowance: self._settle_ended_runs("failed", allowance))
        share = max(1, self.reconcile_limit // len(parts))
        settled = 0
        for part in parts:
            settled += part(share)
        return settled

    def _settle_stranded(self, allowance: int) -> int:
        """The stranded walk's part of a pass: the running runs' open nodes whose step job has ended (complete,
        dead or cancelled) or is not found, found by the store in pages of nodes walked (a node whose job is live
        costs its page a lookup, not a call), each settled from its job as the worker's report would have. The
        walk goes on where the previous pass stopped, and its place is kept in the store (the setting named after
        the lock), so that a worker started anew goes on from there too: where workers restart more often than
        the interval, each start pass walks on. The number of nodes settled."""
        page = getattr(self.engine, "_stranded_workflow_nodes", None)
        if page is None:
            return 0
        # Read at each pass: the previous pass may have been another worker's.
        after = kept = self.engine.get_setting(self._stranded_key)
        walked = 0
        settled = 0
        while walked < allowance:
            size = min(allowance - walked, STRANDED_PAGE)
            nodes, after = page(after, size)
            walked += size
            for run_id, node_name, job_id in nodes:
                if self._settle(run_id, node_name, job_id):
                    settled += 1
            if after is None:
                # The walk's end: the next pass starts a round anew.
                break
        if after != kept:
            if after is None:
                self.engine.delete_setting(self._stranded_key)
            else:
                self.engine.set_setting(self._stranded_key, after)
        return settled

    def _pass_running(self, allowance: int) -> int:
        """The running runs' part of a pass, node by node (a running run whose nodes have all ended is ended here,
        and a node whose job is live is looked at too), at most `allowance` nodes: the number settled."""
        seen = 0
        settled = 0
        # A pass goes on where the previous one stopped, and starts again from the newest run once it has passed
        # the oldest: a pass that always began with the newest runs would never reach an older one while the
        # newer ones hold more open nodes than a pass may look at.
        runs, _next = self.engine.list_workflow_runs_after(None, "running", min(allowance, RUN_PAGE),
                                                            self._resume_after)
        if not runs and self._resume_after is not None:
            self._resume_after, self._resume_node = None, None
            runs, _next = self.engine.list_workflow_runs_after(None, "running", min(allowance, RUN_PAGE), None)
        for run in runs:
            _run, nodes = self.engine.get_workflow_run_detail(run.id)
            if all(n.status in _ENDED for n in nodes):
                self._end_run(run.id)
            else:
                self._ended_at.pop(run.id, None)
            open_nodes = sorted((n for n in nodes if n.status in _OPEN and n.job_id is not None),
                                key=lambda n: n.node_name)
            if self._resume_node is not None and self._resume_node[0] == run.id:
                open_nodes = [n for n in open_nodes if n.node_name > self._resume_node[1]]
            for node in open_nodes:
                if seen >= allowance:
                    return settled
                seen += 1
                if self._settle(run.id, node.node_name, node.job_id):
                    settled += 1
                self._resume_node = (run.id, node.node_name)
            self._resume_after = f"{run.created_at}:{run.id}"
            self._resume_node = None
        return settled

    def _settle_ended_runs(self, state: str, allowance: int) -> int:
        """Settles the open nodes of the runs in `state` made within `ended_window`, from where the previous pass
        stopped (newest first, then again from the newest once past the window's oldest), looking at no more than
        `allowance` runs and nodes (every run read counts, as every node looked at does). Under a cancelled run the
        nodes whose status is pending come first: a pending step job is the one that must not run, and the first
        met ends every pending step of the run. The run's own state is left as it is. The number settled."""
        seen = 0
        settled = 0
        cutoff_ms = (time.time() - self.ended_window) * 1000.0
        after = self._ended_after[state]
        runs, _next = self.engine.list_workflow_runs_after(None, state, min(allowance, RUN_PAGE), after)
        if not runs and after is not None:
            runs, _next = self.engine.list_workflow_runs_after(None, state, min(allowance, RUN_PAGE), None)
        # A short page is the last: the next pass starts again from the newest, so that a run that has just ended
        # waits no longer than a pass.
        self._ended_after[state] = None
        last_page = len(runs) < min(allowance, RUN_PAGE)
        for run in runs:
            if run.created_at < cutoff_ms:
                # Older runs' jobs are past their retention: start again from the newest next time.
                self._ended_after[state] = None
                return settled
            if seen >= allowance:
                return settled
            seen += 1
            _run, nodes = self.engine.get_workflow_run_detail(run.id)
            open_nodes = sorted((n for n in nodes if n.status in _OPEN and n.job_id is not None),
                                key=lambda n: (state == "cancelled" and n.status != "pending", n.node_name))
            for node in open_nodes:
                if seen >= allowance:
                    return settled
                seen += 1
                outcome = self._settle_ended(run.id, node.node_name, node.job_id)
                if outcome is None and state == "cancelled":
                    # A step job still pending under a cancelled run (its cancellation was cut part way, or
                    # orphan recovery gave a dead worker's step back to the queue) must not run: the run's
                    # cancellation, called again at once, ends every pending step of the run whatever its size and
                    # settles their nodes, as one step of the pass. The run's other open nodes wait for their
                    # steps' reports, or the pass's next round.
                    self.engine.cancel_workflow_run(run.id)
                    settled += 1
                    break
                if outcome:
                    settled += 1
            self._ended_after[state] = f"{run.created_at}:{run.id}"
        if last_page:
            self._ended_after[state] = None
        return settled

    def _settle_ended(self, run_id: str, node_name: str, job_id: str) -> Optional[bool]:
        """Settles an open node of an ended run from its job, as the engine judges it (the verdict the run's
        cancellation and the store's ending of a step of an ended run use): True when the node settled or was
        skipped, False when its job is still to end (running, or gone while its id is new), None when the job is
        pending (the caller ends it with the run's cancellation). No cascade follows and the run is not ended
        again: it has ended."""
        word = self.engine._reconcile_workflow_node(run_id, node_name, job_id, False)
        if word == "pending":
            return None
        return word not in ("open", "pending")

    def _end_run(self, run_id: str) -> None:
        """Ends a running run whose nodes have all ended, as the report that settled its last node would have: a
        report on a run without counts (an earlier version wrote it) settles the node and ends the run in separate
        writes, and one cut short between them (its worker died, or the store failed the second) leaves the run
        running with no open node. A report may still be between the two, so the run is ended only when an
        earlier pass, a pass interval ago, found it so too."""
        now = time.monotonic()
        first = self._ended_at.get(run_id)
        if first is None:
            self._ended_at[run_id] = now
            return
        if now - first < self.reconcile_interval:
            return
        del self._ended_at[run_id]
        self.engine.finalize_run_if_terminal(run_id)

    def _settle(self, run_id: str, node_name: str, job_id: str) -> bool:
        """Settles an open node of a running run from its job, as the engine judges it: the report the worker
        would have made, or a skip; whether the node changed."""
        return self.engine._reconcile_workflow_node(run_id, node_name, job_id, True) not in ("open", "pending")
