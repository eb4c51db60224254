"""What the worker benches share: a Queue's worker run on a thread until a condition holds, the probe run that
measures how long a job waits from its enqueue to its start, the stop of a worker process, and a process's CPU time
and a percentile of the figures measured."""

import os
import signal
import subprocess
import sys
import threading
import time

# The producer runs from here: from a checkout's root, "python -c" would import the
# source tree's tarvon package, which has no compiled engine, instead of the installed one.
_BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


def run_until(q, done, poll_secs=0.002, **options):
    """Runs the worker (`q.run_worker(**options)`) on a thread until `done()` holds, asked every `poll_secs`; returns
    the seconds the run took."""
    thread = threading.Thread(target=q.run_worker, kwargs=options, daemon=True)
    start = time.perf_counter()
    thread.start()
    while not done():
        time.sleep(poll_secs)
    elapsed = time.perf_counter() - start
    q.engine.request_shutdown()
    thread.join()
    return elapsed


def probe_waits(q, producer_argv, probes, settle_secs):
    """Runs `q`'s worker while a producer process (`python -c` with `producer_argv`, its script and its arguments)
    enqueues `probes` "bench.probe" jobs, each carrying its enqueue time; the producer starts sending `settle_secs`
    after the worker, once that listens. Returns each probe's wait from enqueue to start, in nanoseconds."""
    waits = []

    @q.task(name="bench.probe")
    def probe(enqueued_ns):
        waits.append(time.time_ns() - enqueued_ns)

    producer = subprocess.Popen([sys.executable, "-c", *producer_argv], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, cwd=_BENCH_DIR)
    assert producer.stdout.readline().strip() == "ready"

    def feed():
        time.sleep(settle_secs)
        producer.stdin.write("go\n")
        producer.stdin.flush()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    run_until(q, lambda: len(waits) >= probes, drain_timeout_secs=5)
    feeder.join()
    producer.wait()
    return waits


def stop_worker(proc, timeout=60):
    """Stops a worker process by SIGTERM (it drains and returns); kills it if it has not ended within `timeout`
    seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cpu_seconds(pid):
    """User plus system seconds of process `pid` (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    """The value below which the share `p` of `values` lies (the largest for p = 1)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]
