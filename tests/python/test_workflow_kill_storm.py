"""200 workflow runs under worker processes killed with SIGKILL five times, on every store: diamonds (a root, four
steps after it, one after them all) and three-step chains, some first attempts failing. Each node report is one
store step that also ends the run after its last open node; a report cut off by a kill is repaired by the
reconciliation pass. After the storm a last worker runs until the end: every run ends completed with every node
completed, and no job is left pending, running or claimed."""

import itertools
import json
import random
import signal
import time

import pytest

from durability_helpers import start_worker, wait_for
from test_worker_crashes_dependencies import DIAMOND, RETRIES, WORKER, first_kill, graph, payload

WORKERS = 3
KILLS = 5
PACE_SECS = 2.0  # the longest time between two kills
DIAMONDS = 100
CHAINS = 100
CHAIN = graph([("first", [], {}), ("second", ["first"], {}), ("third", ["second"], {})])


def submit_runs(engine, labels, fail_first):
    """The runs, and the number of step jobs they hold."""
    for r in range(DIAMONDS):
        numbers = {node: next(labels) for node in ("root", "b0", "b1", "b2", "b3", "join")}
        if r % 4 == 0:
            fail_first.update((numbers["root"], numbers["b2"]))
        engine.submit_workflow("diamond", 1, *DIAMOND, {n: payload(i) for n, i in numbers.items()})
    for r in range(CHAINS):
        numbers = {node: next(labels) for node in ("first", "second", "third")}
        if r % 5 == 0:
            fail_first.add(numbers["second"])
        engine.submit_workflow("chain", 1, *CHAIN, {n: payload(i) for n, i in numbers.items()})


@pytest.mark.long_running
def test_a_kill_storm_over_200_runs_ends_every_run_and_leaves_nothing_open(store, tmp_path):
    engine = store.engine()
    rng = random.Random(89)
    labels = itertools.count()
    fail_first = set()
    submit_runs(engine, labels, fail_first)
    jobs = next(labels)
    log = tmp_path / "runs.log"
    log.touch()
    hold = tmp_path / "hold"
    hold.touch()
    cfg = json.dumps({"store": store.options, "log": str(log), "fail_first": sorted(fail_first), "hold": str(hold)})

    def spawn():
        return start_worker(tmp_path, WORKER, cfg)

    def ended():
        s = engine.stats()
        return (s["pending"] == 0 and s["running"] == 0 and not engine.list_workflow_runs(state="running", limit=1)
                and not engine.list_workflow_runs(state="pending", limit=1))

    procs = [spawn() for _ in range(WORKERS)]
    final = None
    kills = 0
    try:
        first_kill(log, hold, procs)
        kills = 1
        procs.append(spawn())
        # Then a kill each time another tenth of the jobs has started, or PACE_SECS after the last one when the
        # work goes slower than that: the storm follows the work and the clock, and ends with its kills or the work.
        step, last = jobs // 10, 0
        last_kill = time.monotonic()
        deadline = time.monotonic() + 600  # guards against a hang only
        while kills < KILLS and not ended() and time.monotonic() < deadline:
            lines = len(log.read_bytes().splitlines())
            if lines >= last + step or time.monotonic() - last_kill >= PACE_SECS:
                victim = procs.pop(rng.randrange(len(procs)))
                victim.send_signal(signal.SIGKILL)
                victim.communicate()
                kills += 1
                procs.append(spawn())
                last, last_kill = lines, time.monotonic()
            time.sleep(0.05)
        final = spawn()
        done = wait_for(ended, 600, step=0.1)
        assert done, f"left: {engine.stats()}; {len(engine.list_workflow_runs(state='running', limit=500))} running"
    finally:
        for p in procs + ([final] if final else []):
            if p.poll() is None:
                p.kill()
                p.communicate()

    runs = engine.list_workflow_runs(limit=500)
    assert len(runs) == DIAMONDS + CHAINS
    assert {r.state for r in runs} == {"completed"}
    for run in runs:
        _, nodes = engine.get_workflow_run_detail(run.id)
        assert {n.status for n in nodes} == {"completed"}, run.id
    stats = engine.stats()
    assert stats["pending"] == 0 and stats["running"] == 0
    assert store.count("execution_claims") == 0
    assert store.count("dead_letter") == 0
