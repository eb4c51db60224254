// Insert rows: the row each table's INSERT writes, and its column list.
//
// A table that keeps a record takes the record itself as its row (a
// JobError is the job_errors row) and its column list from the record's description
// (core/sql/record_columns.h), naming once where the table differs from the
// record. A table without a record of its own has a row struct with its
// description beside it. The insert list of each table is fixed (the same
// order and bind types in both dialects). An optional column (a
// std::optional field) that holds no value is absent, not NULL: PostgreSQL
// writes DEFAULT in its place and SQLite leaves the column out, so the
// schema default applies; so do the columns a list leaves out. The field for
// the column "namespace" is `ns`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/audit.h"
#include "core/records/circuit_breaker_state.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/records/metric.h"
#include "core/records/periodic.h"
#include "core/records/record_fields.h"
#include "core/records/registry.h"
#include "core/records/replay.h"
#include "core/records/task_log.h"
#include "core/records/topic.h"
#include "core/records/topic_origin.h"
#include "core/sql/record_columns.h"
#include "core/sql/schema.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// ---- tables that keep a record ----

// jobs: a new job. The run's columns (started_at, completed_at, result,
// error, progress) take their defaults; the topic pair, which a job keeps in
// its notes, follows has_deps.
inline constexpr TableColumns jobs_insert_list =
    record_columns(Table::jobs, job_fields, {"started_at", "completed_at", "result", "error", "progress"}, "has_deps",
                   {"topic", "subscription_name"});
// archived_jobs: a finished job; has_deps and debounce_key are not kept in the archive.
inline constexpr TableColumns archived_jobs_columns =
    record_columns(Table::archived_jobs, job_fields, {"has_deps", "debounce_key"});
// The jobs columns an archived row is copied from, one for one.
inline constexpr TableColumns archived_from_jobs_columns = on_table(Table::jobs, archived_jobs_columns);
// dead_letter: a dead job's entry, with the topic pair after dlq_retry_count.
inline constexpr TableColumns dead_letter_insert_list =
    record_columns(Table::dead_letter, dead_job_entry_fields, {}, "dlq_retry_count", {"topic", "subscription_name"});
inline constexpr TableColumns job_errors_columns = record_columns(Table::job_errors, job_error_fields);
inline constexpr TableColumns task_metrics_columns = record_columns(Table::task_metrics, metric_entry_fields);
inline constexpr TableColumns task_logs_columns = record_columns(Table::task_logs, log_entry_fields);
inline constexpr TableColumns replay_history_columns = record_columns(Table::replay_history, replay_entry_fields);
inline constexpr TableColumns circuit_breakers_columns = record_columns(Table::circuit_breakers, circuit_breaker_fields);
// periodic_tasks and topic_subscriptions: an insert leaves last_run and
// cursor to their defaults; a read takes every column.
inline constexpr TableColumns periodic_tasks_columns = record_columns(Table::periodic_tasks, periodic_entry_fields);
inline constexpr TableColumns periodic_tasks_insert_list =
    record_columns(Table::periodic_tasks, periodic_entry_fields, {"last_run"});
inline constexpr TableColumns topic_subscriptions_columns =
    record_columns(Table::topic_subscriptions, sub_entry_fields);
inline constexpr TableColumns topic_subscriptions_insert_list =
    record_columns(Table::topic_subscriptions, sub_entry_fields, {"cursor"});
inline constexpr TableColumns workers_columns = record_columns(Table::workers, worker_record_fields);
inline constexpr TableColumns distributed_locks_columns = record_columns(Table::distributed_locks, lock_info_fields);
// topics: a topic's record under its name.
inline constexpr TableColumns topics_columns = keyed_record_columns(Table::topics, "name", topic_entry_fields);
inline constexpr TableColumns topic_messages_columns = record_columns(Table::topic_messages, topic_message_fields);
// audit_log keeps principal_kind after outcome.
inline constexpr TableColumns audit_log_columns = record_columns_in_order(
    Table::audit_log, audit_record_fields,
    {"id", "namespace", "at_ms", "token_id", "principal", "operation", "target_kind", "target", "outcome",
     "principal_kind", "access"});

// The jobs row of `job` (which must outlive the row), with the topic pair
// from `origin`. With `lend_payload` the payload is bound empty: the writer
// binds the job's payload itself instead of copying it (a payload may be
// hundreds of megabytes).
struct JobsInsertRow {
  const Job* job = nullptr;
  std::optional<TopicOrigin> origin;
  bool lend_payload = false;
};
// The dead_letter row of `entry` (which must outlive the row).
struct DeadLetterInsertRow {
  const DeadJobEntry* entry = nullptr;
  std::optional<TopicOrigin> origin;
};

InsertRow jobs_insert_values(const JobsInsertRow& row);
InsertRow archived_jobs_insert_values(const Job& job);
std::vector<Column> archived_jobs_insert_columns();
InsertRow dead_letter_insert_values(const DeadLetterInsertRow& row);
InsertRow job_errors_insert_values(const JobError& row);
InsertRow task_metrics_insert_values(const MetricEntry& row);
InsertRow task_logs_insert_values(const LogEntry& row);
InsertRow replay_history_insert_values(const ReplayHistoryEntry& row);
InsertRow circuit_breakers_insert_values(const CircuitBreakerState& row);
InsertRow periodic_tasks_insert_values(const PeriodicEntry& row);
InsertRow topic_subscriptions_insert_values(const SubEntry& row);
InsertRow audit_log_insert_values(const AuditRecord& row);
InsertRow workers_insert_values(const WorkerRecord& row);
InsertRow distributed_locks_insert_values(const LockInfo& row);
InsertRow topics_insert_values(const std::string& name, const TopicEntry& entry);
InsertRow topic_messages_insert_values(const TopicMessage& row);

// ---- tables without a record of their own ----

struct JobDependenciesInsertRow {
  std::string id;
  std::string job_id;
  std::string depends_on_job_id;
};
inline constexpr RecordField<JobDependenciesInsertRow> job_dependencies_row_fields[] = {
    {"id", &JobDependenciesInsertRow::id},
    {"job_id", &JobDependenciesInsertRow::job_id},
    {"depends_on_job_id", &JobDependenciesInsertRow::depends_on_job_id},
};
inline constexpr TableColumns job_dependencies_columns = record_columns(Table::job_dependencies, job_dependencies_row_fields);

struct RateLimitsInsertRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  int64_t last_refill = 0;
};
inline constexpr RecordField<RateLimitsInsertRow> rate_limits_row_fields[] = {
    {"key", &RateLimitsInsertRow::key},
    {"tokens", &RateLimitsInsertRow::tokens},
    {"max_tokens", &RateLimitsInsertRow::max_tokens},
    {"refill_rate", &RateLimitsInsertRow::refill_rate},
    {"last_refill", &RateLimitsInsertRow::last_refill},
};
inline constexpr TableColumns rate_limits_columns = record_columns(Table::rate_limits, rate_limits_row_fields);

struct QueueStateInsertRow {
  std::string queue_name;
  bool paused = false;
  int64_t paused_at = 0;
  std::optional<std::string> ns;
};
inline constexpr RecordField<QueueStateInsertRow> queue_state_row_fields[] = {
    {"queue_name", &QueueStateInsertRow::queue_name},
    {"paused", &QueueStateInsertRow::paused},
    {"paused_at", &QueueStateInsertRow::paused_at},
    {"namespace", &QueueStateInsertRow::ns},
};
inline constexpr TableColumns queue_state_columns = record_columns(Table::queue_state, queue_state_row_fields);

struct ExecutionClaimsInsertRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
};
inline constexpr RecordField<ExecutionClaimsInsertRow> execution_claims_row_fields[] = {
    {"job_id", &ExecutionClaimsInsertRow::job_id},
    {"worker_id", &ExecutionClaimsInsertRow::worker_id},
    {"claimed_at", &ExecutionClaimsInsertRow::claimed_at},
    {"epoch", &ExecutionClaimsInsertRow::epoch},
};
inline constexpr TableColumns execution_claims_columns = record_columns(Table::execution_claims, execution_claims_row_fields);

struct DashboardSettingsInsertRow {
  std::string key;
  std::string value;
  int64_t updated_at = 0;
};
inline constexpr RecordField<DashboardSettingsInsertRow> dashboard_settings_row_fields[] = {
    {"key", &DashboardSettingsInsertRow::key},
    {"value", &DashboardSettingsInsertRow::value},
    {"updated_at", &DashboardSettingsInsertRow::updated_at},
};
inline constexpr TableColumns dashboard_settings_columns = record_columns(Table::dashboard_settings, dashboard_settings_row_fields);

struct TopicDeliveriesInsertRow {
  std::string topic;
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  int32_t attempts = 0;
  int64_t lease_expires_at = 0;
  int64_t delivered_at = 0;
};
inline constexpr RecordField<TopicDeliveriesInsertRow> topic_deliveries_row_fields[] = {
    {"topic", &TopicDeliveriesInsertRow::topic},
    {"subscription_name", &TopicDeliveriesInsertRow::subscription_name},
    {"message_id", &TopicDeliveriesInsertRow::message_id},
    {"acked", &TopicDeliveriesInsertRow::acked},
    {"attempts", &TopicDeliveriesInsertRow::attempts},
    {"lease_expires_at", &TopicDeliveriesInsertRow::lease_expires_at},
    {"delivered_at", &TopicDeliveriesInsertRow::delivered_at},
};
inline constexpr TableColumns topic_deliveries_columns = record_columns(Table::topic_deliveries, topic_deliveries_row_fields);

struct JobStepsInsertRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> ns;  // `namespace`; absent for the default scope
  std::string step_key;
  int32_t seq = 0;   // the step's position within the job
  std::string kind;  // "run" or "sleep"
  std::optional<std::string> result;  // a run step's result bytes
  int32_t result_len = 0;             // bytes in `result`, 0 without one
  std::optional<int64_t> wake_at;     // a sleep step's deadline, ms
  int64_t created_at = 0;             // ms since the Unix epoch

  bool operator==(const JobStepsInsertRow&) const = default;
};
inline constexpr RecordField<JobStepsInsertRow> job_steps_row_fields[] = {
    {"id", &JobStepsInsertRow::id},
    {"job_id", &JobStepsInsertRow::job_id},
    {"namespace", &JobStepsInsertRow::ns},
    {"step_key", &JobStepsInsertRow::step_key},
    {"seq", &JobStepsInsertRow::seq},
    {"kind", &JobStepsInsertRow::kind},
    {"result", &JobStepsInsertRow::result, FieldKind::Bytes},
    {"result_len", &JobStepsInsertRow::result_len},
    {"wake_at", &JobStepsInsertRow::wake_at},
    {"created_at", &JobStepsInsertRow::created_at},
};
inline constexpr TableColumns job_steps_columns = record_columns(Table::job_steps, job_steps_row_fields);

InsertRow job_dependencies_insert_values(const JobDependenciesInsertRow& row);
InsertRow rate_limits_insert_values(const RateLimitsInsertRow& row);
InsertRow queue_state_insert_values(const QueueStateInsertRow& row);
InsertRow execution_claims_insert_values(const ExecutionClaimsInsertRow& row);
InsertRow dashboard_settings_insert_values(const DashboardSettingsInsertRow& row);
InsertRow topic_deliveries_insert_values(const TopicDeliveriesInsertRow& row);
InsertRow job_steps_insert_values(const JobStepsInsertRow& row);

}  // namespace tarvon::sql
