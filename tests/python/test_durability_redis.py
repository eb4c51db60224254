"""A Redis worker under outages, with a real worker in a process of its own and a Redis server of the test's own
that keeps its data in an append-only file: the server stopped (SIGTERM) or killed (SIGKILL) and started again while
jobs finish leaves no job running once it is back, every outcome the worker could not write meanwhile written
again; and two live workers across an outage longer than the liveness window run no job twice."""

import json
import signal
import time

import cloudpickle
import pytest

from durability_helpers import own_redis, start_worker, wait_for  # noqa: F401 (a fixture)
from tarvon._tarvon import VeZadad

JOBS = 200

BUSY_WORKER = """
    cfg = json.loads(ARG)
    q = Queue(backend="redis", db_url=cfg["url"], workers=8)

    @q.task(name="mark")
    def mark(i):
        time.sleep(0.05)
        return i

    ready()
    code = 0
    try:
        q.run_worker(drain_timeout_secs=5)
    except RuntimeError as e:
        print("RAISED " + str(e), flush=True)
        code = 3
    for line in LINES.lines:
        print("LOG " + line, flush=True)
    sys.exit(code)
"""


def stats(url):
    try:
        return VeZadad(backend="redis", db_url=url).stats()
    except RuntimeError:  # the server is not back yet
        return None


def settled(url, jobs):
    s = stats(url)
    return s is not None and s["pending"] == 0 and s["running"] == 0 and s["completed"] == jobs


@pytest.mark.long_running
@pytest.mark.parametrize("how", ["stopped", "killed"])
def test_a_redis_restart_while_jobs_finish_leaves_no_job_running(own_redis, tmp_path, how):  # noqa: F811
    # A killed server keeps what it answered only when it wrote it to its file first.
    server = own_redis("always" if how == "killed" else "everysec")
    q = VeZadad(backend="redis", db_url=server.url)
    q.enqueue_batch(["mark"] * JOBS, [cloudpickle.dumps(((i,), {})) for i in range(JOBS)])
    proc = start_worker(tmp_path, BUSY_WORKER, json.dumps({"url": server.url}))
    try:
        assert wait_for(lambda: q.stats()["completed"] >= 30, 60), q.stats()
        server.stop(signal.SIGKILL if how == "killed" else signal.SIGTERM)
        time.sleep(2)  # the outage; jobs that were running finish meanwhile
        server.start()
        done = wait_for(lambda: settled(server.url, JOBS), 120, step=0.2)
        assert proc.poll() is None, "the worker stopped"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    assert done, stats(server.url)
    assert proc.returncode == 0, out + err
    assert "result handling error" not in out, out


# A worker silent for 3 s counts as dead here (30 s otherwise): each beats five times a second, reaps often and
# looks for the store's return every 300 ms at most, so that the outage below is longer than the window by far.
RUNS_LOGGED = """
    cfg = json.loads(ARG)
    import tarvon.queue
    tarvon.queue.REAP_INTERVAL = 0.2
    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(cfg["window_ms"])
    lib.tarvon_testing_set_outage_max_pause_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_outage_max_pause_ms(300)
    q = Queue(backend="redis", db_url=cfg["url"], workers=4, scheduler_reap_interval=2)
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @q.task(name="mark")
    def mark(i):
        os.write(fd, f"start {i} {os.getpid()}\\n".encode())
        time.sleep(0.5)
        return i

    ready()
    q.run_worker(drain_timeout_secs=5)
    for line in LINES.lines:
        print("LOG " + line, flush=True)
"""


@pytest.mark.long_running
def test_two_live_workers_across_an_outage_longer_than_the_liveness_window_run_no_job_twice(own_redis, tmp_path):  # noqa: F811
    window_ms, jobs = 3000, 80
    server = own_redis("always")
    q = VeZadad(backend="redis", db_url=server.url)
    q.enqueue_batch(["mark"] * jobs, [cloudpickle.dumps(((i,), {})) for i in range(jobs)])
    log = tmp_path / "runs.log"
    cfg = json.dumps({"url": server.url, "log": str(log), "window_ms": window_ms})
    workers = [start_worker(tmp_path, RUNS_LOGGED, cfg, name=f"w{n}.py") for n in range(2)]
    try:
        assert wait_for(lambda: log.exists() and len(log.read_text().splitlines()) >= 8, 60)
        server.stop()
        time.sleep(window_ms / 1000 * 3)  # the outage: both workers' last beats grow older than the window
        server.start()
        done = wait_for(lambda: settled(server.url, jobs), 120, step=0.2)
        assert all(w.poll() is None for w in workers), "a worker stopped"
    finally:
        for w in workers:
            w.send_signal(signal.SIGTERM)
        outs = [w.communicate(timeout=60) for w in workers]
    assert done, stats(server.url)
    for w, (out, err) in zip(workers, outs):
        assert w.returncode == 0, out + err
    starts = {}
    for line in log.read_text().splitlines():
        _, i, pid = line.split()
        starts.setdefault(int(i), []).append(pid)
    twice = {i: pids for i, pids in starts.items() if len(pids) > 1}
    assert sorted(starts) == list(range(jobs))
    assert twice == {}, f"jobs run twice: {twice}"
