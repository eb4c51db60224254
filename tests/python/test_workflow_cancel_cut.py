"""A workflow run's cancel whose connection is cut after the run's end finishes what it began while the store
answers, or says truly what it applied: a run of 300 two-step chains (600 nodes, more than one reconciliation pass
looks at), a worker of 2 threads running its steps, cancelled by a caller whose store sits behind a forwarder
(cut_forwarder.py) that cuts the caller's connection at one chosen request. Cut once, the call makes the failed step
again on a new connection and returns with nothing of the run pending; with the store unreachable after the cut, it
raises saying what it applied and that the run has ended (or, when the end's own answer was lost, that it may have),
and a live worker's next pass finishes it. A hold is told only where one was stored, a lost reply as "at least". A
cancel whose run end the store refuses tells its nodes' true state, on every store; on PostgreSQL a session its
client left half open inside the cancel ends on the server's side and frees the run's rows."""

import contextlib
import json
import os
import re
import sqlite3
import time
from urllib.parse import urlsplit

import pytest

import native_testing
from conftest import STORES, psql
from cut_forwarder import cut_forwarder
from durability_helpers import start_worker, stop_process, through, wait_for
from tarvon._tarvon import PyWorkflowBuilder, VeZadad
from workflow_helpers import payload

CHAINS = 300
# Long enough that the 2 threads are always busy while the test cuts and looks.
STEP_S = 2.0

# One worker of 2 threads over the chains' steps; each start is logged. Its reconciliation pass comes every
# cfg["interval"] seconds (once at its start too).
CHAIN_WORKER = """
    cfg = json.loads(ARG)
    from tarvon import current_job
    q = Queue(**cfg["store"], workers=2)
    q.workflow_reconcile_interval = cfg["interval"]

    def step():
        with open(cfg["log"], "a") as f:
            f.write(current_job().job_id + "\\n")
        time.sleep(cfg["step_s"])

    @q.task(name="t.a")
    def a(_n):
        step()

    @q.task(name="t.b")
    def b(_n):
        step()

    ready()
    q.run_worker(drain_timeout_secs=5)
"""


def chains_run(engine):
    b = PyWorkflowBuilder()
    for i in range(CHAINS):
        b.add_step(f"a{i}", "t.a")
        b.add_step(f"b{i}", "t.b", after=[f"a{i}"])
    dag, meta = b.serialize()
    names = [f"{s}{i}" for i in range(CHAINS) for s in "ab"]
    return engine.submit_workflow("chains", 1, dag, meta, {n: payload(n) for n in names}).run_id


def started(log):
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return sum(1 for line in f if line.strip())


def pending_steps(engine, run_id):
    _, nodes = engine.get_workflow_run_detail(run_id)
    return [n.node_name for n in nodes if n.job_id and engine.get_job(n.job_id).status == "pending"]


# ---- where a cut falls ----------------------------------------------------------------------------------------------


def pg_holding(marker):
    return lambda piece, _args: marker in piece


def pg_after(first, then):
    """The request holding `then` that follows one holding `first` (the caller's connection is its own)."""
    seen = {"first": False}

    def match(piece, _args):
        if first in piece:
            seen["first"] = True
            return False
        return seen["first"] and then in piece

    return match


def redis_command(name, key_prefix=None, arg=None):
    """A Redis command `name` one of whose arguments starts with `key_prefix`, or equals `arg`."""
    def match(_piece, args):
        if not args or args[0].upper() != name:
            return False
        if key_prefix is not None:
            return any(a.startswith(key_prefix) for a in args[3:])
        return arg in args[3:]

    return match


# Each a maker of the match, made anew for each test (a match may follow what it saw).
PG_NODES_READ = lambda: pg_holding(b'SELECT "workflow_nodes"."id", "workflow_nodes"."run_id"')  # noqa: E731
PG_END_COMMIT = lambda: pg_holding(b"COMMIT\x00")  # noqa: E731
# The settlement's first statement takes the run's row; it follows the jobs step.
PG_RUN_LOCK = lambda: pg_after(b'DELETE FROM "jobs"', b'SELECT "workflow_runs"."state" FROM')  # noqa: E731
PG_SETTLEMENT_COMMIT = lambda: pg_after(b'SELECT "workflow_runs"."state" FROM', b"COMMIT\x00")  # noqa: E731
REDIS_NODES_READ = lambda: redis_command(b"EVALSHA_RO", key_prefix=b"tarvon:wf:run_nodes:")  # noqa: E731
# The scripts of a cancel's jobs step: the hold (its one key argument is the store's prefix), then the ends.
REDIS_HOLD = lambda: redis_command(b"EVALSHA", arg=b"tarvon:")  # noqa: E731
REDIS_JOB_ENDS = lambda: redis_command(b"EVALSHA", key_prefix=b"tarvon:jobs:status:")  # noqa: E731
# The first script after the jobs step that writes nodes: the settlement of ended steps, else the skip.
REDIS_NODE_WRITE = lambda: redis_command(b"EVALSHA", key_prefix=b"tarvon:wf:node:")  # noqa: E731

# (store, where, match, how): each cut once, the store answering again at once.
ONCE = [
    ("postgres", "the nodes' read after the end", PG_NODES_READ, "before"),
    ("postgres", "the answer of the end's COMMIT", PG_END_COMMIT, "answer"),
    ("postgres", "the settlement's run lock", PG_RUN_LOCK, "before"),
    ("postgres", "the answer of the settlement's COMMIT", PG_SETTLEMENT_COMMIT, "answer"),
    ("redis", "the nodes' read after the end", REDIS_NODES_READ, "before"),
    ("redis", "the answer of the settlement's first script", REDIS_NODE_WRITE, "answer"),
]


@contextlib.contextmanager
def store_of(kind, request, tmp_path):
    maker = STORES[kind](request, tmp_path)
    try:
        yield next(maker)
    finally:
        with contextlib.suppress(StopIteration):
            next(maker)


@contextlib.contextmanager
def running_chains(store, tmp_path, interval=3600.0, step_s=STEP_S):
    """(run id, its job ids, a direct engine): the chains submitted and a worker running their steps, 2 at a time,
    each for `step_s` seconds."""
    engine = store.engine()
    run_id = chains_run(engine)
    _, nodes = engine.get_workflow_run_detail(run_id)
    jobs = [n.job_id for n in nodes]
    log = str(tmp_path / "starts")
    arg = json.dumps({"store": store.options, "log": log, "step_s": step_s, "interval": interval})
    worker = start_worker(tmp_path, CHAIN_WORKER, arg)
    try:
        assert wait_for(lambda: started(log) >= 2, 60), started(log)
        yield run_id, jobs, engine
    finally:
        stop_process(worker)


def behind(store, port):
    """The store's options with its server behind the forwarder on `port`."""
    options = dict(store.options)
    options["db_url"] = through(options["db_url"], port)
    return options


def cancel_through(forwarder, store, run_id, match, how, refuse_after=False):
    """The cancel made by a caller of its own behind the forwarder, cut as armed (`match`: a maker of the match):
    the caller, and the text the call raised or None."""
    caller = VeZadad(**behind(store, forwarder.port))
    caller.get_workflow_run_status(run_id)  # its connection is open before the cut is armed
    forwarder.arm(match(), how, refuse_after=refuse_after)
    try:
        caller.cancel_workflow_run(run_id)
        raised = None
    except RuntimeError as exc:
        raised = str(exc)
    assert forwarder.done.is_set(), "the cut never came"
    return caller, raised


@pytest.mark.parametrize("kind, where, match, how", ONCE, ids=[f"{c[0]}: {c[1]}" for c in ONCE])
def test_a_cancel_cut_once_after_the_run_end_makes_the_step_again_and_leaves_nothing_pending(
        request, tmp_path, kind, where, match, how):
    with store_of(kind, request, tmp_path) as store, running_chains(store, tmp_path) as (run_id, jobs, engine):
        upstream = urlsplit(store.options["db_url"]).port
        with cut_forwarder(upstream, kind) as forwarder:
            _caller, raised = cancel_through(forwarder, store, run_id, match, how)
        # The call made the cut step again on a new connection and finished the cancel.
        assert raised is None, raised
        assert engine.get_workflow_run_status(run_id).state == "cancelled"
        assert pending_steps(engine, run_id) == []


def test_the_end_answer_lost_and_the_store_away_says_the_run_may_have_ended_and_a_second_call_settles_it(
        request, tmp_path):
    with store_of("postgres", request, tmp_path) as store, running_chains(store, tmp_path) as (run_id, _, engine):
        with cut_forwarder(urlsplit(store.options["db_url"]).port, "postgres") as forwarder:
            caller, raised = cancel_through(forwarder, store, run_id, PG_END_COMMIT, "answer", refuse_after=True)
            assert raised is not None
            assert "may have ended" in raised and "has ended" not in raised, raised
            assert f"cancel_workflow_run('{run_id}') again" in raised, raised
            # The end was stored; only its answer was lost.
            assert engine.get_workflow_run_status(run_id).state == "cancelled"
            forwarder.restore()
            caller.cancel_workflow_run(run_id)
        assert pending_steps(engine, run_id) == []


def cut_state_on_sqlite(store, run_id):
    """What a cancel cut right after its run's end leaves on SQLite, written there: the run cancelled, its step jobs
    and nodes as they were."""
    with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
        c.execute("UPDATE workflow_runs SET state = 'cancelled', completed_at = ? WHERE id = ?",
                  (int(time.time() * 1000), run_id))
        c.commit()


# (store, the cut that leaves the run ended with its steps pending, the store unreachable after it)
LEFT_TO_THE_PASS = [
    ("sqlite", None),
    ("postgres", PG_NODES_READ),
    ("redis", REDIS_NODES_READ),
]


@pytest.mark.parametrize("kind, match", LEFT_TO_THE_PASS, ids=[c[0] for c in LEFT_TO_THE_PASS])
def test_a_cut_cancel_whose_caller_does_nothing_more_is_finished_by_a_live_workers_next_pass(
        request, tmp_path, kind, match):
    with store_of(kind, request, tmp_path) as store, \
            running_chains(store, tmp_path, interval=1.0) as (run_id, _, engine):
        if match is None:
            cut_state_on_sqlite(store, run_id)
        else:
            with cut_forwarder(urlsplit(store.options["db_url"]).port, kind) as forwarder:
                _caller, raised = cancel_through(forwarder, store, run_id, match, "before", refuse_after=True)
            assert raised is not None
            assert "The run has ended" in raised, raised
            assert "nodes were not read" in raised and "a live worker's next reconciliation pass" in raised, raised
        assert engine.get_workflow_run_status(run_id).state == "cancelled"
        # The pass meets a pending step under the cancelled run and makes the cancel, whatever the run's size.
        assert wait_for(lambda: pending_steps(engine, run_id) == [], 80, step=0.5), len(pending_steps(engine, run_id))
        assert engine.get_workflow_run_status(run_id).state == "cancelled"
        # The cut call cancelled nothing: the pass did, more steps than it looks at nodes in one round.
        _, nodes = engine.get_workflow_run_detail(run_id)
        assert sum(n.status == "skipped" for n in nodes) > 500


# (where, match, how, what the text must say, what it must not)
REDIS_TOLD = [
    ("the hold itself", REDIS_HOLD, "before", "stay claimable", "held back"),
    ("the answer of the first end script", REDIS_JOB_ENDS, "answer", "At least 0 of its", None),
]


@pytest.mark.parametrize("where, match, how, said, unsaid", REDIS_TOLD, ids=[c[0] for c in REDIS_TOLD])
def test_a_redis_cancel_cut_in_its_jobs_step_tells_a_hold_only_where_stored_and_a_lost_reply_as_at_least(
        request, tmp_path, where, match, how, said, unsaid):
    with store_of("redis", request, tmp_path) as store, running_chains(store, tmp_path) as (run_id, _, engine):
        with cut_forwarder(urlsplit(store.options["db_url"]).port, "redis") as forwarder:
            caller, raised = cancel_through(forwarder, store, run_id, match, how, refuse_after=True)
            assert raised is not None
            assert "The run has ended" in raised and said in raised, raised
            if unsaid is not None:
                assert unsaid not in raised, raised
            if how == "answer":
                # The script ran though its answer was lost: it did end jobs, which "at least 0" allows.
                ended = CHAINS * 2 - len(pending_steps(engine, run_id))
                assert ended > 0, ended
            forwarder.restore()
            caller.cancel_workflow_run(run_id)
        assert pending_steps(engine, run_id) == []


# (store, the cut after the jobs step that leaves the store unreachable)
AFTER_THE_JOBS = [
    ("postgres", PG_RUN_LOCK),
    ("redis", REDIS_NODE_WRITE),
]


@pytest.mark.parametrize("kind, match", AFTER_THE_JOBS, ids=[c[0] for c in AFTER_THE_JOBS])
def test_a_cancel_cut_after_its_jobs_step_counts_the_running_steps_apart(request, tmp_path, kind, match):
    # Steps long enough that the worker's two are running whatever the cancel takes.
    with store_of(kind, request, tmp_path) as store, \
            running_chains(store, tmp_path, step_s=120.0) as (run_id, jobs, engine):
        with cut_forwarder(urlsplit(store.options["db_url"]).port, kind) as forwarder:
            caller, raised = cancel_through(forwarder, store, run_id, match, "before", refuse_after=True)
            assert raised is not None
            running = sum(engine.get_job(j).status == "running" for j in jobs)
            assert running >= 2, running
            told = re.search(r"([0-9]+) of its ([0-9]+) pending step jobs were cancelled; the other ([0-9]+) were "
                             r"running: each was asked to cancel", raised)
            assert told is not None, raised
            cancelled, listed, asked = (int(n) for n in told.groups())
            # Each running step is told apart, never counted among the cancelled.
            assert asked >= running and cancelled + asked == listed, raised
            assert cancelled <= sum(engine.get_job(j).status == "cancelled" for j in jobs), raised
            assert "none of its steps is left to start" in raised, raised
            forwarder.restore()
            caller.cancel_workflow_run(run_id)
        assert pending_steps(engine, run_id) == []


def test_a_session_left_half_open_inside_the_cancels_jobs_step_ends_on_the_server_and_frees_the_runs_rows(
        request, tmp_path):
    import ctypes

    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_pg_idle_in_transaction_ms.argtypes = [ctypes.c_int64]
    with store_of("postgres", request, tmp_path) as store, running_chains(store, tmp_path) as (run_id, _, engine):
        with cut_forwarder(urlsplit(store.options["db_url"]).port, "postgres") as forwarder:
            # The caller's sessions end 2 s after their client left them inside a transaction (30 s by default).
            lib.tarvon_testing_set_pg_idle_in_transaction_ms(2000)
            try:
                caller = VeZadad(**behind(store, forwarder.port))
                caller.get_workflow_run_status(run_id)
                # Inside the jobs step: the run's pending steps are locked, the client's side is reset and the
                # server's kept open, as a vanished client host leaves it.
                forwarder.arm(pg_holding(b'DELETE FROM "jobs"'), "half-open")
                cut_at = time.monotonic()
                try:
                    caller.cancel_workflow_run(run_id)
                    raised = None
                except RuntimeError as exc:
                    raised = str(exc)
            finally:
                lib.tarvon_testing_set_pg_idle_in_transaction_ms(30000)
            assert forwarder.done.is_set()
            ports = ",".join(str(p) for p in forwarder.upstream_ports.values())
            # The server ended the session its client left, and with it its locks: the cancel made its jobs step
            # again on a new connection and finished.
            assert wait_for(lambda: psql(store.options["db_url"], "SELECT count(*) FROM pg_stat_activity WHERE "
                                         f"client_port IN ({ports}) AND state LIKE 'idle in transaction%'") == "0",
                            60)
            assert raised is None, raised
            assert time.monotonic() - cut_at < 60
        assert pending_steps(engine, run_id) == []
        # The steps the worker ran meanwhile report: none of their nodes is left pending.
        assert wait_for(lambda: all(n.status != "pending" for n in engine.get_workflow_run_detail(run_id)[1]), 60), \
            [(n.node_name, n.status) for n in engine.get_workflow_run_detail(run_id)[1] if n.status == "pending"]


def refuse_run_ends(store, engine):
    """Makes the store refuse a run's end as cancelled, as a damaged or foreign change of its tables or keys does:
    a trigger on the SQL stores, the wrong type on Redis's index of cancelled runs (found by a run cancelled
    first); the undoing of it."""
    if store.kind == "sqlite":
        with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
            c.execute("CREATE TRIGGER refuse_end BEFORE UPDATE OF state ON workflow_runs "
                      "WHEN NEW.state = 'cancelled' BEGIN SELECT RAISE(ABORT, 'the run end is refused'); END")
            c.commit()

        def undo():
            with contextlib.closing(sqlite3.connect(store.options["db_path"], timeout=30)) as c:
                c.execute("DROP TRIGGER refuse_end")
                c.commit()
        return undo
    if store.kind == "postgres":
        schema = store.options["schema"]
        psql(store.options["db_url"],
             f'CREATE FUNCTION "{schema}".refuse_end() RETURNS trigger LANGUAGE plpgsql AS '
             "$$BEGIN RAISE EXCEPTION 'the run end is refused'; END$$; "
             f'CREATE TRIGGER refuse_end BEFORE UPDATE ON "{schema}".workflow_runs FOR EACH ROW '
             f"WHEN (NEW.state = 'cancelled') EXECUTE FUNCTION \"{schema}\".refuse_end()")
        return lambda: psql(store.options["db_url"], f'DROP TRIGGER refuse_end ON "{schema}".workflow_runs')
    from redis_fixtures import RedisClient

    first = chains_run_of(engine, 1)
    engine.cancel_workflow_run(first)
    client = RedisClient(store.options["db_url"], int(store.options["db_url"].rsplit("/", 1)[1]))
    try:
        index = next(key for key in client.command("KEYS", "*cancelled*")
                     if client.command("TYPE", key) in (b"zset", "zset") and client.command("ZSCORE", key, first) is not None)
        members = client.command("ZRANGE", index, "0", "-1", "WITHSCORES")
        client.command("DEL", index)
        client.command("SET", index, "not an index")
    finally:
        client.close()

    def undo():
        c = RedisClient(store.options["db_url"], int(store.options["db_url"].rsplit("/", 1)[1]))
        try:
            c.command("DEL", index)
            for member, score in zip(members[::2], members[1::2]):
                c.command("ZADD", index, score, member)
        finally:
            c.close()
    return undo


def chains_run_of(engine, chains):
    b = PyWorkflowBuilder()
    for i in range(chains):
        b.add_step(f"a{i}", "t.a")
        b.add_step(f"b{i}", "t.b", after=[f"a{i}"])
    dag, meta = b.serialize()
    names = [f"{s}{i}" for i in range(chains) for s in "ab"]
    return engine.submit_workflow(f"chains-{chains}", 1, dag, meta, {n: payload(n) for n in names}).run_id


def test_a_cancel_whose_run_end_is_refused_tells_the_nodes_true_state(store):
    engine = store.engine()
    undo = refuse_run_ends(store, engine)
    run_id = chains_run_of(engine, 5)
    with pytest.raises(RuntimeError) as raised:
        engine.cancel_workflow_run(run_id)
    text = str(raised.value)
    # The end came first and was refused: the run is open; its steps were cancelled and its nodes skipped all
    # the same, and the text says so.
    assert "The store refused the run's end: the run is still open" in text, text
    assert "has ended" not in text, text
    assert "All 10 of its pending step jobs were cancelled" in text, text
    assert "Every pending node it read was skipped or settled" in text, text
    assert f"cancel_workflow_run('{run_id}') again ends the run" in text, text
    run, nodes = engine.get_workflow_run_detail(run_id)
    assert run.state == "running"
    assert {n.status for n in nodes} == {"skipped"}
    assert {engine.get_job(n.job_id).status for n in nodes} == {"cancelled"}
    undo()
    engine.cancel_workflow_run(run_id)
    assert engine.get_workflow_run_status(run_id).state == "cancelled"


def test_the_pass_lock_of_a_worker_the_reaper_found_dead_is_taken_by_the_next_pass_at_once(store):
    from tarvon._workflow_tracker import WorkflowTracker

    engine = store.engine()
    chains_run_of(engine, 1)
    # An interval longer than the test: only the dead holder's release brings the pass.
    tracker = WorkflowTracker(engine, "live-worker", reconcile_interval=3600.0)
    assert engine.acquire_lock(tracker.lock_name, "dead-worker", 3_600_000)
    owner = lambda: (engine.get_lock_info(tracker.lock_name) or {}).get("owner_id")  # noqa: E731
    tracker.start()
    try:
        # Another dead worker's news releases nothing; the pass lock stays with its holder.
        tracker.holder_gone("another-dead-worker")
        tracker.report("j", True, None, "r", "n")  # a report queued behind it, settled after it
        assert wait_for(lambda: tracker._reports.empty(), 30)
        assert owner() == "dead-worker"
        tracker.holder_gone("dead-worker")
        assert wait_for(lambda: owner() == "live-worker", 30), owner()
    finally:
        tracker.stop()
