#include "core/sql/insert_rows.h"

namespace tarvon::sql {

namespace {

template <typename T, typename Make>
InsertValue opt_slot(Column c, const std::optional<T>& v, Make make) {
  return InsertValue{c, v ? std::optional<Bind>(make(*v)) : std::nullopt, true};
}

}  // namespace

std::vector<Column> jobs_insert_columns() {
  namespace c = col::jobs;
  return {c::id, c::queue, c::task_name, c::payload, c::status, c::priority, c::created_at, c::scheduled_at,
          c::retry_count, c::max_retries, c::timeout_ms, c::unique_key, c::metadata, c::notes, c::cancel_requested,
          c::expires_at, c::result_ttl_ms, c::ns, c::has_deps, c::topic, c::subscription_name, c::debounce_key,
          c::enqueued_by};
}

InsertRow jobs_insert_values(const JobsInsertRow& row) {
  namespace c = col::jobs;
  return {
      {c::id, Bind::text(row.id)},
      {c::queue, Bind::text(row.queue)},
      {c::task_name, Bind::text(row.task_name)},
      {c::payload, Bind::bytes(row.payload)},
      {c::status, Bind::int32(row.status)},
      {c::priority, Bind::int32(row.priority)},
      {c::created_at, Bind::int64(row.created_at)},
      {c::scheduled_at, Bind::int64(row.scheduled_at)},
      {c::retry_count, Bind::int32(row.retry_count)},
      {c::max_retries, Bind::int32(row.max_retries)},
      {c::timeout_ms, Bind::int64(row.timeout_ms)},
      opt_slot(c::unique_key, row.unique_key, Bind::text),
      opt_slot(c::metadata, row.metadata, Bind::text),
      opt_slot(c::notes, row.notes, Bind::text),
      {c::cancel_requested, Bind::int32(row.cancel_requested)},
      opt_slot(c::expires_at, row.expires_at, Bind::int64),
      opt_slot(c::result_ttl_ms, row.result_ttl_ms, Bind::int64),
      opt_slot(c::ns, row.ns, Bind::text),
      {c::has_deps, Bind::boolean(row.has_deps)},
      opt_slot(c::topic, row.topic, Bind::text),
      opt_slot(c::subscription_name, row.subscription_name, Bind::text),
      opt_slot(c::debounce_key, row.debounce_key, Bind::text),
      opt_slot(c::enqueued_by, row.enqueued_by, Bind::text),
  };
}

std::vector<Column> archived_jobs_insert_columns() {
  namespace c = col::archived_jobs;
  return {c::id, c::queue, c::task_name, c::payload, c::status, c::priority, c::created_at, c::scheduled_at,
          c::started_at, c::completed_at, c::retry_count, c::max_retries, c::result, c::error, c::timeout_ms,
          c::unique_key, c::progress, c::metadata, c::notes, c::cancel_requested, c::expires_at, c::result_ttl_ms,
          c::ns, c::enqueued_by};
}

InsertRow archived_jobs_insert_values(const ArchivedJobsInsertRow& row) {
  namespace c = col::archived_jobs;
  return {
      {c::id, Bind::text(row.id)},
      {c::queue, Bind::text(row.queue)},
      {c::task_name, Bind::text(row.task_name)},
      {c::payload, Bind::bytes(row.payload)},
      {c::status, Bind::int32(row.status)},
      {c::priority, Bind::int32(row.priority)},
      {c::created_at, Bind::int64(row.created_at)},
      {c::scheduled_at, Bind::int64(row.scheduled_at)},
      opt_slot(c::started_at, row.started_at, Bind::int64),
      opt_slot(c::completed_at, row.completed_at, Bind::int64),
      {c::retry_count, Bind::int32(row.retry_count)},
      {c::max_retries, Bind::int32(row.max_retries)},
      opt_slot(c::result, row.result, Bind::bytes),
      opt_slot(c::error, row.error, Bind::text),
      {c::timeout_ms, Bind::int64(row.timeout_ms)},
      opt_slot(c::unique_key, row.unique_key, Bind::text),
      opt_slot(c::progress, row.progress, Bind::int32),
      opt_slot(c::metadata, row.metadata, Bind::text),
      opt_slot(c::notes, row.notes, Bind::text),
      {c::cancel_requested, Bind::int32(row.cancel_requested)},
      opt_slot(c::expires_at, row.expires_at, Bind::int64),
      opt_slot(c::result_ttl_ms, row.result_ttl_ms, Bind::int64),
      opt_slot(c::ns, row.ns, Bind::text),
      opt_slot(c::enqueued_by, row.enqueued_by, Bind::text),
  };
}

std::vector<Column> dead_letter_insert_columns() {
  namespace c = col::dead_letter;
  return {c::id, c::original_job_id, c::queue, c::task_name, c::payload, c::error, c::retry_count, c::failed_at,
          c::metadata, c::notes, c::priority, c::max_retries, c::timeout_ms, c::result_ttl_ms, c::ns,
          c::dlq_retry_count, c::topic, c::subscription_name, c::shed, c::origin_job_id, c::job_metadata,
          c::enqueued_by};
}

InsertRow dead_letter_insert_values(const DeadLetterInsertRow& row) {
  namespace c = col::dead_letter;
  return {
      {c::id, Bind::text(row.id)},
      {c::original_job_id, Bind::text(row.original_job_id)},
      {c::queue, Bind::text(row.queue)},
      {c::task_name, Bind::text(row.task_name)},
      {c::payload, Bind::bytes(row.payload)},
      opt_slot(c::error, row.error, Bind::text),
      {c::retry_count, Bind::int32(row.retry_count)},
      {c::failed_at, Bind::int64(row.failed_at)},
      opt_slot(c::metadata, row.metadata, Bind::text),
      opt_slot(c::notes, row.notes, Bind::text),
      {c::priority, Bind::int32(row.priority)},
      {c::max_retries, Bind::int32(row.max_retries)},
      {c::timeout_ms, Bind::int64(row.timeout_ms)},
      opt_slot(c::result_ttl_ms, row.result_ttl_ms, Bind::int64),
      opt_slot(c::ns, row.ns, Bind::text),
      {c::dlq_retry_count, Bind::int32(row.dlq_retry_count)},
      opt_slot(c::topic, row.topic, Bind::text),
      opt_slot(c::subscription_name, row.subscription_name, Bind::text),
      {c::shed, Bind::boolean(row.shed)},
      opt_slot(c::origin_job_id, row.origin_job_id, Bind::text),
      opt_slot(c::job_metadata, row.job_metadata, Bind::text),
      opt_slot(c::enqueued_by, row.enqueued_by, Bind::text),
  };
}

std::vector<Column> job_errors_insert_columns() {
  namespace c = col::job_errors;
  return {c::id, c::job_id, c::attempt, c::error, c::failed_at};
}

InsertRow job_errors_insert_values(const JobErrorsInsertRow& row) {
  namespace c = col::job_errors;
  return {
      {c::id, Bind::text(row.id)},
      {c::job_id, Bind::text(row.job_id)},
      {c::attempt, Bind::int32(row.attempt)},
      {c::error, Bind::text(row.error)},
      {c::failed_at, Bind::int64(row.failed_at)},
  };
}

std::vector<Column> job_dependencies_insert_columns() {
  namespace c = col::job_dependencies;
  return {c::id, c::job_id, c::depends_on_job_id};
}

InsertRow job_dependencies_insert_values(const JobDependenciesInsertRow& row) {
  namespace c = col::job_dependencies;
  return {
      {c::id, Bind::text(row.id)},
      {c::job_id, Bind::text(row.job_id)},
      {c::depends_on_job_id, Bind::text(row.depends_on_job_id)},
  };
}

std::vector<Column> rate_limits_insert_columns() {
  namespace c = col::rate_limits;
  return {c::key, c::tokens, c::max_tokens, c::refill_rate, c::last_refill};
}

InsertRow rate_limits_insert_values(const RateLimitsInsertRow& row) {
  namespace c = col::rate_limits;
  return {
      {c::key, Bind::text(row.key)},
      {c::tokens, Bind::float64(row.tokens)},
      {c::max_tokens, Bind::float64(row.max_tokens)},
      {c::refill_rate, Bind::float64(row.refill_rate)},
      {c::last_refill, Bind::int64(row.last_refill)},
  };
}

std::vector<Column> periodic_tasks_insert_columns() {
  namespace c = col::periodic_tasks;
  return {c::name, c::task_name, c::cron_expr, c::args, c::kwargs, c::queue, c::enabled, c::next_run, c::timezone,
          c::ns};
}

InsertRow periodic_tasks_insert_values(const PeriodicTasksInsertRow& row) {
  namespace c = col::periodic_tasks;
  return {
      {c::name, Bind::text(row.name)},
      {c::task_name, Bind::text(row.task_name)},
      {c::cron_expr, Bind::text(row.cron_expr)},
      opt_slot(c::args, row.args, Bind::bytes),
      opt_slot(c::kwargs, row.kwargs, Bind::bytes),
      {c::queue, Bind::text(row.queue)},
      {c::enabled, Bind::boolean(row.enabled)},
      {c::next_run, Bind::int64(row.next_run)},
      opt_slot(c::timezone, row.timezone, Bind::text),
      opt_slot(c::ns, row.ns, Bind::text),
  };
}

std::vector<Column> task_metrics_insert_columns() {
  namespace c = col::task_metrics;
  return {c::id, c::task_name, c::job_id, c::wall_time_ns, c::memory_bytes, c::succeeded, c::recorded_at, c::ns};
}

InsertRow task_metrics_insert_values(const TaskMetricsInsertRow& row) {
  namespace c = col::task_metrics;
  return {
      {c::id, Bind::text(row.id)},
      {c::task_name, Bind::text(row.task_name)},
      {c::job_id, Bind::text(row.job_id)},
      {c::wall_time_ns, Bind::int64(row.wall_time_ns)},
      {c::memory_bytes, Bind::int64(row.memory_bytes)},
      {c::succeeded, Bind::boolean(row.succeeded)},
      {c::recorded_at, Bind::int64(row.recorded_at)},
      opt_slot(c::ns, row.ns, Bind::text),
  };
}

std::vector<Column> replay_history_insert_columns() {
  namespace c = col::replay_history;
  return {c::id, c::original_job_id, c::replay_job_id, c::replayed_at, c::original_result, c::replay_result,
          c::original_error, c::replay_error};
}

InsertRow replay_history_insert_values(const ReplayHistoryInsertRow& row) {
  namespace c = col::replay_history;
  return {
      {c::id, Bind::text(row.id)},
      {c::original_job_id, Bind::text(row.original_job_id)},
      {c::replay_job_id, Bind::text(row.replay_job_id)},
      {c::replayed_at, Bind::int64(row.replayed_at)},
      opt_slot(c::original_result, row.original_result, Bind::bytes),
      opt_slot(c::replay_result, row.replay_result, Bind::bytes),
      opt_slot(c::original_error, row.original_error, Bind::text),
      opt_slot(c::replay_error, row.replay_error, Bind::text),
  };
}

std::vector<Column> task_logs_insert_columns() {
  namespace c = col::task_logs;
  return {c::id, c::job_id, c::task_name, c::level, c::message, c::extra, c::logged_at, c::ns};
}

InsertRow task_logs_insert_values(const TaskLogsInsertRow& row) {
  namespace c = col::task_logs;
  return {
      {c::id, Bind::text(row.id)},
      {c::job_id, Bind::text(row.job_id)},
      {c::task_name, Bind::text(row.task_name)},
      {c::level, Bind::text(row.level)},
      {c::message, Bind::text(row.message)},
      opt_slot(c::extra, row.extra, Bind::text),
      {c::logged_at, Bind::int64(row.logged_at)},
      opt_slot(c::ns, row.ns, Bind::text),
  };
}

std::vector<Column> circuit_breakers_insert_columns() {
  namespace c = col::circuit_breakers;
  return {c::task_name, c::state, c::failure_count, c::last_failure_at, c::opened_at, c::half_open_at, c::threshold,
          c::window_ms, c::cooldown_ms, c::half_open_max_probes, c::half_open_success_rate,
          c::half_open_probe_count, c::half_open_success_count, c::half_open_failure_count};
}

InsertRow circuit_breakers_insert_values(const CircuitBreakersInsertRow& row) {
  namespace c = col::circuit_breakers;
  return {
      {c::task_name, Bind::text(row.task_name)},
      {c::state, Bind::int32(row.state)},
      {c::failure_count, Bind::int32(row.failure_count)},
      opt_slot(c::last_failure_at, row.last_failure_at, Bind::int64),
      opt_slot(c::opened_at, row.opened_at, Bind::int64),
      opt_slot(c::half_open_at, row.half_open_at, Bind::int64),
      {c::threshold, Bind::int32(row.threshold)},
      {c::window_ms, Bind::int64(row.window_ms)},
      {c::cooldown_ms, Bind::int64(row.cooldown_ms)},
      {c::half_open_max_probes, Bind::int32(row.half_open_max_probes)},
      {c::half_open_success_rate, Bind::float64(row.half_open_success_rate)},
      {c::half_open_probe_count, Bind::int32(row.half_open_probe_count)},
      {c::half_open_success_count, Bind::int32(row.half_open_success_count)},
      {c::half_open_failure_count, Bind::int32(row.half_open_failure_count)},
  };
}

std::vector<Column> workers_insert_columns() {
  namespace c = col::workers;
  return {c::worker_id, c::last_heartbeat, c::queues, c::status, c::tags, c::resources, c::resource_health,
          c::threads, c::started_at, c::hostname, c::pid, c::pool_type, c::sdk, c::sdk_version,
          c::registry_fingerprint, c::ns};
}

InsertRow workers_insert_values(const WorkersInsertRow& row) {
  namespace c = col::workers;
  return {
      {c::worker_id, Bind::text(row.worker_id)},
      {c::last_heartbeat, Bind::int64(row.last_heartbeat)},
      {c::queues, Bind::text(row.queues)},
      {c::status, Bind::text(row.status)},
      opt_slot(c::tags, row.tags, Bind::text),
      opt_slot(c::resources, row.resources, Bind::text),
      opt_slot(c::resource_health, row.resource_health, Bind::text),
      {c::threads, Bind::int32(row.threads)},
      opt_slot(c::started_at, row.started_at, Bind::int64),
      opt_slot(c::hostname, row.hostname, Bind::text),
      opt_slot(c::pid, row.pid, Bind::int32),
      opt_slot(c::pool_type, row.pool_type, Bind::text),
      opt_slot(c::sdk, row.sdk, Bind::text),
      opt_slot(c::sdk_version, row.sdk_version, Bind::text),
      opt_slot(c::registry_fingerprint, row.registry_fingerprint, Bind::text),
      opt_slot(c::ns, row.ns, Bind::text),
  };
}

std::vector<Column> queue_state_insert_columns() {
  namespace c = col::queue_state;
  return {c::queue_name, c::paused, c::paused_at, c::ns};
}

InsertRow queue_state_insert_values(const QueueStateInsertRow& row) {
  namespace c = col::queue_state;
  return {
      {c::queue_name, Bind::text(row.queue_name)},
      {c::paused, Bind::boolean(row.paused)},
      {c::paused_at, Bind::int64(row.paused_at)},
      opt_slot(c::ns, row.ns, Bind::text),
  };
}

std::vector<Column> distributed_locks_insert_columns() {
  namespace c = col::distributed_locks;
  return {c::lock_name, c::owner_id, c::acquired_at, c::expires_at};
}

InsertRow distributed_locks_insert_values(const DistributedLocksInsertRow& row) {
  namespace c = col::distributed_locks;
  return {
      {c::lock_name, Bind::text(row.lock_name)},
      {c::owner_id, Bind::text(row.owner_id)},
      {c::acquired_at, Bind::int64(row.acquired_at)},
      {c::expires_at, Bind::int64(row.expires_at)},
  };
}

std::vector<Column> execution_claims_insert_columns() {
  namespace c = col::execution_claims;
  return {c::job_id, c::worker_id, c::claimed_at, c::epoch};
}

InsertRow execution_claims_insert_values(const ExecutionClaimsInsertRow& row) {
  namespace c = col::execution_claims;
  return {
      {c::job_id, Bind::text(row.job_id)},
      {c::worker_id, Bind::text(row.worker_id)},
      {c::claimed_at, Bind::int64(row.claimed_at)},
      opt_slot(c::epoch, row.epoch, Bind::int64),
  };
}

std::vector<Column> dashboard_settings_insert_columns() {
  namespace c = col::dashboard_settings;
  return {c::key, c::value, c::updated_at};
}

InsertRow dashboard_settings_insert_values(const DashboardSettingsInsertRow& row) {
  namespace c = col::dashboard_settings;
  return {
      {c::key, Bind::text(row.key)},
      {c::value, Bind::text(row.value)},
      {c::updated_at, Bind::int64(row.updated_at)},
  };
}

std::vector<Column> topic_subscriptions_insert_columns() {
  namespace c = col::topic_subscriptions;
  return {c::topic, c::subscription_name, c::task_name, c::queue, c::active, c::durable, c::owner_worker_id,
          c::created_at, c::priority, c::max_retries, c::timeout_ms, c::mode};
}

InsertRow topic_subscriptions_insert_values(const TopicSubscriptionsInsertRow& row) {
  namespace c = col::topic_subscriptions;
  return {
      {c::topic, Bind::text(row.topic)},
      {c::subscription_name, Bind::text(row.subscription_name)},
      {c::task_name, Bind::text(row.task_name)},
      {c::queue, Bind::text(row.queue)},
      {c::active, Bind::boolean(row.active)},
      {c::durable, Bind::boolean(row.durable)},
      opt_slot(c::owner_worker_id, row.owner_worker_id, Bind::text),
      {c::created_at, Bind::int64(row.created_at)},
      opt_slot(c::priority, row.priority, Bind::int32),
      opt_slot(c::max_retries, row.max_retries, Bind::int32),
      opt_slot(c::timeout_ms, row.timeout_ms, Bind::int64),
      {c::mode, Bind::text(row.mode)},
  };
}

std::vector<Column> topics_insert_columns() {
  namespace c = col::topics;
  return {c::name, c::mode, c::retention_ms, c::created_at};
}

InsertRow topics_insert_values(const TopicsInsertRow& row) {
  namespace c = col::topics;
  return {
      {c::name, Bind::text(row.name)},
      {c::mode, Bind::text(row.mode)},
      opt_slot(c::retention_ms, row.retention_ms, Bind::int64),
      {c::created_at, Bind::int64(row.created_at)},
  };
}

std::vector<Column> topic_messages_insert_columns() {
  namespace c = col::topic_messages;
  return {c::id, c::topic, c::payload, c::metadata, c::notes, c::created_at, c::expires_at};
}

InsertRow topic_messages_insert_values(const TopicMessagesInsertRow& row) {
  namespace c = col::topic_messages;
  return {
      {c::id, Bind::text(row.id)},
      {c::topic, Bind::text(row.topic)},
      {c::payload, Bind::bytes(row.payload)},
      opt_slot(c::metadata, row.metadata, Bind::text),
      opt_slot(c::notes, row.notes, Bind::text),
      {c::created_at, Bind::int64(row.created_at)},
      opt_slot(c::expires_at, row.expires_at, Bind::int64),
  };
}

std::vector<Column> topic_deliveries_insert_columns() {
  namespace c = col::topic_deliveries;
  return {c::topic, c::subscription_name, c::message_id, c::acked, c::attempts, c::lease_expires_at,
          c::delivered_at};
}

InsertRow topic_deliveries_insert_values(const TopicDeliveriesInsertRow& row) {
  namespace c = col::topic_deliveries;
  return {
      {c::topic, Bind::text(row.topic)},
      {c::subscription_name, Bind::text(row.subscription_name)},
      {c::message_id, Bind::text(row.message_id)},
      {c::acked, Bind::boolean(row.acked)},
      {c::attempts, Bind::int32(row.attempts)},
      {c::lease_expires_at, Bind::int64(row.lease_expires_at)},
      {c::delivered_at, Bind::int64(row.delivered_at)},
  };
}

std::vector<Column> job_steps_insert_columns() {
  namespace c = col::job_steps;
  return {c::id, c::job_id, c::ns, c::step_key, c::seq, c::kind, c::result, c::result_len, c::wake_at,
          c::created_at};
}

InsertRow job_steps_insert_values(const JobStepsInsertRow& row) {
  namespace c = col::job_steps;
  return {
      {c::id, Bind::text(row.id)},
      {c::job_id, Bind::text(row.job_id)},
      opt_slot(c::ns, row.ns, Bind::text),
      {c::step_key, Bind::text(row.step_key)},
      {c::seq, Bind::int32(row.seq)},
      {c::kind, Bind::text(row.kind)},
      opt_slot(c::result, row.result, Bind::bytes),
      {c::result_len, Bind::int32(row.result_len)},
      opt_slot(c::wake_at, row.wake_at, Bind::int64),
      {c::created_at, Bind::int64(row.created_at)},
  };
}

std::vector<Column> audit_log_insert_columns() {
  namespace c = col::audit_log;
  return {c::id, c::ns, c::at_ms, c::token_id, c::principal, c::operation, c::target_kind, c::target, c::outcome,
          c::principal_kind, c::access};
}

InsertRow audit_log_insert_values(const AuditLogInsertRow& row) {
  namespace c = col::audit_log;
  return {
      {c::id, Bind::text(row.id)},
      {c::ns, Bind::text(row.ns)},
      {c::at_ms, Bind::int64(row.at_ms)},
      {c::token_id, Bind::text(row.token_id)},
      {c::principal, Bind::text(row.principal)},
      {c::operation, Bind::text(row.operation)},
      opt_slot(c::target_kind, row.target_kind, Bind::text),
      opt_slot(c::target, row.target, Bind::text),
      {c::outcome, Bind::text(row.outcome)},
      {c::principal_kind, Bind::text(row.principal_kind)},
      {c::access, Bind::text(row.access)},
  };
}

}  // namespace tarvon::sql
