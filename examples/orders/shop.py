"""Enqueues one charge for each order given on the command line and prints its outcome once a worker has run
it: `python shop.py o-1:1250 o-2:0` (the second fails with a ValueError, which is not retried: it goes straight
to the dead-letter queue).
"""

from __future__ import annotations

import sys
import time

from app import charge, queue
from tarvon import JobResult


def wait_for(job_id: str, timeout: float = 60.0) -> JobResult:
    """The job's outcome once it has finished, reading it again every 0.1 s."""
    deadline = time.monotonic() + timeout
    while True:
        result = queue.get_result(job_id)
        if result is not None and result.finished:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"job {job_id} did not finish within {timeout} s: is worker.py running?")
        time.sleep(0.1)


def main(orders: list[str]) -> None:
    ids = []
    for order in orders:
        order_id, cents = order.split(":")
        job = charge.delay(order_id, int(cents))
        ids.append(job.id)
    for job_id in ids:
        outcome = wait_for(job_id)
        if outcome.succeeded:
            print(f"{job_id} {outcome.status}: {outcome.result}")
        else:
            first_line = (outcome.error or "").partition("\n")[0]  # the traceback follows it
            print(f"{job_id} {outcome.status} after {outcome.retry_count} retries: {first_line}")


if __name__ == "__main__":
    main(sys.argv[1:])
