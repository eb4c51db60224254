"""The order pipeline's queue and tasks, imported by the worker (worker.py) and the shop that enqueues (shop.py).

The store is the SQLite file in ORDERS_DB (".tarvon/orders.db" when unset); for PostgreSQL build the queue with
`Queue(backend="postgres", db_url=..., schema="orders")` instead.
"""

from __future__ import annotations

import os

from tarvon import Queue

queue = Queue(db_path=os.environ.get("ORDERS_DB", ".tarvon/orders.db"))


@queue.task(name="orders.charge", max_retries=3, dont_retry_on=[ValueError])
def charge(order_id: str, amount_cents: int) -> dict[str, object]:
    """Charge an order; the returned dict is the job's result. A bad amount is not retried."""
    if amount_cents <= 0:
        raise ValueError(f"order {order_id}: nothing to charge")
    return {"order": order_id, "charged": amount_cents, "receipt": f"r-{order_id}"}


# Every day at 03:00:00 UTC. Six fields, seconds first: second minute hour day-of-month month day-of-week.
@queue.periodic("0 0 3 * * *", name="orders.nightly-report")
def nightly_report() -> str:
    """Runs without arguments on its schedule; every worker of this queue declares the schedule at start."""
    return "report written"
