"""A prefork worker at its edges, on every store: a stop lets the children finish within the drain's grace and
records what they completed, children still running after it are killed and their jobs handed back, children die
with their parent, and a job no child could be handed (a churning pool: children that exit, tasks that fork) is never
failed for it."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from worker_jobs import wait_until

WAIT = 60.0

APP = textwrap.dedent(
    """
    import json, os, sys, time
    from tarvon import Queue
    from tarvon.context import current_job

    D = os.environ["EDGES_DIR"]
    q = Queue(**json.loads(os.environ["EDGES_STORE"]))

    def mark(name, text=""):
        with open(os.path.join(D, name), "a") as f:
            f.write(text)

    @q.task(name="until_go", max_retries=3)
    def until_go():
        # Runs until the test says go (or far longer than any test waits).
        mark(f"start-{current_job().job_id}", f"{os.getpid()}\\n")
        end = time.monotonic() + 300
        while not os.path.exists(os.path.join(D, "go")) and time.monotonic() < end:
            time.sleep(0.01)
        return os.getpid()

    @q.task(name="spins", max_retries=0)
    def spins():
        # Holds the child's main thread in Python, never returning to the child's own code.
        mark(f"start-{current_job().job_id}", f"{os.getpid()}\\n")
        n = 0
        while True:
            n += 1

    @q.task(name="which_tarvon", max_retries=0)
    def which_tarvon():
        import tarvon
        mark(f"tarvon-{current_job().job_id}", tarvon.__file__)

    @q.task(name="churns", max_retries=0)
    def churns(i):
        mark(f"start-{current_job().job_id}", f"{os.getpid()}\\n")
        if i % 10 in (1, 3):
            # The child dies under its job (a start, and a failure); the worker may be handing it the next job as
            # it goes.
            os._exit(i % 10)
        if i % 5 == 2:
            # A forked copy comes back from the task (SystemExit) in the child's own code.
            if os.fork() == 0:
                sys.exit(0)
        return i
    """
)

RUN = textwrap.dedent(
    """
    import json, logging, os, sys
    from tarvon import Queue

    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(message)s")
    q = Queue(workers=int(sys.argv[2]), **json.loads(os.environ["EDGES_STORE"]))
    q.run_worker(pool="prefork", app_path=sys.argv[1], drain_timeout_secs=int(sys.argv[3]))
    print("returned", flush=True)
    """
)


@pytest.fixture
def edges(store, tmp_path, monkeypatch):
    d = tmp_path / "marks"
    d.mkdir()
    app = tmp_path / "edges_app.py"
    app.write_text(APP)
    run = tmp_path / "edges_run.py"
    run.write_text(RUN)
    monkeypatch.setenv("EDGES_DIR", str(d))
    monkeypatch.setenv("EDGES_STORE", json.dumps(store.options))
    monkeypatch.delenv("TARVON_PYTHON", raising=False)

    class Edges:
        dir = d
        engine = store.engine()

        def enqueue(self, task, *args, **options):
            import cloudpickle

            return self.engine.enqueue(task, cloudpickle.dumps((args, {})), **options)

        def worker(self, workers, drain, grace_ms=None, cwd=None):
            env = dict(os.environ)
            if grace_ms is not None:
                env["TARVON_PREFORK_GRACE_MS"] = str(grace_ms)
            return Run(subprocess.Popen([sys.executable, str(run), str(app), str(workers), str(drain)], env=env,
                                        cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))

        def starts(self, job_id):
            path = d / f"start-{job_id}"
            return path.read_text().split() if path.exists() else []

    yield Edges()


class Run:
    """A worker process whose standard error is read as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line)

    def said(self, text):
        return any(text in line for line in list(self.lines))

    def finish(self):
        """Waits for the exit; the standard output and error."""
        out = self.proc.stdout.read()
        self.proc.wait(timeout=WAIT)  # guards against a hang only
        self.reader.join(WAIT)
        return out, "".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()


def gone(pid):
    """The process no longer runs (it is gone, or a zombie waiting for its new parent to reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def stop(worker):
    worker.proc.send_signal(signal.SIGTERM)
    return worker.finish()


@pytest.mark.long_running
def test_a_stop_records_the_jobs_the_children_complete_within_the_grace(edges):
    jobs = [edges.enqueue("until_go").id for _ in range(4)]
    worker = edges.worker(workers=4, drain=0, grace_ms=120_000)
    try:
        assert wait_until(lambda: all(edges.starts(j) for j in jobs), WAIT)
        worker.proc.send_signal(signal.SIGTERM)
        # The drain (0 s) is over once the children have been told to stop: their jobs go on past it, until the
        # file below lets them end.
        assert wait_until(lambda: worker.said("sent shutdown to prefork child 3"), WAIT)
        (edges.dir / "go").write_text("")
        out, err = worker.finish()
    finally:
        worker.kill()
    assert worker.proc.returncode == 0 and out.split() == ["returned"], err
    for j in jobs:
        job = edges.engine.get_job(j)
        assert job.status == "complete" and job.retry_count == 0, (job.status, job.retry_count, err)
        assert len(edges.starts(j)) == 1  # none ran again


def test_children_still_running_at_the_end_of_the_grace_are_killed_and_their_jobs_handed_back(edges):
    jobs = [edges.enqueue("until_go").id for _ in range(2)]
    worker = edges.worker(workers=2, drain=0, grace_ms=500)
    try:
        assert wait_until(lambda: all(edges.starts(j) for j in jobs), WAIT)
        out, err = stop(worker)
    finally:
        worker.kill()
    assert worker.proc.returncode == 0 and out.split() == ["returned"], err
    assert "was still running its job at the end of the drain and its grace; killing it" in err
    for j in jobs:
        (pid,) = edges.starts(j)
        assert gone(int(pid))
        job = edges.engine.get_job(j)
        assert job.status == "pending" and job.retry_count == 1, (job.status, job.retry_count, err)
        assert [e["error"] for e in edges.engine.get_job_errors(j)] == ["worker stopped before the job finished"]


def test_children_stop_their_tasks_when_their_parent_is_killed(edges):
    jobs = [edges.enqueue("until_go").id, edges.enqueue("spins").id]
    worker = edges.worker(workers=2, drain=10)
    try:
        assert wait_until(lambda: all(edges.starts(j) for j in jobs), WAIT)
        pids = [int(edges.starts(j)[0]) for j in jobs]
        worker.proc.kill()
        worker.finish()
        # One child sleeps in its task, the other holds its main thread in Python: both end with the parent.
        assert wait_until(lambda: all(gone(p) for p in pids), WAIT), [p for p in pids if not gone(p)]
    finally:
        worker.kill()


@pytest.mark.long_running
def test_a_churning_pool_fails_no_job_that_it_never_started(edges):
    n = 200
    jobs = [edges.enqueue("churns", i, max_retries=0).id for i in range(n)]
    worker = edges.worker(workers=4, drain=30)
    try:
        def settled():
            stats = edges.engine.stats()
            return stats["pending"] == 0 and stats["running"] == 0

        # 200 jobs and 40 child restarts: a guard against a hang only, far beyond a loaded host's time.
        assert wait_until(settled, 1800.0)
        out, err = stop(worker)
    finally:
        worker.kill()
    assert worker.proc.returncode == 0, err
    dead_unstarted = []
    for j in jobs:
        job = edges.engine.get_job(j)
        if job is not None and job.status == "dead" and not edges.starts(j):
            dead_unstarted.append((j, job.error))
    assert dead_unstarted == []
    # Only the jobs whose task killed its child failed; every other one completed, once.
    failed = [j for j in jobs if edges.engine.get_job(j).status != "complete"]
    assert failed == [j for i, j in enumerate(jobs) if i % 10 in (1, 3)]
    assert all(len(edges.starts(j)) == 1 for j in jobs)


def test_a_child_imports_the_package_its_parent_imported_whatever_its_working_directory_holds(edges, tmp_path):
    # A working directory holding a `tarvon/` of its own, as a source checkout's root does (one without the compiled
    # engine): the worker's children must run the worker's package, not that one.
    import tarvon

    here = tmp_path / "checkout"
    (here / "tarvon").mkdir(parents=True)
    (here / "tarvon" / "__init__.py").write_text("raise ImportError('the working directory\\'s tarvon was imported')\n")
    j = edges.enqueue("which_tarvon").id
    worker = edges.worker(workers=1, drain=0, cwd=here)
    try:
        marked = edges.dir / f"tarvon-{j}"
        assert wait_until(lambda: marked.exists() or worker.proc.poll() is not None, WAIT)
        out, err = stop(worker)
    finally:
        worker.kill()
    assert worker.proc.returncode == 0 and out.split() == ["returned"], err
    assert marked.read_text() == tarvon.__file__
