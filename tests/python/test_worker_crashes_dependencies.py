"""Worker processes killed with SIGKILL while they run jobs that wait on one another, on every store: chains of
three to five jobs, two jobs with 150 dependents each, and workflow runs that fan out and in (in the graph itself,
and expanded by the caller while the storm goes on). Some first attempts fail, so that the retry's due time lands
behind the jobs that wait for it. After the storm a last worker runs until the end: every job completes, every run
ends completed, only a job in flight at a kill ran twice, and the worker stops when asked."""

import itertools
import json
import random
import signal
import time

import cloudpickle
import pytest

from durability_helpers import start_worker, wait_for
from tarvon._tarvon import PyWorkflowBuilder
from worker_jobs import check_runs_after_kills

WORKERS = 3
KILLS = 5
PACE_SECS = 2.0  # the longest time between two kills
HUBS, HUB_DEPENDENTS = 2, 150
CHAINS = 40
DIAMONDS = 30  # runs whose graph fans out to four steps and in to one
FAN_OUTS = 30  # runs whose middle step the caller expands into four children
CHILDREN = 4
RETRIES = 8

# Every job runs "mark" with its own number i. A killed worker's jobs are taken over once it has been silent for
# the liveness window: 3 s here instead of 30 s, with heartbeats six times as often and a reap every second; a step
# whose report died with its worker is settled by a reconciliation pass every second instead of every minute. A job
# whose number is in "fail_first" fails its first attempt and comes back 0.5 s later. A job that starts while the
# "hold" file exists waits there until it is gone (see first_kill).
WORKER = """
    cfg = json.loads(ARG)
    import tarvon.queue
    from tarvon import current_job
    from tarvon._tarvon import PyTaskConfig

    lib = testing()
    lib.tarvon_testing_set_worker_liveness_window_ms.argtypes = [ctypes.c_int64]
    lib.tarvon_testing_set_worker_liveness_window_ms(3000)
    tarvon.queue.REAP_INTERVAL = 0.5
    q = Queue(**cfg["store"], workers=4, scheduler_reap_interval=20)
    q.workflow_reconcile_interval = 1.0
    fd = os.open(cfg["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    pid = os.getpid()
    fail_first = set(cfg["fail_first"])

    @q.task(name="mark")
    def mark(i):
        if i in fail_first and current_job().retry_count == 0:
            os.write(fd, f"fail {i} {pid} {time.time()}\\n".encode())
            raise RuntimeError(f"job {i} fails its first attempt")
        os.write(fd, f"start {i} {pid} {time.time()}\\n".encode())
        while os.path.exists(cfg["hold"]):
            time.sleep(0.01)
        time.sleep(0.01)
        os.write(fd, f"done {i} {pid} {time.time()}\\n".encode())

    ready()
    q.run_worker(drain_timeout_secs=10, task_configs=[PyTaskConfig("mark", max_retries=RETRIES, retry_delays=[0.5])])
""".replace("RETRIES", str(RETRIES))


def first_kill(log, hold, procs):
    """The storm's first kill: the worker of the first job to start, SIGKILLed while that job is held in it, so a
    storm kills a worker mid-job however fast the workers go beside the test (on a loaded machine they could end
    all the work before the test's loop came round). The jobs are let go after it. The killed worker's process and
    the time of its kill."""
    started = lambda: [ln for ln in log.read_text().splitlines() if ln.startswith("start ")]  # noqa: E731
    assert wait_for(started, 300, step=0.05), "no job started"
    pid = int(started()[0].split()[2])
    victim = next(p for p in procs if p.script_pid == pid)
    procs.remove(victim)
    when = time.time()
    victim.send_signal(signal.SIGKILL)
    victim.communicate()
    hold.unlink()
    return victim, when


def payload(i):
    return cloudpickle.dumps(((i,), {}))


def graph(steps):
    """The documents of a workflow of "mark" steps: `steps` holds (name, predecessors, settings)."""
    b = PyWorkflowBuilder()
    for name, after, settings in steps:
        b.add_step(name, "mark", after=after or None, max_retries=RETRIES, **settings)
    return b.serialize()


DIAMOND = graph([("root", [], {})] + [(f"b{k}", ["root"], {}) for k in range(4)]
                + [("join", [f"b{k}" for k in range(4)], {})])
FAN_OUT = graph([("split", [], {}), ("count", ["split"], {"fan_out": "split"}),
                 ("total", ["count"], {"fan_in": "count"})])


class FanOutRun:
    """A fan-out run the test drives as its caller: once "split" completes it expands "count" into its children,
    and once they have all ended it creates the job of "total"."""

    def __init__(self, engine, labels, fail_first):
        self.engine = engine
        self.split, *self.children, self.total = (next(labels) for _ in range(CHILDREN + 2))
        fail_first.add(self.children[0])
        self.run_id = engine.submit_workflow("fan-out", 1, *FAN_OUT, {"split": payload(self.split)},
                                             deferred_node_names=["count", "total"]).run_id
        self.stage = "split"

    def drive(self):
        if self.stage == "split":
            status = self.engine.get_workflow_run_status(self.run_id).node_statuses()["split"]["status"]
            if status == "completed":
                self.engine.expand_fan_out(self.run_id, "count", [f"count[{k}]" for k in range(CHILDREN)],
                                           [payload(i) for i in self.children], "mark", "default", RETRIES, 60_000,
                                           0)
                self.stage = "count"
        elif self.stage == "count":
            done = self.engine.check_fan_out_completion(self.run_id, "count")
            if done is not None:
                assert done[0], f"a child of run {self.run_id} did not succeed"
                self.engine.create_deferred_job(self.run_id, "total", payload(self.total), "mark", "default",
                                                RETRIES, 60_000, 0)
                self.stage = "total"


def enqueue_jobs(engine, labels, fail_first, rng):
    """The plain jobs: two hubs whose first attempts fail, each with 150 dependents enqueued behind it, then chains
    of three to five jobs, some of whose heads and second links fail their first attempts."""

    def enqueue(after=None, fails=False):
        i = next(labels)
        if fails:
            fail_first.add(i)
        return engine.enqueue("mark", payload(i), max_retries=RETRIES, depends_on=after).id

    for _ in range(HUBS):
        hub = enqueue(fails=True)
        for _ in range(HUB_DEPENDENTS):
            enqueue([hub])
    for c in range(CHAINS):
        prev = None
        for k in range(rng.randint(3, 5)):
            prev = enqueue([prev] if prev else None, fails=(k == 0 and c % 3 == 0) or (k == 1 and c % 5 == 0))


@pytest.mark.long_running
def test_a_crash_storm_over_dependencies_and_fan_outs_ends_every_job_and_every_run(store, tmp_path):
    engine = store.engine()
    rng = random.Random(71)
    labels = itertools.count()
    fail_first = set()
    enqueue_jobs(engine, labels, fail_first, rng)
    for r in range(DIAMONDS):
        nodes = ["root", "b0", "b1", "b2", "b3", "join"]
        numbers = {node: next(labels) for node in nodes}
        if r % 3 == 0:
            fail_first.update((numbers["root"], numbers["b1"]))
        engine.submit_workflow("diamond", 1, *DIAMOND, {n: payload(i) for n, i in numbers.items()})
    fan_outs = [FanOutRun(engine, labels, fail_first) for _ in range(FAN_OUTS)]
    jobs = next(labels)

    def drive():
        for run in fan_outs:
            run.drive()

    log = tmp_path / "runs.log"
    log.touch()
    hold = tmp_path / "hold"
    hold.touch()
    cfg = json.dumps({"store": store.options, "log": str(log), "fail_first": sorted(fail_first), "hold": str(hold)})

    def spawn():
        return start_worker(tmp_path, WORKER, cfg)

    def wait_running(p):
        # A worker stops on SIGTERM once it runs (registered, its handler in place): before then the signal
        # kills it. A storm that ended with the work may have just started one.
        pids = lambda: {w["pid"] for w in engine.list_workers()}  # noqa: E731
        assert wait_for(lambda: p.script_pid in pids() or p.poll() is not None, 120, step=0.1), "never registered"

    procs = [spawn() for _ in range(WORKERS)]
    final = None
    kills = {}  # pid -> time of its SIGKILL

    def ended():
        drive()
        s = engine.stats()
        return (all(run.stage == "total" for run in fan_outs) and s["pending"] == 0 and s["running"] == 0
                and not engine.list_workflow_runs(state="running", limit=1)
                and not engine.list_workflow_runs(state="pending", limit=1))

    try:
        victim, when = first_kill(log, hold, procs)
        kills[victim.script_pid] = when
        procs.append(spawn())
        # Then a kill each time another tenth of the jobs has started, or PACE_SECS after the last one when the
        # work goes slower than that (a loaded machine): the storm follows the work and the clock. It ends when
        # the kills are all made or when the work is done, whichever comes first: what follows checks the work
        # whatever number of kills it took.
        step, last = jobs // 10, 0
        last_kill = time.monotonic()
        deadline = time.monotonic() + 600  # guards against a hang only
        while len(kills) < KILLS and not ended() and time.monotonic() < deadline:
            lines = len(log.read_bytes().splitlines())
            if lines >= last + step or time.monotonic() - last_kill >= PACE_SECS:
                victim = procs.pop(rng.randrange(len(procs)))
                kills[victim.script_pid] = time.time()
                victim.send_signal(signal.SIGKILL)
                victim.communicate()
                procs.append(spawn())
                last, last_kill = lines, time.monotonic()
            time.sleep(0.05)
        for p in procs:
            wait_running(p)
            p.send_signal(signal.SIGTERM)
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err[-2000:]
        procs = []

        final = spawn()
        done = wait_for(ended, 600, step=0.1)
        running = engine.list_workflow_runs(state="running", limit=500)
        assert done, (f"left: {engine.stats()}; {len(running)} runs running; fan-outs at "
                      f"{sorted(run.stage for run in fan_outs)}")
        wait_running(final)
        assert final.poll() is None, "the last worker stopped by itself"
        final.send_signal(signal.SIGTERM)
        _, err = final.communicate(timeout=60)
        assert final.returncode == 0, err[-2000:]
    finally:
        for p in procs + ([final] if final else []):
            if p.poll() is None:
                p.kill()
                p.communicate()

    assert store.count("jobs") == 0
    assert store.count("archived_jobs", "status = 2") == jobs
    assert store.count("execution_claims") == 0
    assert store.count("dead_letter") == 0
    runs = engine.list_workflow_runs(limit=500)
    assert len(runs) == DIAMONDS + FAN_OUTS
    assert {r.state for r in runs} == {"completed"}

    twice, in_flight, recover_secs = check_runs_after_kills(str(log), jobs, kills)
    print(f"\n[{store.kind} crash figures] {jobs} jobs, {len(runs)} runs, {len(kills)} kills: run twice {twice}; "
          f"in flight at a kill {in_flight}; longest recovery after a kill {recover_secs:.1f} s")
