/*
 * Turns a record or row struct into the values of its table's INSERT. Each of the value functions
 * passes the row, its field description and a column list to record_insert_values, so which
 * columns are written, and in what order, is decided by the lists in the header. Jobs, dead
 * letters and topics also pass extra values that their record does not hold as fields; these must
 * match the extra columns of the list in number and order.
 */
#include "core/sql/insert_rows.h"

#include <array>

namespace tarvon::sql {

namespace {

// The values of the extra columns topic and subscription_name.
std::array<std::optional<std::string>, 2> topic_pair(const std::optional<TopicOrigin>& origin) {
  // The empty braces give two empty optionals, so both columns count as absent and take their
  // schema defaults. With an origin the order must stay topic, then subscription, as the insert
  // lists name them.
  if (!origin) return {};
  return {origin->topic, origin->subscription};
}

}  // namespace

InsertRow jobs_insert_values(const JobsInsertRow& row) {
  // Position of payload within job_fields, looked up by name at compile time, so reordering the
  // description needs no change here.
  constexpr int kPayload = static_cast<int>(field_index(job_fields, "payload"));
  // row.job must be set, since it is dereferenced here and a default-built row holds nullptr. The
  // last argument is the field to bind empty; -1 is no field's index, so without lend_payload the
  // payload is bound like the rest.
  return record_insert_values(*row.job, job_fields, jobs_insert_list, topic_pair(row.origin),
                              row.lend_payload ? kPayload : -1);
}

InsertRow dead_letter_insert_values(const DeadLetterInsertRow& row) {
  return record_insert_values(*row.entry, dead_job_entry_fields, dead_letter_insert_list, topic_pair(row.origin));
}

std::vector<Column> archived_jobs_insert_columns() { return column_list(archived_jobs_columns); }

// Reads the same job_fields as a new job does, but through the archive's list, which includes the
// run's columns and has no topic pair.
InsertRow archived_jobs_insert_values(const Job& row) { return record_insert_values(row, job_fields, archived_jobs_columns); }
InsertRow job_errors_insert_values(const JobError& row) { return record_insert_values(row, job_error_fields, job_errors_columns); }
InsertRow task_metrics_insert_values(const MetricEntry& row) { return record_insert_values(row, metric_entry_fields, task_metrics_columns); }
InsertRow task_logs_insert_values(const LogEntry& row) { return record_insert_values(row, log_entry_fields, task_logs_columns); }
InsertRow replay_history_insert_values(const ReplayHistoryEntry& row) { return record_insert_values(row, replay_entry_fields, replay_history_columns); }
InsertRow circuit_breakers_insert_values(const CircuitBreakerState& row) { return record_insert_values(row, circuit_breaker_fields, circuit_breakers_columns); }
// Takes the insert list, not periodic_tasks_columns: with the latter, a last_run held by the entry
// would be written too. The same holds for cursor in topic_subscriptions below.
InsertRow periodic_tasks_insert_values(const PeriodicEntry& row) { return record_insert_values(row, periodic_entry_fields, periodic_tasks_insert_list); }
InsertRow topic_subscriptions_insert_values(const SubEntry& row) { return record_insert_values(row, sub_entry_fields, topic_subscriptions_insert_list); }
InsertRow audit_log_insert_values(const AuditRecord& row) { return record_insert_values(row, audit_record_fields, audit_log_columns); }
InsertRow job_dependencies_insert_values(const JobDependenciesInsertRow& row) { return record_insert_values(row, job_dependencies_row_fields, job_dependencies_columns); }
InsertRow rate_limits_insert_values(const RateLimitsInsertRow& row) { return record_insert_values(row, rate_limits_row_fields, rate_limits_columns); }
InsertRow workers_insert_values(const WorkerRecord& row) { return record_insert_values(row, worker_record_fields, workers_columns); }
InsertRow queue_state_insert_values(const QueueStateInsertRow& row) { return record_insert_values(row, queue_state_row_fields, queue_state_columns); }
InsertRow distributed_locks_insert_values(const LockInfo& row) { return record_insert_values(row, lock_info_fields, distributed_locks_columns); }
InsertRow execution_claims_insert_values(const ExecutionClaimsInsertRow& row) { return record_insert_values(row, execution_claims_row_fields, execution_claims_columns); }
InsertRow dashboard_settings_insert_values(const DashboardSettingsInsertRow& row) { return record_insert_values(row, dashboard_settings_row_fields, dashboard_settings_columns); }
InsertRow topics_insert_values(const std::string& name, const TopicEntry& entry) {
  // Extra values are passed as optionals, so the name is wrapped in one; as the key it is always
  // present.
  const std::array<std::optional<std::string>, 1> key = {name};
  return record_insert_values(entry, topic_entry_fields, topics_columns, key);
}
InsertRow topic_messages_insert_values(const TopicMessage& row) { return record_insert_values(row, topic_message_fields, topic_messages_columns); }
InsertRow topic_deliveries_insert_values(const TopicDeliveriesInsertRow& row) { return record_insert_values(row, topic_deliveries_row_fields, topic_deliveries_columns); }
// result is a std::string like the text fields; FieldKind::Bytes in job_steps_row_fields is what
// sets it apart as bytes.
InsertRow job_steps_insert_values(const JobStepsInsertRow& row) { return record_insert_values(row, job_steps_row_fields, job_steps_columns); }

}  // namespace tarvon::sql
