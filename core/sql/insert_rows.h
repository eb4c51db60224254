// Insert rows: one typed row per table, holding a value for every column
// of the table's insert list, and the conversion of a row into the slots an
// Insert statement renders.
//
// The insert list of each table is fixed (the same order and bind types in
// both dialects). An optional column (a std::optional field) that holds no
// value is absent, not NULL: PostgreSQL writes DEFAULT in its place and
// SQLite leaves the column out, so the schema default applies. Columns that
// a table's list leaves out (jobs.started_at, completed_at, result, error,
// progress; periodic_tasks.last_run; topic_subscriptions.cursor;
// execution_claims.settle_deadline_ms) also take their defaults. The field
// for the column "namespace" is `ns`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/schema.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

struct JobsInsertRow {
  std::string id;
  std::string queue;
  std::string task_name;
  std::string payload;
  int32_t status = 0;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t cancel_requested = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;
  bool has_deps = false;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  std::optional<std::string> debounce_key;
  std::optional<std::string> enqueued_by;
};
std::vector<Column> jobs_insert_columns();
InsertRow jobs_insert_values(const JobsInsertRow& row);

struct ArchivedJobsInsertRow {
  std::string id;
  std::string queue;
  std::string task_name;
  std::string payload;
  int32_t status = 0;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t cancel_requested = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;
  std::optional<std::string> enqueued_by;
};
std::vector<Column> archived_jobs_insert_columns();
InsertRow archived_jobs_insert_values(const ArchivedJobsInsertRow& row);

struct DeadLetterInsertRow {
  std::string id;
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  std::string payload;
  std::optional<std::string> error;
  int32_t retry_count = 0;
  int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int32_t priority = 0;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> ns;
  int32_t dlq_retry_count = 0;
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;
  std::optional<std::string> enqueued_by;
};
std::vector<Column> dead_letter_insert_columns();
InsertRow dead_letter_insert_values(const DeadLetterInsertRow& row);

struct JobErrorsInsertRow {
  std::string id;
  std::string job_id;
  int32_t attempt = 0;
  std::string error;
  int64_t failed_at = 0;
};
std::vector<Column> job_errors_insert_columns();
InsertRow job_errors_insert_values(const JobErrorsInsertRow& row);

struct JobDependenciesInsertRow {
  std::string id;
  std::string job_id;
  std::string depends_on_job_id;
};
std::vector<Column> job_dependencies_insert_columns();
InsertRow job_dependencies_insert_values(const JobDependenciesInsertRow& row);

struct RateLimitsInsertRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;
  double refill_rate = 0;
  int64_t last_refill = 0;
};
std::vector<Column> rate_limits_insert_columns();
InsertRow rate_limits_insert_values(const RateLimitsInsertRow& row);

struct PeriodicTasksInsertRow {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<std::string> args;
  std::optional<std::string> kwargs;
  std::string queue;
  bool enabled = false;
  int64_t next_run = 0;
  std::optional<std::string> timezone;
  std::optional<std::string> ns;
};
std::vector<Column> periodic_tasks_insert_columns();
InsertRow periodic_tasks_insert_values(const PeriodicTasksInsertRow& row);

struct TaskMetricsInsertRow {
  std::string id;
  std::string task_name;
  std::string job_id;
  int64_t wall_time_ns = 0;
  int64_t memory_bytes = 0;
  bool succeeded = false;
  int64_t recorded_at = 0;
  std::optional<std::string> ns;
};
std::vector<Column> task_metrics_insert_columns();
InsertRow task_metrics_insert_values(const TaskMetricsInsertRow& row);

struct ReplayHistoryInsertRow {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  int64_t replayed_at = 0;
  std::optional<std::string> original_result;
  std::optional<std::string> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;
};
std::vector<Column> replay_history_insert_columns();
InsertRow replay_history_insert_values(const ReplayHistoryInsertRow& row);

struct TaskLogsInsertRow {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  int64_t logged_at = 0;
  std::optional<std::string> ns;
};
std::vector<Column> task_logs_insert_columns();
InsertRow task_logs_insert_values(const TaskLogsInsertRow& row);

struct CircuitBreakersInsertRow {
  std::string task_name;
  int32_t state = 0;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 0;
  double half_open_success_rate = 0;
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;
};
std::vector<Column> circuit_breakers_insert_columns();
InsertRow circuit_breakers_insert_values(const CircuitBreakersInsertRow& row);

struct WorkersInsertRow {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::string> ns;
};
std::vector<Column> workers_insert_columns();
InsertRow workers_insert_values(const WorkersInsertRow& row);

struct QueueStateInsertRow {
  std::string queue_name;
  bool paused = false;
  int64_t paused_at = 0;
  std::optional<std::string> ns;
};
std::vector<Column> queue_state_insert_columns();
InsertRow queue_state_insert_values(const QueueStateInsertRow& row);

struct DistributedLocksInsertRow {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;
};
std::vector<Column> distributed_locks_insert_columns();
InsertRow distributed_locks_insert_values(const DistributedLocksInsertRow& row);

struct ExecutionClaimsInsertRow {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
};
std::vector<Column> execution_claims_insert_columns();
InsertRow execution_claims_insert_values(const ExecutionClaimsInsertRow& row);

struct DashboardSettingsInsertRow {
  std::string key;
  std::string value;
  int64_t updated_at = 0;
};
std::vector<Column> dashboard_settings_insert_columns();
InsertRow dashboard_settings_insert_values(const DashboardSettingsInsertRow& row);

struct TopicSubscriptionsInsertRow {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::optional<std::string> owner_worker_id;
  int64_t created_at = 0;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::string mode;
};
std::vector<Column> topic_subscriptions_insert_columns();
InsertRow topic_subscriptions_insert_values(const TopicSubscriptionsInsertRow& row);

struct TopicsInsertRow {
  std::string name;
  std::string mode;
  std::optional<int64_t> retention_ms;
  int64_t created_at = 0;
};
std::vector<Column> topics_insert_columns();
InsertRow topics_insert_values(const TopicsInsertRow& row);

struct TopicMessagesInsertRow {
  std::string id;
  std::string topic;
  std::string payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  int64_t created_at = 0;
  std::optional<int64_t> expires_at;
};
std::vector<Column> topic_messages_insert_columns();
InsertRow topic_messages_insert_values(const TopicMessagesInsertRow& row);

struct TopicDeliveriesInsertRow {
  std::string topic;
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  int32_t attempts = 0;
  int64_t lease_expires_at = 0;
  int64_t delivered_at = 0;
};
std::vector<Column> topic_deliveries_insert_columns();
InsertRow topic_deliveries_insert_values(const TopicDeliveriesInsertRow& row);

struct JobStepsInsertRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> ns;
  std::string step_key;
  int32_t seq = 0;
  std::string kind;
  std::optional<std::string> result;
  int32_t result_len = 0;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;
};
std::vector<Column> job_steps_insert_columns();
InsertRow job_steps_insert_values(const JobStepsInsertRow& row);

struct AuditLogInsertRow {
  std::string id;
  std::string ns;
  int64_t at_ms = 0;
  std::string token_id;
  std::string principal;
  std::string operation;
  std::optional<std::string> target_kind;
  std::optional<std::string> target;
  std::string outcome;
  std::string principal_kind;
  std::string access;
};
std::vector<Column> audit_log_insert_columns();
InsertRow audit_log_insert_values(const AuditLogInsertRow& row);

}  // namespace tarvon::sql
