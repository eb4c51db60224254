// Conflict targets: the key columns named after " ON CONFLICT" whose unique
// index decides that a row already exists. Written bare (never qualified)
// inside one pair of parentheses: " (topic, subscription_name)".
//
// rate_limits, execution_claims and distributed_locks have a target on
// PostgreSQL only (SQLite writes those rows another way); circuit_breakers,
// dashboard_settings, topics, topic_subscriptions and topic_deliveries have
// one in both dialects. workers have none: a worker is keyed by its id and
// namespace, whose unique index holds expressions (the default namespace
// is NULL), so a registration updates, then inserts.
#pragma once

#include <vector>

#include "core/sql/dialect.h"
#include "core/sql/schema.h"

namespace tarvon::sql {

std::vector<Column> rate_limits_conflict_target();          // (key)
std::vector<Column> circuit_breakers_conflict_target();     // (task_name)
std::vector<Column> execution_claims_conflict_target();     // (job_id)
std::vector<Column> distributed_locks_conflict_target();    // (lock_name)
std::vector<Column> dashboard_settings_conflict_target();   // (key)
std::vector<Column> topics_conflict_target();               // (name)
std::vector<Column> topic_subscriptions_conflict_target();  // (topic, subscription_name)
std::vector<Column> topic_deliveries_conflict_target();     // (topic, subscription_name, message_id)

// The target of `table` in `dialect`; empty when the table has none there.
std::vector<Column> conflict_target(Table table, Dialect dialect);

}  // namespace tarvon::sql
