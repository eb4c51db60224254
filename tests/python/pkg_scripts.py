"""Helpers of the package tests: run a worker script in a Python process of its own and read what it logged."""

import subprocess
import sys
import textwrap

# A worker process over the store `OPTIONS` names: runs `BODY` (which registers tasks and enqueues jobs into
# `jobs`), then a worker that stops once every job in `jobs` has finished. Logs go to standard error at INFO.
WORKER = """
import json, logging, sys, threading, time
logging.basicConfig(level=logging.INFO, format="%(levelname)s:%(name)s:%(message)s")
from tarvon import Queue
from tarvon._tarvon import PyTaskConfig
queue = Queue(**json.loads(sys.argv[1]))
jobs = []
task_configs = []
{body}
def stop_when_done():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if all(queue.get_result(j).finished for j in jobs):
            break
        time.sleep(0.02)
    queue.engine.request_shutdown()
threading.Thread(target=stop_when_done, daemon=True).start()
queue.run_worker(worker_id="w-1", task_configs=task_configs, drain_timeout_secs=5)
for j in jobs:
    r = queue.get_result(j)
    print(j, r.status, repr(r.result), flush=True)
"""


def run_worker_process(options, body, cwd, timeout=90):
    """Runs WORKER with the queue options (a JSON text) and the body; returns the finished process."""
    script = WORKER.format(body=textwrap.dedent(body))
    return subprocess.run([sys.executable, "-c", script, options], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)
