"""A worker whose connections to its store are cut for two liveness windows (a minute at full size) while claimed jobs
wait in it for a free slot, on PostgreSQL and Redis and for ordinary and coroutine tasks: it starts none of them while
it cannot confirm their claims; another worker takes them back and runs them, and once the connections work again the
cut worker drops them. Only the jobs it was already running at the cut run twice.

The cut worker reaches its store through a TCP proxy of the test's own, which resets every connection and refuses new
ones for the cut; the store and the other worker are untouched."""

import json
import re
import time
from urllib.parse import urlsplit, urlunsplit

import cloudpickle
import pytest

from durability_helpers import cuttable_proxy, start_worker, wait_for
from test_worker_stall import (DEADLINE_S, HELD, JOBS, RECHECK_MS, SLOTS, WINDOW_MS, WORKER,
                               assert_back_worker_started_only_its_own, read_starts, stop)

# How long the connections stay cut at the least: two liveness windows (60 s for a window of 30 s). The cut lasts
# until the other worker has run every job, so it may last longer.
CUT_S = 2 * WINDOW_MS / 1000


def through(options, port):
    """The store options with the URL's port replaced by `port`."""
    url = urlsplit(options["db_url"])
    return {**options, "db_url": urlunsplit(url._replace(netloc=re.sub(r":\d+$", f":{port}", url.netloc)))}


@pytest.mark.long_running
@pytest.mark.parametrize("store", ["postgres", "redis"], indirect=True)
@pytest.mark.parametrize("kind", ["threads", "asyncio"])
def test_a_worker_cut_off_from_its_store_starts_none_of_the_jobs_waiting_in_it(store, tmp_path, kind):
    engine = store.engine()
    ids = [engine.enqueue("work", cloudpickle.dumps(((n,), {})), max_retries=3).id for n in range(JOBS)]
    starts, gate = tmp_path / "starts", tmp_path / "gate"

    def config(name, options, reap_s):
        return json.dumps({"store": options, "kind": kind, "slots": SLOTS, "window_ms": WINDOW_MS,
                           "recheck_ms": RECHECK_MS, "reap_s": reap_s, "starts": str(starts),
                           "gate": str(gate), "log": str(tmp_path / f"{name}.log")})

    def running():
        return {n for n in range(JOBS) if engine.get_job(ids[n]).status == "running"}

    with cuttable_proxy(urlsplit(store.options["db_url"]).port) as proxy:
        cut = start_worker(tmp_path, WORKER, config("cut", through(store.options, proxy.port), 0.5), name="cut.py")
        other = None
        try:
            full = wait_for(lambda: len(read_starts(starts)) == SLOTS and len(running()) == HELD, DEADLINE_S,
                            step=0.05)
            assert full, f"starts {read_starts(starts)}, running {sorted(running())}"
            # Past the recheck knob since their dispatch, the waiting jobs are no fresh claims: each needs its check.
            time.sleep(2 * RECHECK_MS / 1000)
            proxy.cut()
            cut_at = time.monotonic()
            started_before = {n for _, n in read_starts(starts)}
            waiting = running() - started_before
            assert len(waiting) == HELD - SLOTS, (sorted(running()), started_before)

            # The running jobs end: their slots free up, and the jobs that waited for them come to their start check,
            # which cannot reach the store.
            gate.touch()
            other = start_worker(tmp_path, WORKER, config("other", store.options, 0.5), name="other.py")
            # The other worker takes the cut worker for dead, hands its jobs back and runs every job.
            done = wait_for(lambda: all(engine.get_job(i).status == "complete" for i in ids), DEADLINE_S, step=0.1)
            assert done, [engine.get_job(i).status for i in ids]
            log = tmp_path / "cut.log"

            def waits():
                text = log.read_text() if log.exists() else ""
                return any(line.startswith("WARNING job ") and " waits to start: " in line for line in text.splitlines())

            # The waiting jobs came to their start check, which could not reach the store: the worker says that they
            # wait (once its store calls have given up, which may take their own time-outs).
            assert wait_for(waits, DEADLINE_S, step=0.05), log.read_text() if log.exists() else "no log"
            time.sleep(max(0.0, cut_at + CUT_S - time.monotonic()))
            proxy.restore()

            assert_back_worker_started_only_its_own(log, starts, ids, cut.script_pid, waiting, started_before)
            # It never started a job blind.
            assert "without knowing whether its claim still holds" not in log.read_text()
        finally:
            stop(cut)
            if other is not None:
                stop(other)
