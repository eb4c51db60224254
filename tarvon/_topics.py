"""The topic methods of `tarvon.Queue`: publishing, declared topics, subscriptions, and the consumption of log
topics by cursor or by lease, with their backlog and lag snapshots.

Each method hands its arguments unchanged to the method of the same name on the queue's engine (`VeZadad`), so
errors, defaults and results are the engine's own.
"""

from __future__ import annotations

from typing import Any, Optional


class QueueTopics:
    """Mixin of `tarvon.Queue`: needs `self.engine`."""

    engine: Any

    # -- publishing -------------------------------------------------------------------------------------------------

    def publish(self, /, topic: str, payload: bytes, idempotency_key: Optional[str] = None,
                metadata: Optional[str] = None, notes: Optional[str] = None, priority: Optional[int] = None,
                delay_seconds: Optional[float] = None, max_retries: Optional[int] = None,
                timeout: Optional[int] = None, expires: Optional[float] = None,
                result_ttl: Optional[int] = None) -> list:
        """Publish a payload to a topic: one job per active subscription.
        Returns the created jobs — empty when nothing is subscribed.
        """
        return self.engine.publish(topic, payload, idempotency_key, metadata, notes, priority, delay_seconds,
                                   max_retries, timeout, expires, result_ttl)

    # -- topics and subscriptions -----------------------------------------------------------------------------------

    def declare_topic(self, /, name: str, mode: str, retention_ms: Optional[int] = None) -> None:
        """Declare a topic (idempotent). A declared log topic retains its publishes
        even with no subscriber; `retention_ms` bounds a sub-less backlog.
        """
        return self.engine.declare_topic(name, mode, retention_ms)

    def list_declared_topics(self, /) -> list:
        """Every declared topic: `(name, mode, retention_ms, created_at)`."""
        return self.engine.list_declared_topics()

    def register_subscription(self, /, topic: str, subscription_name: str, task_name: str, queue: str = "default",
                              durable: bool = True, owner_worker_id: Optional[str] = None,
                              priority: Optional[int] = None, max_retries: Optional[int] = None,
                              timeout_ms: Optional[int] = None, mode: str = "fanout") -> None:
        """Insert or update a topic subscription (idempotent on topic + name).

        `priority`/`max_retries`/`timeout_ms` (already in milliseconds) persist
        the subscriber task's own delivery settings so a producer-only process
        can apply them without loading the task.
        """
        return self.engine.register_subscription(topic, subscription_name, task_name, queue, durable,
                                                 owner_worker_id, priority, max_retries, timeout_ms, mode)

    def list_subscriptions(self, /, topic: Optional[str] = None) -> list:
        """List subscriptions — all of them, or only a topic's active ones."""
        return self.engine.list_subscriptions(topic)

    def unsubscribe(self, /, topic: str, subscription_name: str) -> bool:
        """Remove a subscription. Returns false if none matched."""
        return self.engine.unsubscribe(topic, subscription_name)

    def set_subscription_active(self, /, topic: str, subscription_name: str, active: bool) -> bool:
        """Pause (false) or resume (true) a subscription without unregistering it."""
        return self.engine.set_subscription_active(topic, subscription_name, active)

    def reap_ephemeral_subscriptions(self, /, worker_id: Optional[str] = None) -> int:
        """Drop ephemeral subscriptions whose owning worker is gone. Runs on the
        heartbeat cadence, after the dead-worker reap has pruned the registry.

        Gated behind the same reaper election as the dead-worker reap: only the
        leader sweeps, so the scan runs once per cluster rather than once per
        worker. A non-leader returns 0. `worker_id` is the election owner.
        """
        return self.engine.reap_ephemeral_subscriptions(worker_id)

    # -- consuming log topics ---------------------------------------------------------------------------------------

    def read_topic_messages(self, /, topic: str, subscription_name: str, limit: int) -> list:
        """Messages after a log subscription's cursor, oldest first, `<= limit`:
        `(id, payload, metadata, notes, created_at)`. Cursor resolved server-side.
        """
        return self.engine.read_topic_messages(topic, subscription_name, limit)

    def ack_topic_cursor(self, /, topic: str, subscription_name: str, cursor: str) -> bool:
        """Advance a log subscription's cursor to `cursor` (monotonic). Returns
        false when nothing advanced.
        """
        return self.engine.ack_topic_cursor(topic, subscription_name, cursor)

    def lease_topic_messages(self, /, topic: str, subscription_name: str, limit: int, visibility_ms: int) -> list:
        """Lease up to `limit` available messages for `visibility_ms`, tracking
        per-message state so a nack or lease timeout redelivers just that message.
        The window is timed by the store's clock. Returns
        `(id, payload, metadata, notes, created_at)` tuples.
        """
        return self.engine.lease_topic_messages(topic, subscription_name, limit, visibility_ms)

    def ack_message(self, /, topic: str, subscription_name: str, message_id: str) -> bool:
        """Ack one leased message — done, never redelivered. False if nothing to ack."""
        return self.engine.ack_message(topic, subscription_name, message_id)

    def nack_message(self, /, topic: str, subscription_name: str, message_id: str) -> bool:
        """Nack one leased message — redeliver it now. False if nothing to nack."""
        return self.engine.nack_message(topic, subscription_name, message_id)

    def topic_backlog_stats(self, /) -> list:
        """Backlog/lag snapshot per subscription:
        `(topic, subscription, task_name, queue, active, durable, pending,
        running, dead, oldest_pending_age_ms)`.
        """
        return self.engine.topic_backlog_stats()

    def topic_log_stats(self, /) -> list:
        """Per-log-subscription lag snapshot:
        `(topic, subscription, cursor, lag, oldest_unacked_age_ms)`.
        """
        return self.engine.topic_log_stats()
