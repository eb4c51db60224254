// Golden cases of the INSERT statements, each with every value present and,
// where a table has optional columns, with them absent.
#include "core/sql/catalog_archive.h"
#include "core/sql/golden_cases.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"

namespace tarvon::sql {

namespace {

constexpr int64_t kAt = 1700000000000;

Job job(bool full) {
  Job r;
  r.id = "job-id-1";
  r.queue = "queue-a";
  r.task_name = "task-a";
  r.payload = "payload-bytes";
  r.created_at = kAt;
  r.scheduled_at = kAt + 1;
  r.max_retries = 3;
  r.timeout_ms = 30000;
  if (full) {
    r.unique_key = "unique-a";
    r.metadata = "meta-a";
    r.notes = "notes-a";
    r.expires_at = kAt + 2;
    r.result_ttl_ms = 60000;
    r.ns = "ns-a";
    r.debounce_key = "debounce-a";
    r.enqueued_by = "principal-a";
  }
  return r;
}

// A finished job: the same values, no retries allowed, and the run's own.
Job archived(bool full) {
  Job r = job(full);
  r.status = JobStatus::Complete;
  r.max_retries = 0;
  if (full) {
    r.started_at = kAt + 3;
    r.completed_at = kAt + 4;
    r.result = "result-bytes";
    r.error = "error-a";
    r.progress = 50;
  }
  return r;
}

DeadJobEntry dead(bool full) {
  DeadJobEntry r;
  r.id = "dead-id-1";
  r.original_job_id = "job-id-1";
  r.queue = "queue-a";
  r.task_name = "task-a";
  r.payload = "payload-bytes";
  r.failed_at = kAt;
  r.timeout_ms = 30000;
  if (full) {
    r.error = "error-a";
    r.metadata = "meta-a";
    r.notes = "notes-a";
    r.result_ttl_ms = 60000;
    r.ns = "ns-a";
    r.origin_job_id = "origin-a";
    r.job_metadata = "job-meta-a";
    r.enqueued_by = "principal-a";
  }
  return r;
}

CircuitBreakersInsertRow breaker(bool full) {
  CircuitBreakersInsertRow r;
  r.task_name = "task-a";
  r.state = 1;
  r.failure_count = 4;
  r.threshold = 5;
  r.window_ms = 60000;
  r.cooldown_ms = 30000;
  r.half_open_max_probes = 3;
  r.half_open_success_rate = 0.5;
  if (full) {
    r.last_failure_at = kAt;
    r.opened_at = kAt + 1;
    r.half_open_at = kAt + 2;
  }
  return r;
}

WorkersInsertRow worker(bool full) {
  WorkersInsertRow r;
  r.worker_id = "worker-a";
  r.last_heartbeat = kAt;
  r.queues = "queue-a,queue-b";
  r.status = "active";
  r.threads = 4;
  if (full) {
    r.tags = "tags-a";
    r.resources = "resources-a";
    r.resource_health = "health-a";
    r.started_at = kAt - 5000;
    r.hostname = "host-a";
    r.pid = 4242;
    r.pool_type = "thread";
    r.sdk = "python";
    r.sdk_version = "3.12.1";
    r.registry_fingerprint = "fingerprint-a";
    r.ns = "ns-a";
  }
  return r;
}

TopicSubscriptionsInsertRow subscription(bool full) {
  TopicSubscriptionsInsertRow r;
  r.topic = "topic-a";
  r.subscription_name = "sub-a";
  r.task_name = "task-a";
  r.queue = "queue-a";
  r.active = true;
  r.durable = true;
  r.created_at = kAt;
  r.mode = "fanout";
  if (full) {
    r.owner_worker_id = "worker-a";
    r.priority = 7;
    r.max_retries = 3;
    r.timeout_ms = 30000;
  }
  return r;
}

PeriodicTasksInsertRow insert_periodic(bool full) {
  PeriodicEntry r{"periodic-a", "task-a", "*/5 * * * *", {}, {}, "queue-a", true, {}, kAt, {}, {}};
  if (full) {
    r.args = "args-bytes";
    r.kwargs = "kwargs-bytes";
    r.timezone = "Europe/Paris";
    r.ns = "ns-a";
  }
  return r;
}

ExecutionClaimsInsertRow claim(const char* job_id, bool with_epoch) {
  ExecutionClaimsInsertRow r{job_id, "worker-a", kAt, {}};
  if (with_epoch) r.epoch = 987654321;
  return r;
}

void add(std::vector<GoldenCase>& out, const char* name, Statement full, Statement sparse) {
  out.push_back(statement_case(name, "every value", std::move(full)));
  out.push_back(statement_case(name, "optional values absent", std::move(sparse)));
}

// Marks the cases added since `from` as existing in one dialect only.
void mark_only(std::vector<GoldenCase>& out, size_t from, Dialect dialect) {
  for (size_t i = from; i < out.size(); ++i) out[i] = only_in(dialect, std::move(out[i]));
}

// The topic pair of a job or dead letter written with every value.
std::optional<TopicOrigin> origin(bool full) {
  if (!full) return std::nullopt;
  return TopicOrigin{"topic-a", "sub-a"};
}

}  // namespace

std::vector<GoldenCase> insert_golden_cases() {
  std::vector<GoldenCase> out;
  const Job full_job = job(true);
  const Job sparse_job = job(false);
  add(out, "jobs_insert", jobs_insert(jobs_insert_row(full_job, origin(true))),
      jobs_insert(jobs_insert_row(sparse_job, origin(false))));
  add(out, "archived_jobs_insert", archived_jobs_insert(archived(true)), archived_jobs_insert(archived(false)));
  out.push_back(statement_case("archived_jobs_copy_ended_insert", "", archived_jobs_copy_ended_insert(kAt)));
  add(out, "dead_letter_insert", dead_letter_insert(dead_letter_insert_row(dead(true), origin(true))),
      dead_letter_insert(dead_letter_insert_row(dead(false), origin(false))));
  out.push_back(
      statement_case("job_errors_insert", "", job_errors_insert({"error-id-1", "job-id-1", 2, "error-a", kAt})));
  out.push_back(statement_case("job_dependencies_insert", "",
                               job_dependencies_insert({"dep-id-1", "job-id-1", "job-id-2"})));
  add(out, "periodic_tasks_insert", periodic_tasks_insert(insert_periodic(true)), periodic_tasks_insert(insert_periodic(false)));
  add(out, "task_metrics_insert",
      task_metrics_insert({"metric-id-1", "task-a", "job-id-1", 123456789, 987654, true, kAt, "ns-a"}),
      task_metrics_insert({"metric-id-1", "task-a", "job-id-1", 123456789, 987654, true, kAt, {}}));
  add(out, "replay_history_insert",
      replay_history_insert({"replay-id-1", "job-id-1", "job-id-2", kAt, "result-one", "result-two", "error-one",
                             "error-two"}),
      replay_history_insert({"replay-id-1", "job-id-1", "job-id-2", kAt, {}, {}, {}, {}}));
  add(out, "task_logs_insert",
      task_logs_insert({"log-id-1", "job-id-1", "task-a", "info", "message-a", "extra-a", kAt, "ns-a"}),
      task_logs_insert({"log-id-1", "job-id-1", "task-a", "info", "message-a", {}, kAt, {}}));
  add(out, "queue_state_insert", queue_state_insert({"queue-a", true, kAt, "ns-a"}),
      queue_state_insert({"queue-a", true, kAt, {}}));
  add(out, "topic_messages_insert",
      topic_messages_insert({"message-id-1", "topic-a", "payload-bytes", "meta-a", "notes-a", kAt, kAt + 9}),
      topic_messages_insert({"message-id-1", "topic-a", "payload-bytes", {}, {}, kAt, {}}));
  add(out, "job_steps_insert",
      job_steps_insert({"step-id-1", "job-id-1", "ns-a", "step-key-a", 3, "run", "result-bytes", 12, kAt + 5, kAt}),
      job_steps_insert({"step-id-1", "job-id-1", {}, "step-key-a", 3, "run", {}, 0, {}, kAt}));
  add(out, "execution_claims_insert", execution_claims_insert(claim("job-id-1", true)),
      execution_claims_insert(claim("job-id-1", false)));

  out.push_back(statement_case("topic_deliveries_upsert_on_delivery", "",
                               topic_deliveries_upsert_on_delivery(
                                   {"topic-a", "sub-a", "message-id-1", false, 1, kAt + 30000, kAt}, 1)));
  out.push_back(statement_case("dashboard_settings_upsert_on_key", "",
                               dashboard_settings_upsert_on_key({"setting-a", "value-a", kAt})));
  out.push_back(statement_case("dashboard_settings_insert_ignore", "",
                               dashboard_settings_insert_ignore({"setting-a", "value-a", kAt})));
  add(out, "topic_subscriptions_upsert_on_subscription", topic_subscriptions_upsert_on_subscription(subscription(true)),
      topic_subscriptions_upsert_on_subscription(subscription(false)));
  add(out, "topics_upsert_on_name", topics_upsert_on_name({"topic-a", "log", 86400000, kAt}),
      topics_upsert_on_name({"topic-a", "log", {}, kAt}));
  add(out, "audit_log_insert_ignore",
      audit_log_insert_ignore({"audit-id-1", "ns-a", kAt, "token", "token-a", "principal-a", "enqueue", "job",
                               "job-id-1", "allowed", "write"}),
      audit_log_insert_ignore({"audit-id-1", "ns-a", kAt, "token", "token-a", "principal-a", "enqueue", {}, {},
                               "allowed", "write"}));

  add(out, "circuit_breakers_upsert_on_task_name", circuit_breakers_upsert_on_task_name(breaker(true)),
      circuit_breakers_upsert_on_task_name(breaker(false)));
  add(out, "workers_upsert_on_worker_id", workers_upsert_on_worker_id(worker(true)),
      workers_upsert_on_worker_id(worker(false)));

  size_t mark = out.size();
  out.push_back(statement_case("rate_limits_replace", "", rate_limits_replace({"bucket-a", 4.5, 10.0, 0.25, kAt})));
  out.push_back(statement_case("distributed_locks_replace", "",
                               distributed_locks_replace({"lock-a", "owner-a", kAt, kAt + 30000})));

  mark_only(out, mark, Dialect::Sqlite);
  mark = out.size();
  out.push_back(
      statement_case("rate_limits_upsert_on_key", "", rate_limits_upsert_on_key({"bucket-a", 4.5, 10.0, 0.25, kAt})));
  add(out, "execution_claims_insert_ignore_on_job_id",
      execution_claims_insert_ignore_on_job_id(claim("job-id-1", true)),
      execution_claims_insert_ignore_on_job_id(claim("job-id-1", false)));
  out.push_back(
      statement_case("jobs_batch_insert", "two rows, second sparse", jobs_batch_insert(std::vector<JobsInsertRow>{
                                                                          jobs_insert_row(full_job, origin(true)),
                                                                          jobs_insert_row(sparse_job, origin(false))})));
  out.push_back(statement_case("jobs_batch_insert", "empty", jobs_batch_insert({})));
  out.push_back(statement_case("execution_claims_batch_claim_insert", "two rows",
                               execution_claims_batch_claim_insert(
                                   {claim("job-id-1", true), claim("job-id-2", true)})));
  out.push_back(
      statement_case("execution_claims_batch_claim_insert", "empty", execution_claims_batch_claim_insert({})));
  mark_only(out, mark, Dialect::Postgres);
  return out;
}

}  // namespace tarvon::sql
