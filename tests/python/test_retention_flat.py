"""A busy store with short retention windows stays flat, on every store: jobs complete continuously past the windows
while the elected worker purges the archive and the per-job records behind it, so what the store keeps stops growing
with the jobs it has run, and once the work stops it goes back to what it held before the jobs came (on Redis: the
same number of keys)."""

import threading
import time

import pytest
from redis_fixtures import RedisClient
from worker_jobs import WorkerThread, wait_until

pytestmark = [pytest.mark.usefixtures("no_queue_ref"), pytest.mark.long_running]

# Every retention window one second long (the knob takes whole seconds).
WINDOWS = dict.fromkeys(("archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"), 1)
# How many jobs the busy phase runs at the least, and how many times what the archive holds at its fullest (over
# the last SPAN seconds) it must have run by then: an archive that grows with the jobs never gets there.
BUSY_JOBS = 1500
RUN_TIMES_KEPT = 6
SPAN = 2.0
IN_FLIGHT = 40


def records(store):
    """What grows with the jobs a store has run: on Redis the names of the keys of its database (but its locks, one
    per held lock and gone with its time to live); on the SQL stores the number of live and archived jobs and of
    their metric rows."""
    if store.kind == "redis":
        url = store.options["db_url"]
        client = RedisClient(url, int(url.rsplit("/", 1)[1]))
        try:
            return {k.decode() for k in client.command("KEYS", "*") if not k.startswith(b"tarvon:lock:")}
        finally:
            client.close()
    return sum(store.count(table) for table in ("jobs", "archived_jobs", "task_metrics"))


def left_over(now, baseline):
    """What `now` holds beyond `baseline`: key names on Redis, a count of rows on the SQL stores."""
    return sorted(now - baseline) if isinstance(now, set) else max(0, now - baseline)


def test_a_busy_store_with_short_windows_stays_flat(store):
    q = store.queue(workers=4, retention=WINDOWS, scheduler_cleanup_interval=1, scheduler_poll_interval_ms=5)
    ran = []

    @q.task(name="tick")
    def tick():
        ran.append(1)
        return b"r" * 64

    worker = WorkerThread(q.run_worker, drain_timeout_secs=5)
    stop = threading.Event()
    enqueued = [0]

    def produce():
        while not stop.is_set():
            if enqueued[0] - len(ran) >= IN_FLIGHT:
                time.sleep(0.001)
                continue
            q.enqueue("tick")
            enqueued[0] += 1

    try:
        # A first round, purged: what the store holds with no job kept.
        for _ in range(20):
            q.enqueue("tick")
        enqueued[0] = 20
        assert wait_until(lambda: len(ran) == 20 and store.count("archived_jobs") == 0, timeout=120)
        baseline = records(store)

        producer = threading.Thread(target=produce, daemon=True)
        producer.start()
        samples = []  # (when, archived jobs)

        def flat():
            now = time.monotonic()
            samples.append((now, store.count("archived_jobs")))
            recent = [kept for when, kept in samples if when >= now - SPAN]
            busy = len(ran) - 20
            return busy >= BUSY_JOBS and samples[0][0] <= now - SPAN and busy >= RUN_TIMES_KEPT * max(recent)

        reached = wait_until(flat, timeout=180)
        stop.set()
        producer.join(60)
        assert reached, (f"the archive kept growing: {len(ran) - 20} jobs run, "
                         f"{samples[-1][1]} archived, at most {max(k for _, k in samples)}")
        assert max(k for _, k in samples) < len(ran) - 20

        # Once the work stops, the last windows pass and the store holds what it held before the jobs came.
        assert wait_until(lambda: len(ran) == enqueued[0] and store.count("jobs") == 0
                          and store.count("archived_jobs") == 0, timeout=120)
        assert wait_until(lambda: not left_over(records(store), baseline), timeout=60), \
            left_over(records(store), baseline)
    finally:
        stop.set()
        worker.stop(q.engine)
