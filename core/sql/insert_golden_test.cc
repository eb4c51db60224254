// Golden cases of the INSERT statements, each with every value present and,
// where a table has optional columns, with them absent.
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/golden_cases.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/sql/job_insert_rows.h"

namespace tarvon::sql {

namespace {

// Base instant in milliseconds. Rows add small offsets to it, such as kAt + 1 and kAt + 2, to keep
// the different instants of one row apart.
constexpr int64_t kAt = 1700000000000;

// `rec` with every optional field of its description emptied: the row of
// the "optional values absent" cases.
template <const auto& Fields, class R>
R without_optionals(R rec) {
  // Walks the record's field description instead of naming members, so a newly described optional
  // field is emptied without a change here. `rec` is a copy, which is why the constant samples can
  // be passed in.
  for (const auto& f : Fields) {
    // Fields differ in type, so f.member is a variant of pointers to members and std::visit runs
    // the lambda with the one it holds.
    std::visit(
        [&](auto m) {
          // The lambda is compiled for every alternative, also for plain strings and integers,
          // which have no optional to reset; `if constexpr` drops the call for those.
          // decltype(rec.*m) is a reference type, so it must be stripped before is_optional can
          // recognise a std::optional.
          if constexpr (record_detail::is_optional<std::remove_cvref_t<decltype(rec.*m)>>::value) (rec.*m).reset();
        },
        f.member);
  }
  return rec;
}

// The rows written with every value; designated initializers name only
// the values each carries.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const Job kJob{.id = "job-id-1", .queue = "queue-a", .task_name = "task-a", .payload = "payload-bytes",
               .created_at = kAt, .scheduled_at = kAt + 1, .max_retries = 3, .timeout_ms = 30000,
               .unique_key = "unique-a", .metadata = "meta-a", .notes = "notes-a", .expires_at = kAt + 2,
               .result_ttl_ms = 60000, .ns = "ns-a", .debounce_key = "debounce-a", .enqueued_by = "principal-a"};

#pragma GCC diagnostic pop

// A finished job: the same values, no retries allowed, and the run's own.
Job archived_job() {
  Job r = kJob;
  r.status = JobStatus::Complete;
  r.max_retries = 0;
  // These five values belong to the columns that jobs_insert_list leaves to their defaults and
  // archived_jobs_columns keeps. Both result and error are set so that each column has a value in
  // the full case.
  r.started_at = kAt + 3;
  r.completed_at = kAt + 4;
  r.result = "result-bytes";
  r.error = "error-a";
  r.progress = 50;
  return r;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The entry has an id of its own and refers to the job by original_job_id. metadata and
// job_metadata carry different texts, so that a mix-up of the two columns can be noticed.
const DeadJobEntry kDead{.id = "dead-id-1", .original_job_id = "job-id-1", .queue = "queue-a", .task_name = "task-a",
                         .payload = "payload-bytes", .error = "error-a", .failed_at = kAt, .metadata = "meta-a",
                         .notes = "notes-a", .timeout_ms = 30000, .result_ttl_ms = 60000, .ns = "ns-a",
                         .origin_job_id = "origin-a", .job_metadata = "job-meta-a", .enqueued_by = "principal-a"};

// One initializer list cannot mix designated and positional values, so only the inner braces name
// their fields. The outer values follow the declaration order of CircuitBreakerState; several are
// plain integers, so a reordering there could shift them without a compile error, and the labels
// must be kept in step.
const CircuitBreakerState kBreaker{{.window_ms = 60000,
                                    .cooldown_ms = 30000,
                                    .half_open_success_rate = 0.5,
                                    .threshold = 5,
                                    .half_open_max_probes = 3},
                                   /*task_name=*/"task-a",
                                   /*state=*/1,
                                   /*failure_count=*/4,
                                   /*last_failure_at=*/kAt,
                                   /*opened_at=*/kAt + 1,
                                   /*half_open_at=*/kAt + 2,
                                   /*half_open_probe_count=*/0,
                                   /*half_open_success_count=*/0,
                                   /*half_open_failure_count=*/0};

// Built like kBreaker, with a named inner part followed by positional values. `queues` is one text
// holding two names joined by a comma, not a list. The start lies 5000 ms before the heartbeat.
const WorkerRecord kWorker{{.worker_id = "worker-a", .queues = "queue-a,queue-b", .tags = "tags-a",
                            .resources = "resources-a", .resource_health = "health-a", .threads = 4,
                            .hostname = "host-a", .pid = 4242, .pool_type = "thread", .sdk = "python",
                            .sdk_version = "3.12.1", .registry_fingerprint = "fingerprint-a", .ns = "ns-a",
                            .process_identity = "boot-a:4026531836:9876", .run_token = "run-a"},
                           /*last_heartbeat=*/kAt,
                           /*status=*/"active",
                           /*started_at=*/kAt - 5000};

// cursor stays unset, because topic_subscriptions_insert_list leaves that column out.
const SubEntry kSubscription{.topic = "topic-a", .subscription_name = "sub-a", .task_name = "task-a",
                             .queue = "queue-a", .active = true, .durable = true, .owner_worker_id = "worker-a",
                             .created_at = kAt, .priority = 7, .max_retries = 3, .timeout_ms = 30000,
                             .mode = "fanout"};

// last_run stays unset for the same reason: periodic_tasks_insert_list does not contain it.
const PeriodicEntry kPeriodic{.name = "periodic-a", .task_name = "task-a", .cron_expr = "*/5 * * * *",
                              .args = "args-bytes", .kwargs = "kwargs-bytes", .queue = "queue-a", .enabled = true,
                              .next_run = kAt, .timezone = "Europe/Paris", .ns = "ns-a"};
#pragma GCC diagnostic pop

ExecutionClaimsInsertRow claim(const char* job_id, bool with_epoch) {
  // The trailing {} leaves epoch empty, and epoch is the only optional field of this row. The flag
  // thus does for claims what without_optionals does for records.
  ExecutionClaimsInsertRow r{job_id, "worker-a", kAt, {}};
  if (with_epoch) r.epoch = 987654321;
  return r;
}

// Both cases share the name and differ in the variant, so a statement's full and sparse forms
// stand next to each other in the list.
void add(std::vector<GoldenCase>& out, const char* name, Statement full, Statement sparse) {
  out.push_back(statement_case(name, "every value", std::move(full)));
  out.push_back(statement_case(name, "optional values absent", std::move(sparse)));
}

// Marks the cases added since `from` as existing in one dialect only.
void mark_only(std::vector<GoldenCase>& out, size_t from, Dialect dialect) {
  // only_in takes a case and returns the marked one, so each element is moved out and assigned
  // back to its place. The loop runs to the end of the list, which means that cases for another
  // dialect may be added only after this call.
  for (size_t i = from; i < out.size(); ++i) out[i] = only_in(dialect, std::move(out[i]));
}

// The topic pair of a job or dead letter written with every value.
const std::optional<TopicOrigin> kOrigin = TopicOrigin{"topic-a", "sub-a"};

}  // namespace

// The list has three stretches: statements for both dialects, then those for SQLite only, then
// those for PostgreSQL only. A new case must go into the stretch of its dialects, because the
// marking at the end of the last two covers everything pushed since `mark` was taken.
std::vector<GoldenCase> insert_golden_cases() {
  std::vector<GoldenCase> out;
  // A JobsInsertRow points at its job instead of holding a copy. The sparse job is therefore a
  // named local, which the batch insert further down reads as well.
  const Job sparse_job = without_optionals<job_fields>(kJob);
  add(out, "jobs_insert", jobs_insert(jobs_insert_row(kJob, kOrigin)), jobs_insert(jobs_insert_row(sparse_job)));
  const Job archived = archived_job();
  // The archive has no extra topic columns, so the job is passed as it is, without an origin.
  add(out, "archived_jobs_insert", archived_jobs_insert(archived),
      archived_jobs_insert(without_optionals<job_fields>(archived)));
  out.push_back(statement_case("archived_jobs_copy_ended_insert", "", archived_jobs_copy_ended_insert(kAt)));
  out.push_back(statement_case("archived_jobs_cancelled_as_is_from_jobs_insert", "two ids",
                               archived_jobs_cancelled_as_is_from_jobs_insert({"job-0451", "job-0452"}, kAt)));
  const DeadJobEntry sparse_dead = without_optionals<dead_job_entry_fields>(kDead);
  // The topic pair is not taken from the entry: dead_letter_insert_list adds it as extra columns,
  // and kOrigin supplies it. The sparse form passes no origin.
  add(out, "dead_letter_insert", dead_letter_insert(dead_letter_insert_row(kDead, kOrigin)),
      dead_letter_insert(dead_letter_insert_row(sparse_dead)));
  out.push_back(
      statement_case("job_errors_insert", "", job_errors_insert({"error-id-1", "job-id-1", 2, "error-a", kAt})));
  // JobDependenciesInsertRow has no optional field, so one case covers it and the variant stays
  // empty.
  out.push_back(statement_case("job_dependencies_insert", "",
                               job_dependencies_insert({"dep-id-1", "job-id-1", "job-id-2"})));
  add(out, "periodic_tasks_insert", periodic_tasks_insert(kPeriodic),
      periodic_tasks_insert(without_optionals<periodic_entry_fields>(kPeriodic)));
  add(out, "task_metrics_insert",
      task_metrics_insert({"metric-id-1", "task-a", "job-id-1", 123456789, 987654, true, kAt, "ns-a"}),
      task_metrics_insert({"metric-id-1", "task-a", "job-id-1", 123456789, 987654, true, kAt, {}}));
  // The texts of the two runs differ ("result-one", "result-two"), so exchanged columns can be
  // told apart. The sparse form empties all four.
  add(out, "replay_history_insert",
      replay_history_insert({"replay-id-1", "job-id-1", "job-id-2", kAt, "result-one", "result-two", "error-one",
                             "error-two"}),
      replay_history_insert({"replay-id-1", "job-id-1", "job-id-2", kAt, {}, {}, {}, {}}));
  add(out, "task_logs_insert",
      task_logs_insert({"log-id-1", "job-id-1", "task-a", "info", "message-a", "extra-a", kAt, "ns-a"}),
      task_logs_insert({"log-id-1", "job-id-1", "task-a", "info", "message-a", {}, kAt, {}}));
  add(out, "queue_state_insert", queue_state_insert({"queue-a", true, kAt, "ns-a"}),
      queue_state_insert({"queue-a", true, kAt, {}}));
  // Positional values cannot skip a field, so an absent value in the middle needs its own {}, as
  // the two before kAt show.
  add(out, "topic_messages_insert",
      topic_messages_insert({"message-id-1", "topic-a", "payload-bytes", "meta-a", "notes-a", kAt, kAt + 9}),
      topic_messages_insert({"message-id-1", "topic-a", "payload-bytes", {}, {}, kAt, {}}));
  // The full row sets both a result and wake_at, although the first belongs to a run step and the
  // second to a sleep step, so that every column has a value. result_len is 12, the length of
  // "result-bytes". In the sparse row it is 0, which is still a value to write, since the field is
  // not optional.
  add(out, "job_steps_insert",
      job_steps_insert({"step-id-1", "job-id-1", "ns-a", "step-key-a", 3, "run", "result-bytes", 12, kAt + 5, kAt}),
      job_steps_insert({"step-id-1", "job-id-1", {}, "step-key-a", 3, "run", {}, 0, {}, kAt}));
  add(out, "execution_claims_insert", execution_claims_insert(claim("job-id-1", true)),
      execution_claims_insert(claim("job-id-1", false)));

  // The lease expiry comes before the delivery instant in TopicDeliveriesInsertRow, so kAt + 30000
  // precedes kAt.
  out.push_back(statement_case("topic_deliveries_upsert_on_delivery", "",
                               topic_deliveries_upsert_on_delivery(
                                   {"topic-a", "sub-a", "message-id-1", false, 1, kAt + 30000, kAt}, 1)));
  out.push_back(statement_case("dashboard_settings_upsert_on_key", "",
                               dashboard_settings_upsert_on_key({"setting-a", "value-a", kAt})));
  // Takes the same row as the upsert above, so whatever differs between the two entries comes from
  // the statement.
  out.push_back(statement_case("dashboard_settings_insert_ignore", "",
                               dashboard_settings_insert_ignore({"setting-a", "value-a", kAt})));
  add(out, "topic_subscriptions_upsert_on_subscription", topic_subscriptions_upsert_on_subscription(kSubscription),
      topic_subscriptions_upsert_on_subscription(without_optionals<sub_entry_fields>(kSubscription)));
  // The name is a separate argument because topics_columns puts it in front of the record's fields
  // as the key.
  add(out, "topics_upsert_on_name", topics_upsert_on_name("topic-a", {"log", 86400000, kAt}),
      topics_upsert_on_name("topic-a", {"log", {}, kAt}));
  // The values follow the field order of AuditRecord, not that of the table: "token" is fourth
  // here, whereas its column principal_kind is next to last in audit_log_columns. The sparse form
  // empties the target and its kind.
  add(out, "audit_log_insert_ignore",
      audit_log_insert_ignore({"audit-id-1", "ns-a", kAt, "token", "token-a", "principal-a", "enqueue", "job",
                               "job-id-1", "allowed", "write"}),
      audit_log_insert_ignore({"audit-id-1", "ns-a", kAt, "token", "token-a", "principal-a", "enqueue", {}, {},
                               "allowed", "write"}));

  add(out, "circuit_breakers_upsert_on_task_name", circuit_breakers_upsert_on_task_name(kBreaker),
      circuit_breakers_upsert_on_task_name(without_optionals<circuit_breaker_fields>(kBreaker)));
  add(out, "workers_insert", workers_insert(kWorker), workers_insert(without_optionals<worker_record_fields>(kWorker)));
  add(out, "workers_upsert_update", workers_upsert_update(kWorker),
      workers_upsert_update(without_optionals<worker_record_fields>(kWorker)));
  // The instant is an argument beside the record, so without_optionals cannot reach it and the
  // sparse form passes std::nullopt itself.
  add(out, "workers_take_update", workers_take_update(kWorker, kAt - 1000),
      workers_take_update(without_optionals<worker_record_fields>(kWorker), std::nullopt));

  // Index of the first case that exists in SQLite only.
  size_t mark = out.size();
  out.push_back(statement_case("rate_limits_replace", "", rate_limits_replace({"bucket-a", 4.5, 10.0, 0.25, kAt})));
  out.push_back(statement_case("distributed_locks_replace", "",
                               distributed_locks_replace({"lock-a", "owner-a", kAt, kAt + 30000})));

  // Must run before the first PostgreSQL case is pushed, or that case would be marked for SQLite
  // as well. The new mark is taken right after it.
  mark_only(out, mark, Dialect::Sqlite);
  mark = out.size();
  out.push_back(
      statement_case("rate_limits_upsert_on_key", "", rate_limits_upsert_on_key({"bucket-a", 4.5, 10.0, 0.25, kAt})));
  add(out, "execution_claims_insert_ignore_on_job_id",
      execution_claims_insert_ignore_on_job_id(claim("job-id-1", true)),
      execution_claims_insert_ignore_on_job_id(claim("job-id-1", false)));
  // All rows of one VALUES list need the same number of values, so the sparse row has to write
  // DEFAULT where the full row binds a value. Pairing the two shows both forms in one statement.
  out.push_back(statement_case(
      "jobs_batch_insert", "two rows, second sparse",
      jobs_batch_insert(std::vector<JobsInsertRow>{jobs_insert_row(kJob, kOrigin), jobs_insert_row(sparse_job)})));
  // Also keeps the form for a batch without rows in the listing.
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
