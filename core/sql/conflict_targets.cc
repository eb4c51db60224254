/*
 * Builds the column lists that decide which existing row an upsert collides with. The per-table
 * functions know nothing of dialects and return their columns unconditionally; conflict_target
 * lays the dialect rule over them, so a caller that goes straight to a per-table function skips
 * that rule. An empty vector is the answer for "no target", not a failure.
 */
#include "core/sql/conflict_targets.h"

namespace tarvon::sql {

std::vector<Column> rate_limits_conflict_target() { return {col::rate_limits::key}; }
std::vector<Column> circuit_breakers_conflict_target() { return {col::circuit_breakers::task_name}; }
std::vector<Column> execution_claims_conflict_target() { return {col::execution_claims::job_id}; }
std::vector<Column> distributed_locks_conflict_target() { return {col::distributed_locks::lock_name}; }
std::vector<Column> dashboard_settings_conflict_target() { return {col::dashboard_settings::key}; }
std::vector<Column> topics_conflict_target() { return {col::topics::name}; }
std::vector<Column> topic_subscriptions_conflict_target() {
  return {col::topic_subscriptions::topic, col::topic_subscriptions::subscription_name};
}
std::vector<Column> topic_deliveries_conflict_target() {
  return {col::topic_deliveries::topic, col::topic_deliveries::subscription_name, col::topic_deliveries::message_id};
}

// For rate_limits this gives {key} on PostgreSQL and {} on SQLite, while topics gives {name} on
// both.
std::vector<Column> conflict_target(Table table, Dialect dialect) {
  const bool pg = dialect == Dialect::Postgres;
  switch (table) {
    case Table::rate_limits:
      return pg ? rate_limits_conflict_target() : std::vector<Column>{};
    case Table::circuit_breakers:
      return circuit_breakers_conflict_target();
    case Table::execution_claims:
      return pg ? execution_claims_conflict_target() : std::vector<Column>{};
    case Table::distributed_locks:
      return pg ? distributed_locks_conflict_target() : std::vector<Column>{};
    case Table::dashboard_settings:
      return dashboard_settings_conflict_target();
    case Table::topics:
      return topics_conflict_target();
    case Table::topic_subscriptions:
      return topic_subscriptions_conflict_target();
    case Table::topic_deliveries:
      return topic_deliveries_conflict_target();
    // Tables without a case, such as jobs, end here silently, so a table that gains an upsert
    // needs its own case above.
    default:
      return {};
  }
}

}  // namespace tarvon::sql
