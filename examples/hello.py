"""Opens a queue on the default SQLite store and enqueues a few jobs.

Workers are not available from Python yet, so the jobs stay pending in the store.
"""

import cloudpickle

from tarvon._tarvon import VeZadad

queue = VeZadad()  # .tarvon/tarvon.db, created and migrated on first use
print(f"opened {queue!r}")

job = queue.enqueue("reports.build", cloudpickle.dumps((("2026-12",), {})), queue="reports")
print(f"enqueued {job.task_name} as {job.id} ({job.status}) on queue {job.queue!r}")

later = queue.enqueue("emails.send", cloudpickle.dumps((("ada@example.com",), {})), delay_seconds=60)
print(f"enqueued {later.task_name} due in 60 s: {later.id} ({later.status})")

batch = queue.enqueue_batch(
    ["thumbnails.make"] * 5, [cloudpickle.dumps(((n,), {})) for n in range(5)], queues=["images"] * 5
)
print(f"enqueued a batch of {len(batch)} jobs; first {batch[0].id}")
