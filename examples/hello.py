"""Quick start: enqueue jobs on the default store and run a worker in this process that completes them.

Opens (and on first use creates) the SQLite store `.tarvon/tarvon.db` in the working directory, registers three
tasks, enqueues a few jobs, and runs a worker until every job it enqueued has finished: one task succeeds at once,
one fails once and succeeds on its retry, one keeps failing and ends in the dead-letter queue. Prints each step and
a short summary.
"""

import threading
import time

from tarvon import EventType, Queue, current_job

queue = Queue()  # .tarvon/tarvon.db, created and migrated on first use
mine = set()  # ids of the jobs this run enqueued
finished = {}  # job id -> "completed" or "dead"
lock = threading.Lock()
attempts_seen = set()


def note(job_id, how):
    with lock:
        if job_id in mine:
            finished[job_id] = how


@queue.task(name="thumbnails.make")
def make_thumbnail(n):
    time.sleep(0.05)  # pretend to resize an image
    note(current_job().job_id, "completed")
    return f"thumb-{n}.png"


@queue.task(name="emails.send", max_retries=2)
def send_email(address):
    job = current_job()
    if job.job_id not in attempts_seen:  # the first attempt meets a flaky mail server
        attempts_seen.add(job.job_id)
        raise ConnectionError(f"mail server busy, {address} must wait")
    note(job.job_id, "completed")
    return f"sent to {address}"


@queue.task(name="reports.build", max_retries=1)
def build_report(month):
    raise ValueError(f"no data for {month}")


def on_retry(kind, data):
    # retry_count counts the retries made before the attempt that failed: this is retry retry_count + 1.
    print(f"  retrying {data['task_name']} {data['job_id'][-12:]} (retry {data['retry_count'] + 1}): "
          f"{data['error'].splitlines()[0]}")


def on_dead(kind, data):
    print(f"  dead-lettered {data['task_name']} {data['job_id'][-12:]} after its retries")
    note(data["job_id"], "dead")


queue.on_event(EventType.JOB_RETRYING, on_retry)
queue.on_event(EventType.JOB_DEAD, on_dead)

print(f"opened {queue!r}")
batch = [make_thumbnail.delay(n) for n in range(5)]
print(f"enqueued a batch of {len(batch)} jobs for thumbnails.make; first {batch[0].id}")
email = send_email.delay("ada@example.com")
print(f"enqueued emails.send as {email.id} ({email.status})")
report = build_report.delay("2026-13")
print(f"enqueued reports.build as {report.id} ({report.status})")
mine.update(job.id for job in [*batch, email, report])


def stop_when_done(started):
    while True:
        with lock:
            done = len(finished)
        if done == len(mine):
            break
        time.sleep(0.05)
    print(f"all {done} jobs finished after {time.monotonic() - started:.2f} s; stopping the worker")
    queue.engine.request_shutdown()


print("running a worker (Ctrl-C stops it early)...")
started = time.monotonic()
threading.Thread(target=stop_when_done, args=(started,), daemon=True).start()
queue.run_worker(drain_timeout_secs=5)

completed = sum(1 for how in finished.values() if how == "completed")
dead = sum(1 for how in finished.values() if how == "dead")
print(f"summary: {completed} completed, {dead} dead-lettered, {len(mine)} enqueued")
