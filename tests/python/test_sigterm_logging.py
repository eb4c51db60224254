"""A SIGTERM stop loses no log record: the package's signal handler only records the request, and the native records
still queued reach Python logging on an ordinary pass of the worker afterwards, never inside the handler, which may
have interrupted the main thread's own write to the same file. Fifty stops of a worker logging at INFO through a file
handler whose file is a pipe the test reads: each SIGTERM comes while the main thread is blocked writing to it (the
test stops reading until it is), so that Python runs the handler inside that write. No "Logging error", and every
record of the run reaches the file."""

import json
import os
import re
import signal
import threading
from concurrent.futures import ThreadPoolExecutor

from durability_helpers import start_worker, wait_for

STOPS = 50
AT_ONCE = 10
# The number of write(2), as /proc/PID/syscall shows the call a thread is blocked in.
SYS_WRITE = {"x86_64": "1", "aarch64": "64"}[os.uname().machine]

WORKER = """
    paths = json.loads(ARG)
    logging.getLogger().removeHandler(LINES)
    file_handler = logging.FileHandler(paths["log"])
    file_handler.setFormatter(logging.Formatter("%(name)s %(message)s"))
    logging.getLogger().addHandler(file_handler)
    q = Queue(db_path=paths["db"])

    @q.task(name="tick")
    def tick(i):
        return i

    # Work enough for records to keep coming: only the main thread hands them to the handler (a thread of the
    # process calling into the module would hand them over too).
    import cloudpickle
    for start in range(0, 20000, 1000):
        q.engine.enqueue_batch(["tick"] * 1000, [cloudpickle.dumps(((i,), {})) for i in range(start, start + 1000)])
    ready()
    q.run_worker(drain_timeout_secs=10)
"""


class PipeReader:
    """Reads the pipe the worker logs to, all along unless paused; what came so far in `text`. It holds the pipe open
    for writing too, so that a read before the worker opens it, or after it ends, waits rather than ends."""

    def __init__(self, path):
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR)
        self.chunks = []
        self.done = False
        self.reading = threading.Event()
        self.reading.set()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            self.reading.wait()
            data = os.read(self.fd, 65536)
            if self.done and data.endswith(b"\0"):
                self.chunks.append(data[:-1])
                return
            self.chunks.append(data)

    @property
    def text(self):
        return b"".join(self.chunks).decode()

    def close(self):
        """Reads what is left (the writer has ended), then lets go of the pipe."""
        self.done = True
        self.reading.set()
        os.write(self.fd, b"\0")
        self.thread.join(60)
        os.close(self.fd)


def syscall_of(pid):
    """The system call the process's main thread is in (its number first), as /proc shows it."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read()
    except OSError as e:
        return str(e)


def threads_blocked_in_write(pid):
    """The ids of the process's threads blocked in write(2); the main thread's is the process id."""
    blocked = set()
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return blocked
    for tid in tids:
        if syscall_of(f"{pid}/task/{tid}").split(" ", 1)[0] == SYS_WRITE:
            blocked.add(int(tid))
    return blocked


def main_thread_blocked_in_write(worker, reader):
    """Pauses the reader until the worker's main thread is blocked writing to the pipe. Another thread that calls
    into the module (the reaper's, the workflow tracker's) hands records over too, and one blocked in its write
    holds the handler's lock, so that the main thread waits for that lock instead: then the reader reads on until
    that write is done, and pauses again."""
    pid = worker.script_pid
    for _ in range(20):
        reader.reading.clear()
        # The pipe fills up: the thread handing native records to the handler blocks in its write.
        assert wait_for(lambda: threads_blocked_in_write(pid), 60), (
            worker.poll(), syscall_of(pid), len(reader.text))
        others = threads_blocked_in_write(pid)
        if pid in others:
            return
        reader.reading.set()
        assert wait_for(lambda: not others & threads_blocked_in_write(pid), 60), (worker.poll(), others)
    raise AssertionError("another thread than the main one was blocked writing every time")


def one_stop(tmp_path, n):
    paths = {"db": str(tmp_path / f"q{n}.db"), "log": str(tmp_path / f"w{n}.pipe")}
    reader = PipeReader(paths["log"])
    worker = start_worker(tmp_path, WORKER, json.dumps(paths), name=f"w{n}.py")
    try:
        assert wait_for(lambda: reader.text.count("] succeeded in ") >= 20, 60), reader.text[-2000:]
        main_thread_blocked_in_write(worker, reader)
        worker.send_signal(signal.SIGTERM)
        reader.reading.set()
        _out, err = worker.communicate(timeout=120)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
        reader.close()
    return worker.returncode, err, reader.text


def check(returncode, err, text):
    assert "Logging error" not in err, err
    assert returncode == 0, err
    stopped = re.search(r"\] worker \S+ stopped: (\d+) completed", text)
    assert stopped, text[-2000:]
    completed = int(stopped.group(1))
    # Each completed job's native lines are in the file.
    assert text.count("] succeeded in ") == completed, (completed, text.count("] succeeded in "))
    assert len(re.findall(r"Task tick \[(\S+)\] received", text)) >= completed
    assert "[tarvon] stopping: waiting at most 10 s for running jobs" in text


def test_sigterm_stops_of_a_worker_logging_to_a_file_lose_no_record(tmp_path):
    with ThreadPoolExecutor(AT_ONCE) as pool:
        outcomes = list(pool.map(lambda n: one_stop(tmp_path, n), range(STOPS)))
    for returncode, err, text in outcomes:
        check(returncode, err, text)
