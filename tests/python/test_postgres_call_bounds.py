"""A PostgreSQL server that accepts and never answers makes a producer's call raise within its bound instead of holding
it for good: opening a queue against a listener that takes connections and says nothing fails after the connect bound
(the URL's connect_timeout when it gives one), and enqueue, enqueue_batch, submit_workflow, a listing and
cancel_workflow_run on a server frozen behind a proxy each raise after the statement bound (`call_timeout`), naming the
server and the wait. Frozen before the call nothing of it is stored; frozen once its COMMIT went through, it is stored
whole, once (a run's cancel is several store steps: its first, the run's end, is whole, and the repeated call ends
the rest). After the thaw
the same queue goes on. A worker behind the same freeze rides it out and completes its jobs."""

import contextlib
import ctypes
import socket
import threading
import time
from urllib.parse import urlsplit

import cloudpickle
import pytest

import native_testing
from conftest import psql
from durability_helpers import cuttable_proxy, pinging_worker_behind, through, wait_for
from workflow_helpers import submit_chain

from tarvon import Queue
from tarvon._tarvon import VeZadad

# The bounds are what these tests are about: each is short (set by a knob) while the slack a call may take past it
# is generous.
BOUND_S = 1.0
# What a call may take past its bound: the cancel's wait (0.2 s) and, far beyond, a loaded machine's scheduling;
# with it the bound stays well short of the 30 s a call waits for its answer when no bound of its own is set.
SLACK_S = 9.0
# What opening may take past its connect bound (a loaded machine's start of the queue and scheduling); with it the
# knob's 2 s stays short of the 10 s the knob stands for, which a bound not taken would wait out.
CONNECT_SLACK_S = 6.0


@contextlib.contextmanager
def black_hole():
    """A loopback listener that takes every connection and never sends a byte; its port."""
    listener = socket.create_server(("127.0.0.1", 0))
    taken = []
    done = threading.Event()

    def accept():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            taken.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        done.set()
        listener.close()
        for conn in taken:
            conn.close()


@pytest.fixture
def short_connect_bound():
    lib = native_testing.load(ctypes.CDLL)
    lib.tarvon_testing_set_pg_connect_timeout_s.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_pg_connect_timeout_s(2)
    try:
        yield 2
    finally:
        lib.tarvon_testing_set_pg_connect_timeout_s(10)


@pytest.mark.parametrize("query, bound_s", [("", 2), ("?connect_timeout=3", 3)])
def test_opening_against_a_server_that_never_answers_raises_by_the_connect_bound(short_connect_bound, query,
                                                                               bound_s):
    with black_hole() as port:
        began = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            Queue(backend="postgres", db_url=f"postgresql://app:s3cret@127.0.0.1:{port}/shop{query}")
        took = time.monotonic() - began
    assert bound_s - 0.1 <= took < bound_s + CONNECT_SLACK_S, took
    text = str(raised.value)
    assert "timeout expired" in text and f"port {port}" in text and "s3cret" not in text, text


def count(pg_url, schema, where):
    return int(psql(pg_url, f'SELECT count(*) FROM "{schema}".jobs WHERE {where}'))


def backends_of(pg_url, ports):
    """The server sessions still open for the proxy's upstream connections on `ports`."""
    if not ports:
        return 0
    listed = ",".join(str(p) for p in ports)
    return int(psql(pg_url, f"SELECT count(*) FROM pg_stat_activity WHERE client_port IN ({listed})"))


def node_states(engine, run_id):
    """The run's state and each node's status with its step job's."""
    run, nodes = engine.get_workflow_run_detail(run_id)
    jobs = {n.node_name: engine.get_job(n.job_id).status if n.job_id else None for n in nodes}
    return run.state, sorted((n.node_name, n.status, jobs[n.node_name]) for n in nodes)


@pytest.fixture
def frozen_queue(pg_url, schema):
    """(engine, proxy, pg_url, schema): an engine of one connection whose server can be frozen behind a proxy."""
    with cuttable_proxy(urlsplit(pg_url).port) as proxy:
        engine = VeZadad(backend="postgres", db_url=through(pg_url, proxy.port), schema=schema, pool_size=1,
                         call_timeout=BOUND_S)
        yield engine, proxy


def calls(engine, run_ids):
    """name -> (the call, what of it is stored: a snapshot compared before and after)."""
    return {
        "enqueue": lambda i: engine.enqueue(f"one-{i}", b"x"),
        "enqueue_batch": lambda i: engine.enqueue_batch([f"batch-{i}"] * 5, [b"x"] * 5),
        "list_jobs": lambda i: engine.list_jobs(limit=10),
        "cancel_workflow_run": lambda i: engine.cancel_workflow_run(run_ids[i]),
        "submit_workflow": lambda i: submit_chain(engine, wf=f"sub-{i}", names=(f"s{i}a", f"s{i}b")),
    }


CASES = [
    ("enqueue", "at once"), ("enqueue", "at commit"),
    ("enqueue_batch", "at once"), ("enqueue_batch", "at commit"),
    ("list_jobs", "at once"),
    ("cancel_workflow_run", "at once"), ("cancel_workflow_run", "at commit"),
    ("submit_workflow", "at once"),
]


@pytest.mark.long_running
def test_each_call_on_a_frozen_server_raises_by_its_bound_and_stores_its_work_whole_or_not_at_all(
        frozen_queue, pg_url, schema):
    engine, proxy = frozen_queue
    run_ids = [submit_chain(engine, wf=f"wf{i}", names=("a", "b", "c")).run_id for i in range(len(CASES))]
    twin = submit_chain(engine, wf="twin", names=("a", "b", "c")).run_id
    engine.cancel_workflow_run(twin)
    cancelled_state, cancelled_shape = node_states(engine, twin)
    server = f"127.0.0.1:{proxy.port}"
    for i, (name, mode) in enumerate(CASES):
        before = node_states(engine, run_ids[i])
        engine.list_jobs(limit=1)  # the pool's one connection is open and idle
        ports_before = list(proxy.upstream_ports)
        proxy.freeze(after=b"COMMIT\x00" if mode == "at commit" else None)
        began = time.monotonic()
        try:
            calls(engine, run_ids)[name](i)
            raised = None
        except RuntimeError as e:
            raised = e
        took = time.monotonic() - began
        proxy.thaw()
        assert raised is not None, (name, mode, took)
        text = str(raised)
        assert took < BOUND_S + SLACK_S, (name, mode, took)
        assert took >= BOUND_S - 0.05, (name, mode, took)
        assert f"the PostgreSQL server {server} did not answer within {int(BOUND_S * 1000)} ms" in text, (name, text)
        assert "may or may not have been stored" in text, (name, text)
        # The timed-out session ends on the server; what it committed stays, the rest is rolled back.
        assert wait_for(lambda: backends_of(pg_url, ports_before) == 0, 60), (name, mode, psql(
            pg_url, "SELECT client_port, state, query, now() - state_change FROM pg_stat_activity WHERE client_port IN ("
            + ",".join(str(p) for p in ports_before) + ")"), ports_before, proxy.upstream_ports)
        assert engine.list_jobs(limit=1) is not None  # the same engine goes on after the thaw
        stored = mode == "at commit"
        if name == "enqueue":
            assert count(pg_url, schema, f"task_name = 'one-{i}'") == (1 if stored else 0)
        elif name == "enqueue_batch":
            assert count(pg_url, schema, f"task_name = 'batch-{i}'") == (5 if stored else 0)
        elif name == "submit_workflow":
            assert count(pg_url, schema, f"task_name IN ('t.s{i}a', 't.s{i}b')") == 0
        elif name == "cancel_workflow_run":
            if stored:
                # Its first step (the run's end) is stored; the step jobs' cancellation and the nodes' skip are
                # store steps of their own, so the caller repeats the call, as told.
                status, nodes = node_states(engine, run_ids[i])
                assert status == "cancelled", (status, nodes)
                engine.cancel_workflow_run(run_ids[i])
                assert node_states(engine, run_ids[i]) == (cancelled_state, cancelled_shape)
            else:
                assert node_states(engine, run_ids[i]) == before
    # The calls work again on the same engine, writes included.
    engine.enqueue("after", b"x")
    assert count(pg_url, schema, "task_name = 'after'") == 1



def test_a_worker_behind_a_frozen_server_tells_the_outage_and_goes_on_after_the_thaw(pg_url, schema, tmp_path):
    producer = VeZadad(backend="postgres", db_url=pg_url, schema=schema)
    with cuttable_proxy(urlsplit(pg_url).port) as proxy:
        store = {"backend": "postgres", "db_url": through(pg_url, proxy.port), "schema": schema,
                 "call_timeout": BOUND_S}
        with pinging_worker_behind(proxy, tmp_path, store) as (worker, lines):
            first = producer.enqueue("ping", cloudpickle.dumps(((1,), {})))
            assert wait_for(lambda: producer.get_job(first.id).status == "complete", 60), \
                (lines, producer.get_job(first.id).status)
            proxy.freeze()
            job = producer.enqueue("ping", cloudpickle.dumps(((2,), {})))
            assert wait_for(lambda: any("the store is unavailable" in line for line in lines), 60), lines
            assert worker.poll() is None
            proxy.thaw()
            assert wait_for(lambda: producer.get_job(job.id).status == "complete", 60), lines
            assert wait_for(lambda: any("the store answers again" in line for line in lines), 60), lines
    assert worker.returncode == 0, "".join(lines)
    assert not [line for line in lines if line.startswith(("LOG ERROR", "LOG CRITICAL"))], "".join(lines)
