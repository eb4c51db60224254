"""A task's result has its store's bound, the payload's (64 MiB on SQLite and PostgreSQL, 4 MiB on Redis): one byte
over it fails the attempt like a raised exception, in the same words on every executor (a worker thread, an asyncio
task, a prefork child), retried and then dead-lettered as the task says, with nothing of the result stored and no
warning about the store; a result just within it completes the job once, its bytes intact."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import native_testing

MiB = 1024 * 1024
BOUNDS = {"sqlite": 64 * MiB, "postgres": 64 * MiB, "redis": 4 * MiB}

# The worker's application: argv[1] a JSON list [queue options, bound, executor, task names]. It runs one job of each
# task on the executor ("threads", or "prefork" with itself as the children's application) until every job has
# finished, and prints one JSON line per job: its task, status, whether a result is stored and the result's length
# and digest, its error history, its dead-letter errors and how many times its task started. Log records go to
# stderr as LEVEL:logger:message.
APP = textwrap.dedent(
    """
    import hashlib, json, logging, os, sys, threading, time

    import cloudpickle

    from tarvon import PyTaskConfig, Queue

    options, bound, executor, names = json.loads(os.environ["RESULT_BOUND_ARGS"])
    queue = Queue(**options)
    STARTS = os.environ["RESULT_BOUND_STARTS"]


    def started(name):
        with open(STARTS, "a") as f:
            f.write(name + "\\n")


    def pickled_at(size):
        \"\"\"A bytes value whose pickle is exactly `size` bytes.\"\"\"
        over = len(cloudpickle.dumps(b"x" * size)) - size
        return b"x" * (size - over)


    def within():
        # Every byte value, so a result cut or shifted anywhere reads differently.
        size = bound - 64 * 1024
        return (bytes(range(256)) * (size // 256 + 1))[:size]


    @queue.task(name="over", max_retries=1)
    def over():
        started("over")
        return pickled_at(bound + 1)


    @queue.task(name="over_async", max_retries=1)
    async def over_async():
        started("over_async")
        return pickled_at(bound + 1)


    @queue.task(name="over_frame", max_retries=1)
    def over_frame():
        # Longer than a prefork child's frame, so only the child itself can refuse it.
        started("over_frame")
        return pickled_at(64 * 1024 * 1024 + 1)


    @queue.task(name="within", max_retries=1)
    def within_task():
        started("within")
        return within()


    if __name__ == "__main__":
        # What is tested is the result, not how fast the store answers the worker's other calls: on a loaded host
        # a write of 64 MiB holds SQLite's write lock, and the store's time, for many seconds, so the worker's rounds
        # (and SQLite's waits for the lock) wait for the store as long as it takes instead of telling an outage.
        import ctypes
        import tarvon._tarvon_testing

        knobs = ctypes.CDLL(tarvon._tarvon_testing.__file__)
        for knob in ("store_answer_wait_ms", "busy_wait_ms"):
            getattr(knobs, "tarvon_testing_set_" + knob).argtypes = [ctypes.c_int64]
            getattr(knobs, "tarvon_testing_set_" + knob)(3_600_000)
        logging.basicConfig(level=logging.INFO, format="%(levelname)s:%(name)s:%(message)s")
        jobs = [(name, queue.enqueue(name, ()).id) for name in names]

        def stop_when_done():
            # Bounded by the test's wait for this process.
            while not all(queue.get_result(j).finished for _, j in jobs):
                time.sleep(0.05)
            queue.engine.request_shutdown()

        threading.Thread(target=stop_when_done, daemon=True).start()
        pool = {"pool": "prefork", "app_path": __file__} if executor == "prefork" else {}
        configs = [PyTaskConfig(name, retry_delays=[0.05]) for name in names]
        queue.run_worker(task_configs=configs, drain_timeout_secs=30, **pool)
        starts = open(STARTS).read().split() if os.path.exists(STARTS) else []
        for name, j in jobs:
            job = queue.get_job(j)
            result = job.result_bytes if job is not None else None
            print(json.dumps({
                "task": name, "status": queue.get_result(j).status, "stored": result is not None,
                "length": len(cloudpickle.loads(result)) if result is not None else None,
                "digest": hashlib.sha256(cloudpickle.loads(result)).hexdigest() if result is not None else None,
                "intact": hashlib.sha256(within()).hexdigest(),
                "errors": [e["error"] for e in queue.get_job_errors(j)],
                "dead": [d["error"] for d in queue.dead_letters_by_task(name) if d["original_job_id"] == j],
                "starts": starts.count(name),
            }), flush=True)
    """
)


def refusal(task, size, bound):
    return (f"task '{task}': result is {size} bytes, more than a job may keep: at most {bound} bytes ({bound // MiB} "
            "MiB); keep large data outside the job and return a reference to it")


def run_app(store, tmp_path, executor, names):
    native_testing.load()  # the application sets the test module's knobs
    app = tmp_path / "result_app.py"
    app.write_text(APP)
    env = {**os.environ, "RESULT_BOUND_ARGS": json.dumps([store.options, BOUNDS[store.kind], executor, names]),
           "RESULT_BOUND_STARTS": str(tmp_path / "starts")}
    # The bound only guards against a hang.
    out = subprocess.run([sys.executable, str(app)], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=1800)
    assert out.returncode == 0, out.stderr[-5000:]
    return [json.loads(line) for line in out.stdout.splitlines()], out.stderr


def success_lines(log, task):
    return [line for line in log.splitlines() if f"Task {task} [" in line and " succeeded in " in line]


def store_warnings(log):
    """The lines that would tell of the store: an outage, an outcome not written, a write cut at its deadline."""
    words = ("unavailable", "not written", "deadline", "trying again", "could not be written")
    return [line for line in log.splitlines() if any(w in line for w in words)]


@pytest.mark.long_running
@pytest.mark.parametrize("executor, task", [("threads", "over"), ("threads", "over_async"), ("prefork", "over")],
                         ids=["thread", "asyncio", "prefork"])
def test_a_result_one_byte_over_the_bound_fails_each_attempt_and_is_dead_lettered_with_nothing_stored(
        store, tmp_path, executor, task):
    bound = BOUNDS[store.kind]
    (job,), log = run_app(store, tmp_path, executor, [task])
    error = refusal(task, bound + 1, bound)
    # Two attempts (max_retries=1), each failed with the same error; then the dead letters.
    assert job["status"] == "dead", job
    assert job["starts"] == 2, job
    assert job["errors"] == [error, error], job
    assert job["dead"] == [error], job
    assert not job["stored"], job
    assert store_warnings(log) == [], log[-5000:]
    # Each failed attempt has the failure's own line, and no line of success; the retry and the dead letter theirs.
    assert log.count(f"] failed: {error}\n") == 2, log[-5000:]
    assert success_lines(log, task) == [], log[-5000:]
    assert f"failed, retry 1/1 in 0.05 s: {error}\n" in log
    assert f"moved to the dead-letter queue after 2 attempts: {error}\n" in log


@pytest.mark.long_running
@pytest.mark.parametrize("executor", ["threads", "prefork"])
def test_a_result_just_within_the_bound_completes_once_with_its_bytes_intact(store, tmp_path, executor):
    bound = BOUNDS[store.kind]
    (job,), log = run_app(store, tmp_path, executor, ["within"])
    assert job["status"] == "complete", job
    assert job["starts"] == 1, job
    assert job["errors"] == [] and job["dead"] == [], job
    assert job["length"] == bound - 64 * 1024, job
    assert job["digest"] == job["intact"], job
    assert store_warnings(log) == [], log[-5000:]
    if executor == "threads":
        # The attempt that succeeded says so (the line an attempt over the bound must not log).
        assert len(success_lines(log, "within")) == 1, log[-5000:]


@pytest.mark.long_running
def test_a_prefork_childs_own_refusal_of_a_result_names_its_stores_bound(store, tmp_path):
    # A result longer than the child's frame never reaches the worker: the child refuses it itself, naming the
    # store's bound (4 MiB on Redis), in the worker's words.
    bound = BOUNDS[store.kind]
    (job,), log = run_app(store, tmp_path, "prefork", ["over_frame"])
    error = refusal("over_frame", 64 * MiB + 1, bound)
    assert job["status"] == "dead", job
    assert job["errors"] == [error, error], job
    assert job["dead"] == [error], job
    assert not job["stored"], job
    assert store_warnings(log) == [], log[-5000:]
