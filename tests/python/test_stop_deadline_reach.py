"""A worker's stop bounds the worker's own store calls only: a call the user makes on another thread while the worker
drains keeps its own bound (call_timeout) and is never cut by the drain, while the worker's calls stuck behind the
same lock end by the stop's deadline."""

import subprocess
import threading

import cloudpickle

from durability_helpers import wait_for

from tarvon import Queue

BULK = 10_000


def test_a_purge_from_the_main_thread_during_a_workers_drain_completes(pg_url, schema):
    q = Queue(backend="postgres", db_url=pg_url, schema=schema)
    release = threading.Event()

    @q.task(name="block")
    def block():
        release.wait(60)

    q.engine.enqueue_batch(["noop"] * BULK, [b"x"] * BULK, queues=["bulk"] * BULK)
    held = q.engine.enqueue("block", cloudpickle.dumps(((), {})))
    ended = []

    def run():
        try:
            q.run_worker(drain_timeout_secs=1)
        except RuntimeError as e:
            ended.append(str(e))

    worker = threading.Thread(target=run)
    worker.start()
    holder = None
    try:
        assert wait_for(lambda: q.engine.get_job(held.id).status == "running", 60)
        # Every statement on the jobs table now waits: the worker's drain writes and the user's purge alike.
        holder = subprocess.Popen(["psql", pg_url, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdin.write(f'BEGIN; LOCK TABLE "{schema}".jobs IN ACCESS EXCLUSIVE MODE; SELECT \'locked\';\n')
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "locked"
        q.engine.request_shutdown()

        def let_go_after_the_drain():
            # The worker has ended, its stop's deadline long past: only then may the purge's statements run.
            worker.join(120)
            holder.stdin.write("COMMIT;\n")
            holder.stdin.close()

        threading.Thread(target=let_go_after_the_drain, daemon=True).start()
        purged = q.purge_queue("bulk")
        assert purged == BULK
        assert not worker.is_alive()
        # The worker's own writes met the same lock and were cut by its stop, which its error says in words: the
        # statement cancelled, or (when the cancel's answer did not come in time) its connection given up.
        assert len(ended) == 1 and "(the worker is stopping: its store calls end by its drain's deadline)" in ended[0], \
            ended
        assert ("the call was cut at its deadline (the worker is stopping" in ended[0]
                or "did not answer by the call's deadline (the worker is stopping" in ended[0]), ended
        assert q.engine.list_jobs(queue="bulk", status="pending", limit=1) == []
    finally:
        release.set()
        worker.join(120)
        if holder is not None:
            holder.kill()
            holder.wait()
