"""A stop is bounded by the drain also when the store answers nothing: with a server of the test's own stopped
(SIGSTOP: its processes frozen, the worker's connections still open) while a task runs, SIGTERM ends the worker
process while the server is still frozen, about the drain bound after the signal: the "draining" status write, the
claims, the hand-back of the running job, the registry entry's removal and the heartbeats all give up at the drain
bound instead of waiting for the server. What could not be written stays as it was: the job is still claimed by
the stopped worker when the server comes back, for orphan recovery to hand back."""

import json
import os
import re
import signal
import time
from urllib.parse import urlsplit, urlunsplit

import cloudpickle
import pytest

from durability_helpers import (  # noqa: F401 (fixtures)
    cuttable_proxy, freeze_server, own_postgres, own_redis, server_pids, start_worker, wait_for)
from tarvon._tarvon import VeZadad

DRAIN_SECS = 2
# Guards against a hang only: a bounded stop ends about DRAIN_SECS after the signal, an unbounded one when the server
# answers again (or, on Redis, at its 30 s read timeout).
GIVE_UP_SECS = DRAIN_SECS + 25
# The bounds of a worker's waits for the server other than the stop's, where a test sets them: a round's wait for an
# answer (10 s otherwise) and a Redis read (30 s otherwise).
PATIENT_MS = 120000

WORKER = """
    cfg = json.loads(ARG)
    q = Queue(**cfg["options"], workers=2)
    started = threading.Event()

    @q.task(name="long")
    def long():
        print("started", flush=True)
        while True:
            time.sleep(0.01)

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ready()
    try:
        q.run_worker(drain_timeout_secs=cfg["drain"])
        print("RETURNED", flush=True)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
"""


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def sigterm_while_frozen(proc, kind, server, step):
    """Freezes the store's server, sends the worker SIGTERM and waits for it to end, then lets the server go on.
    Returns the wall time of the signal, the seconds until the process ended, and its output."""
    pids = server_pids(kind, server)
    try:
        pids = freeze_server(kind, server)
        signalled_wall = time.time()
        signalled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        ended = wait_for(lambda: proc.poll() is not None, GIVE_UP_SECS, step=step)
        took = time.monotonic() - signalled
    finally:
        signal_all(pids, signal.SIGCONT)
    if not ended:
        proc.kill()
    out, err = proc.communicate(timeout=60)
    assert ended, f"the worker was still running {GIVE_UP_SECS} s after SIGTERM with the store frozen: {err}"
    print(f"{kind}: the process ended {took:.2f} s after SIGTERM (drain {DRAIN_SECS} s)")
    return signalled_wall, took, out, err


@pytest.fixture(params=["postgres", "redis"])
def frozen_store(request):
    """(kind, server, Queue options) for a server of the test's own."""
    if request.param == "postgres":
        server = request.getfixturevalue("own_postgres")
        return "postgres", server, {"backend": "postgres", "db_url": server.url}
    server = request.getfixturevalue("own_redis")()
    return "redis", server, {"backend": "redis", "db_url": server.url}


@pytest.mark.long_running
def test_sigterm_with_the_store_frozen_returns_within_the_drain_bound(tmp_path, frozen_store):
    kind, server, options = frozen_store
    engine = VeZadad(**options)
    job = engine.enqueue("long", cloudpickle.dumps(((), {})))
    proc = start_worker(tmp_path, WORKER, json.dumps({"options": options, "drain": DRAIN_SECS}))
    try:
        assert proc.stdout.readline().strip() == "started"
        _, _, out, err = sigterm_while_frozen(proc, kind, server, step=0.05)
        assert proc.returncode == 0, err
        # The hand-back could not be written: the worker says so, and the job stays claimed for orphan recovery.
        assert ("RAISED worker stopped: 1 outcomes were not written and 0 jobs that never started were not put back "
                "by the drain bound") in out, out + err
        assert VeZadad(**options).get_job(job.id).status == "running"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


MANY = 40
NAP_SECS = 2

# Naps of NAP_SECS, each start and end logged with the wall clock (every process of the test runs on this host).
NAPPER = """
    cfg = json.loads(ARG)
    if cfg.get("window_ms"):
        testing().tarvon_testing_set_worker_liveness_window_ms(ctypes.c_int64(cfg["window_ms"]))
    if cfg.get("patient_ms"):
        # Every other bound on a wait for the server lies far beyond the test's: only the stop's can end it in time.
        testing().tarvon_testing_set_store_answer_wait_ms(ctypes.c_int64(cfg["patient_ms"]))
        testing().tarvon_testing_set_redis_io_timeout_ms(ctypes.c_int64(cfg["patient_ms"]))
    q = Queue(**cfg["options"], workers=4, scheduler_reap_interval=cfg.get("reap_ticks", 150))
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @q.task(name="nap")
    def nap(i):
        os.write(fd, f"start {i} {os.getpid()} {time.time():.6f}\\n".encode())
        time.sleep(cfg["nap"])
        os.write(fd, f"done {i} {os.getpid()} {time.time():.6f}\\n".encode())

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ready()
    try:
        q.run_worker(worker_id=cfg["id"], drain_timeout_secs=cfg["drain"])
        print("RETURNED", flush=True)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
"""


def starts(log):
    """(job, pid, wall time) of every start line."""
    if not log.exists():
        return []
    return [(f[1], int(f[2]), float(f[3])) for f in (line.split() for line in log.read_text().splitlines())
            if f[0] == "start"]


@pytest.mark.long_running
def test_from_a_sigterm_with_the_store_frozen_no_job_starts_and_none_is_stranded(tmp_path, frozen_store):
    kind, server, options = frozen_store
    engine = VeZadad(**options)
    ids = [engine.enqueue("nap", cloudpickle.dumps(((i,), {}))).id for i in range(MANY)]
    log = tmp_path / "naps.log"
    cfg = {"options": options, "drain": DRAIN_SECS, "log": str(log), "nap": NAP_SECS, "id": "stopped",
           "patient_ms": PATIENT_MS}
    proc = start_worker(tmp_path, NAPPER, json.dumps(cfg))
    try:
        assert wait_for(lambda: len(starts(log)) >= 4, 60), starts(log)
        signalled_wall, took, out, err = sigterm_while_frozen(proc, kind, server, step=0.02)
        late = [s for s in starts(log) if s[1] == proc.pid and s[2] > signalled_wall]
        assert late == [], f"jobs started after the signal: {late}"
        # It ended while the server was still frozen (sigterm_while_frozen), within GIVE_UP_SECS: what bounded its
        # waits was the drain, every other bound lying at PATIENT_MS.
        assert took < GIVE_UP_SECS < PATIENT_MS / 1000, f"the process ended {took:.2f} s after SIGTERM: {err}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # What the stop left is counted apart: the outcomes of the jobs that ran, the put-backs of those that never
    # started. Both stay claimed ("running") until orphan recovery.
    left = re.search(r"RAISED worker stopped: (\d+) outcomes were not written and (\d+) jobs that never started "
                     r"were not put back by the drain bound", out)
    assert left, out + err
    ran = {ids[int(i)] for i, pid, _ in starts(log) if pid == proc.pid}
    claimed = {i for i in ids if engine.get_job(i).status == "running"}
    # Every job that ran and stays claimed is an outcome not written (a write the server took after it came back may
    # count there too), and the jobs dispatched but never started are counted apart; a claim the server took after it
    # came back, its answer lost, stays claimed without the worker knowing of it.
    outcomes, put_backs = int(left[1]), int(left[2])
    assert outcomes >= len(claimed & ran) >= 1, (out, claimed, ran)
    assert put_backs >= 1, out
    # A fresh worker with a short liveness window: the stopped worker's claims come back to it, and what was put
    # back or never claimed it runs; nothing stays running or pending.
    fresh_cfg = dict(cfg, id="fresh", window_ms=3000, reap_ticks=10, patient_ms=None)
    fresh = start_worker(tmp_path, NAPPER, json.dumps(fresh_cfg), name="fresh.py")
    try:
        done = lambda: all(engine.get_job(i).status in ("complete", "dead") for i in ids)  # noqa: E731
        assert wait_for(done, 240, step=0.2), [(i, engine.get_job(i).status) for i in ids]
    finally:
        fresh.send_signal(signal.SIGTERM)
        fresh.communicate(timeout=60)
    assert all(engine.get_job(i).status == "complete" for i in ids), [engine.get_job(i).status for i in ids]


LATE = """
    cfg = json.loads(ARG)
    q = Queue(**cfg["options"], workers=1)

    @q.task(name="answered_late")
    def answered_late(i):
        open(cfg["finishing"] + str(i), "w").close()
        time.sleep(0.3)
        return 7

    ready()
    q.run_worker(drain_timeout_secs=5)
    for line in LINES.lines:
        print(line, flush=True)
"""


@pytest.mark.long_running
def test_an_outcome_write_answered_after_its_deadline_is_written_once_and_counted(tmp_path, own_redis):
    server = own_redis()
    options = {"backend": "redis", "db_url": server.url}
    engine = VeZadad(**options)
    finishing = tmp_path / "finishing"
    url = urlsplit(options["db_url"])
    with cuttable_proxy(url.port) as proxy:
        through = {**options, "db_url": urlunsplit(url._replace(netloc=re.sub(r":\d+$", f":{proxy.port}", url.netloc)))}
        proc = start_worker(tmp_path, LATE, json.dumps({"options": through, "finishing": str(finishing)}))
        try:
            # A first job, answered in time: the server knows the completion's script from then on, so the late
            # answer below is the completion's own, not a request to load the script.
            first = engine.enqueue("answered_late", cloudpickle.dumps(((1,), {})))
            assert wait_for(lambda: engine.get_job(first.id).status == "complete", 60)
            job = engine.enqueue("answered_late", cloudpickle.dumps(((2,), {})))
            assert wait_for((tmp_path / "finishing2").exists, 60)
            # From the completion's write on (the first request that carries a completed job), the answers come 2.5 s
            # late, past the write's deadline (a second): the completion lands, its answer does not come in time,
            # and the worker writes the outcome again once the answers are quick again.
            proxy.late_answers(b'"Complete"', 2.5)
            assert wait_for(lambda: engine.get_job(job.id).status == "complete", 30)
            time.sleep(5)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert "dropping superseded result" not in out, out
    assert re.search(r"worker \S+ stopped: 2 completed, 0 retried, 0 dead, 0 cancelled", out), out
    assert engine.get_job(job.id).status == "complete"
    print("redis: " + " | ".join(line for line in out.splitlines() if "outcome of job" in line))
