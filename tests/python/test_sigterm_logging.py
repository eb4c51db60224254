"""A SIGTERM stop loses no log record: the package's signal handler only records the request, and the native records
still queued reach Python logging on an ordinary pass of the worker afterwards, never inside the handler (which may
have interrupted the main thread's own write to the same file). Fifty stops of a worker logging at INFO to a file,
each while records stream in: no "Logging error", and every record of the run is in the file."""

import json
import re
import signal
from concurrent.futures import ThreadPoolExecutor

from durability_helpers import start_worker, wait_for

STOPS = 50
AT_ONCE = 5

WORKER = """
    paths = json.loads(ARG)
    logging.getLogger().removeHandler(LINES)
    file_handler = logging.FileHandler(paths["log"])
    file_handler.setFormatter(logging.Formatter("%(name)s %(message)s"))
    logging.getLogger().addHandler(file_handler)
    q = Queue(db_path=paths["db"])

    @q.task(name="tick")
    def tick(i):
        logging.getLogger("app").info("tick %d", i)

    def produce():
        # Jobs keep coming, so that native records keep reaching the file through the main thread.
        for i in range(100000):
            q.enqueue("tick", (i,))
            time.sleep(0.002)

    threading.Thread(target=produce, daemon=True).start()
    ready()
    q.run_worker(drain_timeout_secs=10)
"""


def one_stop(tmp_path, n):
    paths = {"db": str(tmp_path / f"q{n}.db"), "log": str(tmp_path / f"w{n}.log")}
    worker = start_worker(tmp_path, WORKER, json.dumps(paths), name=f"w{n}.py")
    log = tmp_path / f"w{n}.log"

    def succeeded():
        return log.read_text().count("] succeeded in ") if log.exists() else 0

    try:
        assert wait_for(lambda: succeeded() >= 20, 60), succeeded()
        worker.send_signal(signal.SIGTERM)
        out, err = worker.communicate(timeout=120)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
    text = log.read_text()
    return worker.returncode, err, text


def check(returncode, err, text):
    assert "Logging error" not in err, err
    assert returncode == 0, err
    stopped = re.search(r"\] worker \S+ stopped: (\d+) completed", text)
    assert stopped, text[-2000:]
    completed = int(stopped.group(1))
    # Each completed job's native lines and its task's own record are in the file.
    assert text.count("] succeeded in ") == completed, (completed, text.count("] succeeded in "))
    assert len(re.findall(r"^app tick \d+$", text, re.M)) >= completed
    received = re.findall(r"Task tick \[(\S+)\] received", text)
    assert len(received) >= completed
    assert "[tarvon] stopping: waiting at most 10 s for running jobs" in text


def test_sigterm_stops_of_a_worker_logging_to_a_file_lose_no_record(tmp_path):
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda n: one_stop(tmp_path, n), range(STOPS)))
    for returncode, err, text in outcomes:
        check(returncode, err, text)
