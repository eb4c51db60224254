// The topic statements: declared topics, subscriptions, the message log of
// log-mode topics and its per-subscription delivery rows.
//
// Message ids are time-ordered UUIDs compared as text, so "id > cursor" and
// "ORDER BY id" follow publication order. A log-mode subscription is matched
// by topic, name and the mode "log", so the reads of a log subscription never
// see a fanout subscription of the same name. Only the lease read and the
// reads after a cursor have an ORDER BY; every other listing comes in the
// database's order. No statement here carries a row lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/expr.h"
#include "core/sql/list_predicates.h"
#include "core/sql/render.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// The mode of a subscription that follows the message log with a cursor.
inline constexpr const char* kLogMode = "log";

// topic, subscription_name, task_name, queue, active, durable,
// owner_worker_id, created_at, priority, max_retries, timeout_ms, mode,
// cursor: a SubEntry field by field.
std::vector<Expr> topic_subscriptions_select_columns();
std::vector<Expr> topic_subscriptions_topic_name_columns();         // topic, subscription_name
std::vector<Expr> topic_subscriptions_topic_cursor_columns();       // topic, cursor
std::vector<Expr> topic_subscriptions_topic_name_cursor_columns();  // topic, subscription_name, cursor
// name, mode, retention_ms, created_at: a TopicEntry.
std::vector<Expr> topics_select_columns();

// (((topic = ?) AND (subscription_name = ?)) AND (mode = ?)), mode bound "log".
Expr log_subscription_match(std::string topic, std::string subscription_name);

// Every subscription.
Select topic_subscriptions_list_select();
// The topic's active subscriptions, oldest registration first, ties by name.
Select topic_subscriptions_active_select(std::string topic);
// The cursor of a log subscription: no row when there is none, a NULL cursor
// when it has acknowledged nothing yet.
Select topic_subscriptions_cursor_select(std::string topic, std::string subscription_name);
// One row exactly when the log subscription exists: its name and the store's
// clock (store_now_ms), read by the same statement. The lease starts with it,
// so that it learns whether it has a subscription to lease for and the time
// it stamps and judges by in one round trip.
Select topic_subscriptions_log_clock_select(std::string topic, std::string subscription_name);
// topic, subscription_name, cursor of every log subscription (lag snapshot).
Select topic_subscriptions_log_positions_select();
// topic, subscription_name of every log subscription (message purge).
Select topic_subscriptions_log_names_select();
// topic, cursor of every log subscription (the purge's per-topic bound).
Select topic_subscriptions_log_cursors_select();

// Every declared topic.
Select topics_list_select();
// One declared topic, or none.
Select topics_by_name_select(std::string name);

// id, topic, payload, metadata, notes, created_at, expires_at: a TopicMessage.
std::vector<Expr> topic_messages_select_columns();
// COUNT(*), min(created_at): the backlog and its oldest message (NULL when
// there is none).
std::vector<Expr> topic_messages_backlog_columns();

// topic_messages LEFT OUTER JOIN topic_deliveries ON the delivery row of the
// message for this subscription. The subscription stands in the ON condition,
// so a message without such a row still comes back once, with NULL delivery
// columns.
Join topic_messages_join_deliveries_on(std::string subscription_name);

// The messages a subscription may lease now: no delivery row for it, or an
// unacknowledged one whose lease ended at or before now; oldest id first.
// Binds: subscription, topic, false, now, limit.
Select topic_messages_lease_select(std::string topic, std::string subscription_name, int64_t now_ms,
                                   int64_t limit);
// The topic's messages after the cursor (from the first without one), oldest
// id first.
Select topic_messages_after_cursor_select(std::string topic, std::optional<std::string> cursor, int64_t limit);
// Count and oldest creation time of the messages after the cursor.
Select topic_messages_backlog_select(std::string topic, std::optional<std::string> cursor);
// The purge's three id reads: the oldest ids of a topic, the ids at or below
// a bound, and the expired ids (expires_at set and <= now).
Select topic_messages_oldest_ids_select(std::string topic, int64_t limit);
Select topic_messages_ids_upto_select(std::string topic, std::string upto_id, int64_t limit);
Select topic_messages_expired_ids_select(int64_t now_ms, int64_t limit);

// message_id, COUNT(*).
std::vector<Expr> topic_deliveries_message_count_columns();
// topic, subscription_name.
std::vector<Expr> topic_deliveries_subscription_columns();
// Per listed message of the topic, its delivery rows with the given acked
// flag; a message without such rows is absent. Grouped by message_id.
Select topic_deliveries_acked_counts_select(std::string topic, IdList message_ids, bool acked);
// The distinct (topic, subscription) pairs that hold delivery rows.
Select topic_deliveries_subscription_pairs_select();

// Fixed PostgreSQL texts of the topic lease, sent as they stand with their
// own "$n" markers; columns bare as in catalog_coord.h's fixed texts.
//
// The messages the subscription may lease at $4, oldest first, each row taken
// locked and rows a concurrent lease holds skipped: leases of one
// subscription run side by side on disjoint messages. The lock sits on the
// message row (a delivery row may not exist yet).
inline constexpr std::string_view kPgTopicMessagesLeaseSelect =
    "SELECT topic_messages.id, topic_messages.topic, topic_messages.payload, topic_messages.metadata, "
    "topic_messages.notes, topic_messages.created_at, topic_messages.expires_at "
    "FROM topic_messages LEFT OUTER JOIN topic_deliveries ON (topic_deliveries.topic = topic_messages.topic "
    "AND topic_deliveries.subscription_name = $1 AND topic_deliveries.message_id = topic_messages.id) "
    "WHERE topic_messages.topic = $2 AND (topic_deliveries.message_id IS NULL OR "
    "(topic_deliveries.acked = $3 AND topic_deliveries.lease_expires_at <= $4)) "
    "ORDER BY topic_messages.id ASC LIMIT $5 FOR UPDATE OF topic_messages SKIP LOCKED";
// Writes the lease only while the message is still available on the latest
// committed delivery row; no row written: the message is not this lease's.
inline constexpr std::string_view kPgTopicDeliveriesLeaseUpsert =
    "INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, attempts, lease_expires_at, "
    "delivered_at) VALUES ($1, $2, $3, $4, 1, $5, $6) "
    "ON CONFLICT (topic, subscription_name, message_id) DO UPDATE SET acked = $4, "
    "attempts = topic_deliveries.attempts + 1, lease_expires_at = $5, delivered_at = $6 "
    "WHERE topic_deliveries.acked = $4 AND topic_deliveries.lease_expires_at <= $6";

// The texts above with their values. The select: subscription, topic, false,
// now, limit. The upsert: topic, subscription, message id, false, lease end,
// now.
Rendered pg_topic_messages_lease_select(std::string topic, std::string subscription_name, int64_t now_ms,
                                        int64_t limit);
Rendered pg_topic_deliveries_lease_upsert(std::string topic, std::string subscription_name, std::string message_id,
                                          int64_t lease_end_ms, int64_t now_ms);

}  // namespace tarvon::sql
