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
#include <vector>

#include "core/sql/expr.h"
#include "core/sql/list_tests.h"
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
// One row exactly when the log subscription exists.
Select topic_subscriptions_log_exists_select(std::string topic, std::string subscription_name);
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

}  // namespace tarvon::sql
