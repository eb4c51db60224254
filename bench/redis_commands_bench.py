"""Redis commands per job: what the Redis store sends the server for a worker run and for a wide workflow run.

Prints, from INFO commandstats taken before and after each run (commands run inside scripts count, INFO itself
does not; the server must serve nothing else meanwhile):
  worker run   --jobs pre-enqueued no-op jobs (each with a unique key of its own with --keyed, the run without keys
               printed beside it) run by `run_worker` in one worker process (default settings, the
               worker of bench/redis_worker_bench.py): jobs/s from the worker's start until the last completed,
               redis-server CPU per job (from /proc, for a server on this machine) and the server's time per
               job in scripts and transactions (INFO commandstats), commands per job (the
               bench's own ZCARD polling for the end included, and counted apart), and the busiest commands
               per job;
  wide run     one submitted workflow run of --width parallel no-op steps and one step after them all, run by a
               worker of --workers threads until the run has ended: seconds of the run, redis-server CPU of the
               submission and the run together and of each apart (from /proc, for a server on this machine),
               commands per node
               (width + 1 nodes) of the submission and the run together and of each apart, and the busiest
               commands per node;
  enqueue      --jobs no-op jobs enqueued one per call, then as many 100 per call (enqueue_batch): jobs/s and
               commands per job of each;
  purge        --jobs pending jobs enqueued 1,000 per call (each with a unique key of its own with --keyed, the
               purge of jobs without keys printed beside it), then `purge_queue` of their queue: jobs/s of the purge,
               commands per job and the busiest commands per job (GET among them).

--repeat R runs each R times and prints every run; the figures of the same run on another build (run this file
with that build's interpreter) are the reference. Compare builds installed the same way (`pip install .` of each
commit in a venv of its own): the test build (TARVON_TESTING=ON, unstripped) runs a few percent slower than the
release install of the same commit, which would be read as a change between the commits.

Without --redis-url the script starts a throw-away server with scripts/test-services.sh (in a temporary
TARVON_SERVICES_DIR) and stops it at the end.

Usage:
    python3 bench/redis_commands_bench.py [--redis-url URL] [--jobs 5000] [--width 1000] [--workers 4]
                                          [--repeat 1] [--only worker|wide|enqueue|purge] [--keyed]
"""

import argparse
import os
import time

import cloudpickle

from bench_services import server_url
from bench_worker_runs import stop_worker
from redis_server_replay import RUN_END
from redis_worker_bench import DB_TARVON, Redis, db_url, flush, start_worker
from bench_worker_runs import run_until
from workflow_run_bench import PAYLOAD, open_queue


def busiest(calls, per):
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    return ", ".join(f"{k} {v / per:.2f}" for k, v in top)


def worker_run(url, jobs, keyed=False):
    """(jobs/s, completed, {command: calls}, redis-server CPU µs per job, server µs per job in scripts and
    transactions) of one worker run over `jobs` no-op jobs, each with a unique key of its own when `keyed`; the
    CPU read from /proc, so None for a server on another machine. A keyed run checks that no unique entry is
    left after it."""
    import tempfile

    from tarvon._tarvon import VeZadad

    flush(url, DB_TARVON)
    u = db_url(url, DB_TARVON)
    engine = VeZadad(backend="redis", db_url=u)
    payload = cloudpickle.dumps(((), {}))
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        keys = [f"key-{start + i}" for i in range(n)] if keyed else None
        engine.enqueue_batch(["noop"] * n, [payload] * n, unique_keys=keys)
    watch = Redis(url, DB_TARVON)
    server = server_pid(watch)
    before, cpu_before = watch.commandstats(), server and cpu_seconds(server)
    usec_before = watch.commandstats("usec")
    with tempfile.NamedTemporaryFile() as log:
        proc = start_worker(u, log.name)
        t0 = time.perf_counter()  # the worker prints "ready" right before run_worker
        while watch.command("ZCARD", "tarvon:archived:all") < jobs:
            time.sleep(0.005)
        elapsed = time.perf_counter() - t0
        after, cpu_after = watch.commandstats(), server and cpu_seconds(server)
        usec_after = watch.commandstats("usec")
        stop_worker(proc, timeout=30)
    watch.command("ECHO", RUN_END)
    done = watch.command("ZCARD", "tarvon:archived:all")
    calls = {k: after.get(k, 0) - before.get(k, 0) for k in after if k != "info"}
    if keyed:
        left, cursor = 0, b"0"
        while True:
            cursor, found = watch.command("SCAN", cursor, "MATCH", "tarvon:jobs:unique:*", "COUNT", "10000")
            left += len(found)
            if cursor == b"0":
                break
        assert left == 0, f"{left} unique entries left after the run"
    flush(url, DB_TARVON)
    usec = server and (cpu_after - cpu_before) * 1e6 / max(done, 1)
    # The server's time in the scripts and transactions (each with the commands run inside it).
    scripts = sum(usec_after.get(k, 0) - usec_before.get(k, 0) for k in ("evalsha", "eval", "exec"))
    return done / elapsed, done, calls, usec, scripts / max(done, 1)


def cpu_seconds(pid):
    """Seconds the process `pid` has run on a CPU so far, all its threads together, to the nanosecond: the run
    time /proc/<pid>/task/*/schedstat counts (the user and system ticks of /proc/<pid>/stat come in 10 ms, coarser
    than a wide run's server time). A thread that ends between two readings drops its time from the later one;
    the server's background threads run next to nothing here."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def server_pid(watch):
    """The redis-server's process id when it runs on this machine, else None."""
    if watch.host not in ("127.0.0.1", "localhost", "::1"):
        return None
    for line in watch.command("INFO", "server").decode().splitlines():
        if line.startswith("process_id:"):
            pid = int(line.split(":")[1])
            return pid if os.path.exists(f"/proc/{pid}/stat") else None
    return None


def wide_run(url, width, workers):
    """(seconds, {command: calls} of the submission, {command: calls} of the run, redis-server CPU seconds of the
    submission and of the run, each None for a server on another machine) of one run of `width` parallel steps
    and one after them."""
    from tarvon._tarvon import PyWorkflowBuilder

    flush(url, DB_TARVON)
    watch = Redis(url, DB_TARVON)
    q = open_queue({"backend": "redis", "db_url": db_url(url, DB_TARVON)}, workers)
    b = PyWorkflowBuilder()
    names = [f"n{i}" for i in range(width)]
    for name in names:
        b.add_step(name, "bench.noop")
    b.add_step("after", "bench.noop", after=names)
    dag, meta = b.serialize()
    payloads = {name: PAYLOAD for name in names + ["after"]}
    server = server_pid(watch)
    cpu_before = server and cpu_seconds(server)
    before = watch.commandstats()
    run_id = q.engine.submit_workflow("bench-fan-out", 1, dag, meta, payloads).run_id
    submitted = watch.commandstats()
    cpu_submitted = server and cpu_seconds(server)

    # A state listing, not the run's status: that reads every node of the run.
    def done():
        return not q.engine.list_workflow_runs(None, "running", 1, 0) and \
            not q.engine.list_workflow_runs(None, "pending", 1, 0)

    elapsed = run_until(q, done, poll_secs=0.01, drain_timeout_secs=30)
    after = watch.commandstats()
    cpu_after = server and cpu_seconds(server)
    state = q.engine.get_workflow_run_status(run_id).state
    assert state == "completed", f"the run ended {state}"
    flush(url, DB_TARVON)

    def diff(a, b):
        return {k: b.get(k, 0) - a.get(k, 0) for k in b if k != "info" and b.get(k, 0) != a.get(k, 0)}

    if not server:
        return elapsed, diff(before, submitted), diff(submitted, after), None, None
    return elapsed, diff(before, submitted), diff(submitted, after), cpu_submitted - cpu_before, \
        cpu_after - cpu_submitted


def enqueue_runs(url, jobs):
    """{"single"|"batch": (jobs/s, {command: calls})} of `jobs` no-op jobs enqueued each way."""
    from tarvon._tarvon import VeZadad

    payload = cloudpickle.dumps(((), {}))
    out = {}
    for kind in ("single", "batch"):
        flush(url, DB_TARVON)
        engine = VeZadad(backend="redis", db_url=db_url(url, DB_TARVON))
        watch = Redis(url, DB_TARVON)
        before = watch.commandstats()
        t0 = time.perf_counter()
        if kind == "single":
            for _ in range(jobs):
                engine.enqueue("noop", payload)
        else:
            for start in range(0, jobs, 100):
                n = min(100, jobs - start)
                engine.enqueue_batch(["noop"] * n, [payload] * n)
        elapsed = time.perf_counter() - t0
        after = watch.commandstats()
        out[kind] = (jobs / elapsed, {k: after.get(k, 0) - before.get(k, 0) for k in after if k != "info"})
    flush(url, DB_TARVON)
    return out


def purge_run(url, jobs, keyed=False):
    """(jobs/s, ended, {command: calls}) of `purge_queue` over `jobs` pending no-op jobs, each with a unique key of
    its own when `keyed`."""
    from tarvon._tarvon import VeZadad

    flush(url, DB_TARVON)
    engine = VeZadad(backend="redis", db_url=db_url(url, DB_TARVON))
    payload = cloudpickle.dumps(((), {}))
    for start in range(0, jobs, 1000):
        n = min(1000, jobs - start)
        keys = [f"key-{start + i}" for i in range(n)] if keyed else None
        engine.enqueue_batch(["noop"] * n, [payload] * n, unique_keys=keys)
    watch = Redis(url, DB_TARVON)
    before = watch.commandstats()
    t0 = time.perf_counter()
    ended = engine.purge_queue("default")
    elapsed = time.perf_counter() - t0
    after = watch.commandstats()
    flush(url, DB_TARVON)
    return ended / elapsed, ended, {k: after.get(k, 0) - before.get(k, 0) for k in after if k != "info"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--redis-url")
    ap.add_argument("--jobs", type=int, default=5000)
    ap.add_argument("--width", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--only", choices=("worker", "wide", "enqueue", "purge"))
    ap.add_argument("--keyed", action="store_true",
                    help="the worker run (or the purge) once more over jobs that each carry a unique key of their own")
    args = ap.parse_args()
    with server_url(args.redis_url, "TARVON_TEST_REDIS_URL", "Redis") as url:
        for _ in range(args.repeat):
            for keyed in ((False, True) if args.keyed else (False,)) if args.only in (None, "worker") else ():
                rate, done, calls, usec, scripts = worker_run(url, args.jobs, keyed)
                cpu = f"{usec:5.0f} µs" if usec is not None else "n/a"
                print(f"worker run{' keyed' if keyed else '      '}  {done} jobs   {rate:8,.0f} jobs/s   "
                      f"redis-server CPU/job {cpu}   in scripts {scripts:5.1f} µs   commands/job "
                      f"{sum(calls.values()) / max(done, 1):5.2f} (the bench's ZCARD polling in it: "
                      f"{calls.get('zcard', 0)})   busiest: {busiest(calls, max(done, 1))}", flush=True)
            if args.only == "purge":
                for keyed in (False, True) if args.keyed else (False,):
                    rate, ended, calls = purge_run(url, args.jobs, keyed)
                    print(f"purge{' keyed' if keyed else '      '}  {ended} jobs   {rate:8,.0f} jobs/s   commands/job "
                          f"{sum(calls.values()) / max(ended, 1):5.2f}   get/job {calls.get('get', 0) / max(ended, 1):4.2f}"
                          f"   busiest: {busiest(calls, max(ended, 1))}", flush=True)
                continue
            if args.only == "enqueue":
                for kind, (rate, calls) in enqueue_runs(url, args.jobs).items():
                    print(f"enqueue {kind:6s} {args.jobs} jobs   {rate:8,.0f} jobs/s   commands/job "
                          f"{sum(calls.values()) / args.jobs:5.1f}   busiest: {busiest(calls, args.jobs)}", flush=True)
                continue
            if args.only != "worker":
                secs, submit, calls, cpu_submit, cpu_run = wide_run(url, args.width, args.workers)
                nodes = args.width + 1
                total = {k: submit.get(k, 0) + calls.get(k, 0) for k in set(submit) | set(calls)}
                server = f"{cpu_submit + cpu_run:6.3f} s (submission {cpu_submit:5.3f}, run {cpu_run:5.3f})" \
                    if cpu_submit is not None else "n/a"
                print(f"wide run    {nodes} nodes   {secs:8.2f} s   redis-server CPU {server}   commands/node "
                      f"{sum(total.values()) / nodes:5.1f} (submission {sum(submit.values()) / nodes:4.1f}, run "
                      f"{sum(calls.values()) / nodes:5.1f})   busiest: {busiest(total, nodes)}", flush=True)


if __name__ == "__main__":
    main()
