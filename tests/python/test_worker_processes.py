"""Two worker processes on one SQLite file share 10,000 jobs: every job runs to completion exactly once and none is
left running."""

import sqlite3
import subprocess
import sys
import textwrap

from worker_jobs import enqueue_marks

JOBS = 10_000

WORKER = textwrap.dedent(
    """
    import sqlite3, sys, threading, time
    from tarvon import Queue

    db, out = sys.argv[1], sys.argv[2]
    q = Queue(db_path=db, workers=4)
    ran = []

    @q.task(name="mark")
    def mark(i):
        ran.append(i)

    def stop_when_done():
        c = sqlite3.connect(db, timeout=30)
        while c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0] > 0:
            time.sleep(0.1)
        q.engine.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    q.run_worker(drain_timeout_secs=10)
    with open(out, "w") as f:
        f.write("\\n".join(map(str, ran)))
    """
)


def test_two_processes_complete_every_job_exactly_once(tmp_path):
    db = str(tmp_path / "shared.db")
    enqueue_marks(db, JOBS)
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    procs = [subprocess.Popen([sys.executable, str(script), db, str(tmp_path / f"ran{n}.txt")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(2)]
    for p in procs:
        _, err = p.communicate(timeout=240)
        assert p.returncode == 0, err
    ran = []
    for n in range(2):
        text = (tmp_path / f"ran{n}.txt").read_text()
        ran += [int(x) for x in text.split()] if text else []
    assert len(ran) == JOBS
    assert sorted(ran) == list(range(JOBS))
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0] == 0
        assert c.execute("SELECT COUNT(*) FROM archived_jobs WHERE status = 2").fetchone()[0] == JOBS
        assert c.execute("SELECT COUNT(*) FROM execution_claims").fetchone()[0] == 0
        assert c.execute("SELECT COUNT(*) FROM dead_letter").fetchone()[0] == 0
