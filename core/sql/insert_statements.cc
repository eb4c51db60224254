/*
 * Builds INSERT statements as data, without running them. A row struct is turned into column
 * values by its table's *_insert_values function, single wraps them in an Insert, and
 * with_conflict or replaced then adds what happens when a stored row collides. The upserts pair
 * the insert values with a changeset that applies only on a collision. The batch forms collect
 * many rows into one Insert and fall back to a SELECT when there are none. No state is kept
 * between calls.
 */
#include "core/sql/insert_statements.h"

#include "core/sql/changesets.h"
#include "core/sql/conflict_targets.h"

namespace tarvon::sql {

namespace {

// Leaves conflict, replace and returning at their defaults, so a statement returned straight from
// here is a plain INSERT and a uniqueness violation comes back as a database error.
Insert single(Table table, InsertRow row) {
  Insert s;
  s.table = table;
  s.rows.push_back(std::move(row));
  return s;
}

// An empty target is passed only with do_update false: DO NOTHING may omit the target and then
// covers every uniqueness conflict, while PostgreSQL requires a target for DO UPDATE. With
// do_update false the changeset stays empty.
Statement with_conflict(Insert s, std::vector<Column> target, bool do_update, Changeset set = {}) {
  s.conflict = OnConflict{std::move(target), do_update, std::move(set)};
  return s;
}

// SQLite's REPLACE deletes the colliding row and inserts the new one, so nothing of the old row
// survives. That is why no target or changeset goes with it.
Statement replaced(Insert s) {
  s.replace = true;
  return s;
}

}  // namespace

Statement jobs_insert(const JobsInsertRow& row) { return single(Table::jobs, jobs_insert_values(row)); }
Statement archived_jobs_insert(const Job& job) {
  return single(Table::archived_jobs, archived_jobs_insert_values(job));
}
Statement dead_letter_insert(const DeadLetterInsertRow& row) {
  return single(Table::dead_letter, dead_letter_insert_values(row));
}
Statement job_errors_insert(const JobError& row) {
  return single(Table::job_errors, job_errors_insert_values(row));
}
Statement job_dependencies_insert(const JobDependenciesInsertRow& row) {
  return single(Table::job_dependencies, job_dependencies_insert_values(row));
}
Statement periodic_tasks_insert(const PeriodicEntry& row) {
  return single(Table::periodic_tasks, periodic_tasks_insert_values(row));
}
Statement task_metrics_insert(const MetricEntry& row) {
  return single(Table::task_metrics, task_metrics_insert_values(row));
}
Statement replay_history_insert(const ReplayHistoryEntry& row) {
  return single(Table::replay_history, replay_history_insert_values(row));
}
Statement task_logs_insert(const LogEntry& row) {
  return single(Table::task_logs, task_logs_insert_values(row));
}
Statement queue_state_insert(const QueueStateInsertRow& row) {
  return single(Table::queue_state, queue_state_insert_values(row));
}
Statement topic_messages_insert(const TopicMessage& row) {
  return single(Table::topic_messages, topic_messages_insert_values(row));
}
Statement job_steps_insert(const JobStepsInsertRow& row) {
  return single(Table::job_steps, job_steps_insert_values(row));
}
Statement execution_claims_insert(const ExecutionClaimsInsertRow& row) {
  return single(Table::execution_claims, execution_claims_insert_values(row));
}

// attempts_increment reaches only the changeset: a first delivery stores the row's own values, and
// the increment counts only when the delivery already exists. With 2 stored attempts and an
// increment of 1, the collision leaves 3.
Statement topic_deliveries_upsert_on_delivery(const TopicDeliveriesInsertRow& row, int32_t attempts_increment) {
  return with_conflict(single(Table::topic_deliveries, topic_deliveries_insert_values(row)),
                       topic_deliveries_conflict_target(), true,
                       topic_deliveries_lease_changeset(row.acked, attempts_increment, row.lease_expires_at,
                                                        row.delivered_at));
}

Statement dashboard_settings_upsert_on_key(const DashboardSettingsInsertRow& row) {
  return with_conflict(single(Table::dashboard_settings, dashboard_settings_insert_values(row)),
                       dashboard_settings_conflict_target(), true,
                       dashboard_settings_value_changeset(row.value, row.updated_at));
}

// Takes the same row as the upsert on the key, but a setting already stored keeps its value and
// updated_at.
Statement dashboard_settings_insert_ignore(const DashboardSettingsInsertRow& row) {
  return with_conflict(single(Table::dashboard_settings, dashboard_settings_insert_values(row)), {}, false);
}

Statement topic_subscriptions_upsert_on_subscription(const SubEntry& row) {
  return with_conflict(single(Table::topic_subscriptions, topic_subscriptions_insert_values(row)),
                       topic_subscriptions_conflict_target(), true, topic_subscriptions_upsert_changeset(row));
}

// On a collision only mode and retention_ms are taken from the entry; whatever else it carries
// matters only when the topic is new.
Statement topics_upsert_on_name(const std::string& name, const TopicEntry& entry) {
  return with_conflict(single(Table::topics, topics_insert_values(name, entry)), topics_conflict_target(), true,
                       topics_declare_changeset(entry.mode, entry.retention_ms));
}

Statement audit_log_insert_ignore(const AuditRecord& row) {
  return with_conflict(single(Table::audit_log, audit_log_insert_values(row)), {}, false);
}

Statement rate_limits_replace(const RateLimitsInsertRow& row) {
  return replaced(single(Table::rate_limits, rate_limits_insert_values(row)));
}
Statement distributed_locks_replace(const LockInfo& row) {
  return replaced(single(Table::distributed_locks, distributed_locks_insert_values(row)));
}

// Updates the colliding row in place through the changeset, where the REPLACE form deletes and
// reinserts it.
Statement rate_limits_upsert_on_key(const RateLimitsInsertRow& row) {
  return with_conflict(single(Table::rate_limits, rate_limits_insert_values(row)), rate_limits_conflict_target(),
                       true, rate_limits_upsert_changeset(row));
}

Statement circuit_breakers_upsert_on_task_name(const CircuitBreakerState& row) {
  return with_conflict(single(Table::circuit_breakers, circuit_breakers_insert_values(row)),
                       circuit_breakers_conflict_target(), true, circuit_breakers_upsert_changeset(row));
}

Statement workers_insert(const WorkerRecord& row) { return single(Table::workers, workers_insert_values(row)); }

// A job already claimed is no error: the statement then inserts no row, and having no RETURNING
// list, it shows this only in the affected-row count.
Statement execution_claims_insert_ignore_on_job_id(const ExecutionClaimsInsertRow& row) {
  return with_conflict(single(Table::execution_claims, execution_claims_insert_values(row)),
                       execution_claims_conflict_target(), false);
}

// The condition is false for every row, so the statement is valid SQL that yields nothing. Its
// single constant column differs from the claim batch's two returned columns, which does not
// matter as no row ever arrives.
Statement empty_batch_select(Table table) {
  Select s;
  s.columns = {fixed("1")};
  s.from = table;
  s.where = fixed("1=0");
  return s;
}

Statement jobs_batch_insert(std::span<const JobsInsertRow> rows) {
  // An INSERT with no rows has no valid SQL form, so the empty case must leave before the Insert
  // is built.
  if (rows.empty()) return empty_batch_select(Table::jobs);
  Insert s;
  s.table = Table::jobs;
  // There is no conflict clause, so one row that breaks a uniqueness rule fails the whole
  // statement and none of the batch is stored.
  for (const JobsInsertRow& r : rows) s.rows.push_back(jobs_insert_values(r));
  return s;
}

// The returned rows tell the caller which claims it won. Of three rows with one job already
// claimed, two pairs come back, and the absent job_id is the lost claim. A job_id listed twice is
// inserted once, from its first row.
Statement execution_claims_batch_claim_insert(const std::vector<ExecutionClaimsInsertRow>& rows) {
  if (rows.empty()) return empty_batch_select(Table::execution_claims);
  Insert s;
  s.table = Table::execution_claims;
  for (const ExecutionClaimsInsertRow& r : rows) s.rows.push_back(execution_claims_insert_values(r));
  s.conflict = OnConflict{execution_claims_conflict_target(), false, {}};
  // PostgreSQL's RETURNING skips rows passed over by DO NOTHING; changing the conflict to an
  // update would also return claims that were already held.
  s.returning = {ref(col::execution_claims::job_id), ref(col::execution_claims::epoch)};
  return s;
}

}  // namespace tarvon::sql
