"""A PostgreSQL worker under outages and forks, each case with a real worker in a process of its own: facing a
refused port it backs off (at most 20 connection attempts in 5 s); it rides out an outage of any length (the
outage is TARVON_TEST_PG_OUTAGE_SECS long, 12 s by default, past the pool's 10 s connection time-out; set 90 for the long case) and takes work again within a
second of the server's return; a worker whose registry entry the reaper removed (as after an outage longer than the
liveness window) registers again; and a Queue opened before os.fork() serves parent and children at once. The outage
cases stop and start a PostgreSQL server of their own, never the one the other tests share."""

import json
import os
import re
import signal
import time

import cloudpickle
import pytest

from durability_helpers import own_postgres, start_worker, wait_for  # noqa: F401 (a fixture)
from pg_fixtures import pg_url, psql, schema  # noqa: F401 (fixtures)
from tarvon._tarvon import VeZadad

OUTAGE_SECS = float(os.environ.get("TARVON_TEST_PG_OUTAGE_SECS", "12"))

PG_WORKER = """
    cfg = json.loads(ARG)
    if cfg.get("cap_ms"):
        lib = testing()
        lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
        lib.tarvon_testing_set_outage_max_pause_ms(cfg["cap_ms"])
    q = Queue(backend="postgres", db_url=cfg["url"], schema=cfg["schema"], workers=2)

    @q.task(name="mark")
    def mark(i):
        return i

    signal.signal(signal.SIGINT, signal.default_int_handler)
    ready()
    code = 0
    try:
        q.run_worker(drain_timeout_secs=2)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
        code = 3
    for line in LINES.lines:
        print("LOG " + line, flush=True)
    sys.exit(code)
"""


def complete(q, job_id):
    return q.get_job(job_id).status == "complete"


def run_one(q, timeout=30):
    job = q.enqueue("mark", cloudpickle.dumps(((1,), {})))
    assert wait_for(lambda: complete(q, job.id), timeout, step=0.01), q.get_job(job.id).status
    return job


def connects(trace, port):
    """The connect() calls to `port` strace saw so far (libpq connects without blocking: the refusal comes later)."""
    try:
        text = trace.read_text()
    except FileNotFoundError:
        return 0
    return len(re.findall(rf"connect\([^\n]*htons\({port}\)", text))


@pytest.mark.long_running
def test_a_worker_facing_a_refused_port_makes_few_connection_attempts(own_postgres, tmp_path):  # noqa: F811
    server = own_postgres
    trace = tmp_path / "connects.trace"
    q = VeZadad(backend="postgres", db_url=server.url, schema="attempts")
    proc = start_worker(tmp_path, PG_WORKER, json.dumps({"url": server.url, "schema": "attempts"}),
                        prefix=("strace", "-f", "-qq", "-e", "trace=connect", "-o", str(trace)))
    try:
        run_one(q)
        server.stop()
        before = connects(trace, server.port)
        time.sleep(5)  # the window the attempts are counted in
        attempts = connects(trace, server.port) - before
        server.start()
        run_one(q, timeout=60)
        assert proc.poll() is None
    finally:
        os.kill(proc.script_pid, signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    print(f"{attempts} connection attempts in 5 s of refused port")
    assert attempts <= 20, f"{attempts} connection attempts in 5 s"
    assert proc.returncode == 0, out + err


@pytest.mark.long_running
def test_a_worker_rides_out_an_outage_and_takes_work_soon_after_the_return(own_postgres, tmp_path):  # noqa: F811
    server = own_postgres
    q = VeZadad(backend="postgres", db_url=server.url, schema="outage")
    # The pause between tries is capped at 300 ms here (5 s otherwise), so that the return is found at once.
    proc = start_worker(tmp_path, PG_WORKER, json.dumps({"url": server.url, "schema": "outage", "cap_ms": 300}))
    try:
        run_one(q)
        server.stop()
        time.sleep(OUTAGE_SECS)  # the outage
        server.start()
        back = time.monotonic()
        run_one(q, timeout=30)
        resumed = time.monotonic() - back
        assert proc.poll() is None, "the worker gave up"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, out + err
    # Without the 300 ms cap a pause between tries grows to 5 s; well under that shows the cap is what wakes it.
    assert resumed <= 2.5, f"the worker took {resumed:.2f} s to take work after the server returned"
    assert "LOG WARNING [tarvon] the store is unavailable; retrying with backoff while the worker runs" in out
    assert "LOG INFO [tarvon] the store answers again after an outage of" in out


FORKING = """
    cfg = json.loads(ARG)
    q = Queue(backend="postgres", db_url=cfg["url"], schema=cfg["schema"], workers=4)

    @q.task(name="mark")
    def mark(i):
        return i

    # The pool holds open connections when the children are forked.
    q.enqueue("mark", (0,))
    children = []
    for c in range(4):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                for i in range(200):
                    q.enqueue("mark", (i,))
            except BaseException as e:
                print("CHILD ERROR " + repr(e), flush=True)
                code = 1
            os._exit(code)
        children.append(pid)

    errors = []
    def produce():
        try:
            for i in range(200):
                q.enqueue("mark", (i,))
        except Exception as e:
            errors.append(repr(e))

    def watch():
        # The children's exit codes, then the stop once every job is done.
        codes = [os.waitpid(pid, 0)[1] for pid in children]
        errors.extend(f"child exit status {c}" for c in codes if c != 0)
        producer.join()
        while q.stats()["completed"] < 1001 and not errors:
            time.sleep(0.05)
        q.engine.request_shutdown()

    producer = threading.Thread(target=produce)
    producer.start()
    watcher = threading.Thread(target=watch)
    watcher.start()
    ready()
    q.run_worker(drain_timeout_secs=5)
    watcher.join()
    print("RESULT " + json.dumps({"errors": errors, "stats": q.stats()}), flush=True)
"""


def test_a_queue_opened_before_fork_serves_parent_and_children(tmp_path, pg_url, schema):  # noqa: F811
    proc = start_worker(tmp_path, FORKING, json.dumps({"url": pg_url, "schema": schema}))
    out, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, out + err
    result = json.loads(out.split("RESULT ", 1)[1])
    assert result["errors"] == []
    assert "CHILD ERROR" not in out
    done = sum(int(psql(pg_url, f'SELECT COUNT(*) FROM "{schema}".{table} WHERE status = 2'))
               for table in ("jobs", "archived_jobs"))
    assert done == 1001
    assert int(psql(pg_url, f'SELECT COUNT(*) FROM "{schema}".jobs WHERE status <> 2')) == 0


REGISTERED = """
    cfg = json.loads(ARG)
    import tarvon.queue
    tarvon.queue.REAP_INTERVAL = 0.05
    q = Queue(backend="postgres", db_url=cfg["url"], schema=cfg["schema"], workers=1)

    @q.task(name="mark")
    def mark(i):
        return i

    ready()
    q.run_worker(drain_timeout_secs=2, worker_id=cfg["worker_id"])
"""


def test_a_live_worker_whose_registry_entry_was_reaped_registers_again(tmp_path, pg_url, schema):  # noqa: F811
    # After an outage longer than the liveness window every worker's last beat is old: the first to beat again
    # reaps the others' entries. A worker left out of the registry counts as dead to every other worker's
    # maintenance, which would take over (and fail) each job it claims for as long as it runs.
    worker_id = "reaped-while-alive"
    proc = start_worker(tmp_path, REGISTERED, json.dumps({"url": pg_url, "schema": schema, "worker_id": worker_id}))
    entry = f"SELECT COUNT(*) FROM \"{schema}\".workers WHERE worker_id = '{worker_id}'"

    def registered():
        try:
            return psql(pg_url, entry) == "1"
        except Exception:  # the schema is not migrated yet
            return False

    try:
        assert wait_for(registered, 60), "the worker never registered"
        psql(pg_url, f"DELETE FROM \"{schema}\".workers WHERE worker_id = '{worker_id}'")
        back = wait_for(registered, 30)
        assert proc.poll() is None, "the worker stopped"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert back, "the worker's entry stayed gone while it ran"
    assert proc.returncode == 0, out + err
