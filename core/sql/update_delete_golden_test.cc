// Golden cases of the UPDATE and DELETE statements, with their namespace
// and list variants.
#include "core/sql/catalog_archive.h"
#include "core/sql/delete_statements.h"
#include "core/sql/golden_cases.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {

namespace {

// A fixed time in milliseconds instead of the clock, so the cases are built from the same values
// on every run. The update cases use it as much as the delete cases do, and nearby times are
// written as offsets from it.
constexpr int64_t kDeleteAt = 1700000000000;
const OptNs kDeleteNs = std::string("ns-a");

// Adds two cases under one name. Both statements have the same type, so the compiler cannot notice
// swapped arguments: the one built with a namespace must come first, or the labels will be wrong.
// They are taken by value and moved into the cases.
void with_and_without_ns(std::vector<GoldenCase>& out, const char* name, Statement with_ns, Statement without) {
  out.push_back(statement_case(name, "namespace", std::move(with_ns)));
  out.push_back(statement_case(name, "no namespace", std::move(without)));
}

// Builds a sample entry by position, with the namespace as the last value given. The {} members
// stay empty, and the timezone is filled in afterwards only on request, so one helper yields
// entries with and without it.
PeriodicEntry periodic(const OptNs& ns, bool with_timezone) {
  PeriodicEntry p{"periodic-a", "task-a", "*/5 * * * *", "args-bytes", {}, "queue-a", true, {}, kDeleteAt, {}, ns};
  if (with_timezone) p.timezone = "Europe/Paris";
  return p;
}

// Fits builders whose only argument is the id list, since it takes a plain function pointer. The
// empty list gets a case of its own because PostgreSQL rejects "IN ()" as a syntax error, so what
// a builder renders for no ids matters as much as the usual form.
void add_list(std::vector<GoldenCase>& out, const char* name, Statement (*member)(Ids)) {
  out.push_back(statement_case(name, "empty", member({})));
  out.push_back(statement_case(name, "two ids", member({"id-one", "id-two"})));
}

}  // namespace

// Only builds the cases and checks nothing itself. They come back in the order of the calls below.
std::vector<GoldenCase> update_golden_cases() {
  std::vector<GoldenCase> out;
  out.push_back(statement_case("jobs_claim_update", "", jobs_claim_update("job-id-1", kDeleteAt)));
  // Same arguments as the case before. The builder starts from jobs_claim_update and adds a
  // RETURNING list, so that list is all that should separate the two.
  out.push_back(statement_case("jobs_claim_returning_update", "", jobs_claim_returning_update("job-id-1", kDeleteAt)));
  out.push_back(statement_case("jobs_unclaim_update", "", jobs_unclaim_update("job-id-1")));
  // One id and then two, to cover a list with a single entry and one with several.
  out.push_back(statement_case("jobs_claim_by_ids_update", "one id", jobs_claim_by_ids_update({"job-id-1"}, kDeleteAt)));
  out.push_back(
      statement_case("jobs_claim_by_ids_update", "two ids", jobs_claim_by_ids_update({"id-one", "id-two"}, kDeleteAt)));
  // The two directions of one builder. The flag is used twice, as the new value and negated in the
  // condition: "block" sets blocked to true where it is false, and "release" sets it to false
  // where it is true.
  out.push_back(statement_case("jobs_blocked_update", "block", jobs_blocked_update({"id-one", "id-two"}, true)));
  out.push_back(statement_case("jobs_blocked_update", "release", jobs_blocked_update({"id-one"}, false)));
  // This case and the next take the same id and time and both return a running job to pending;
  // they differ in the changeset they write.
  out.push_back(statement_case("jobs_back_to_pending_update", "", jobs_back_to_pending_update("job-id-1", kDeleteAt)));
  out.push_back(statement_case("jobs_requeue_update", "", jobs_requeue_update("job-id-1", kDeleteAt)));
  // With a namespace the builder may add a filter to the lookup by id. The pair shows the
  // statement for both values of that argument, as the pairs after it do for their own builders.
  with_and_without_ns(out, "jobs_retry_update", jobs_retry_update("job-id-1", kDeleteAt, kDeleteNs),
                      jobs_retry_update("job-id-1", kDeleteAt, std::nullopt));
  with_and_without_ns(out, "jobs_reschedule_update", jobs_reschedule_update("job-id-1", kDeleteAt, kDeleteNs),
                      jobs_reschedule_update("job-id-1", kDeleteAt, std::nullopt));
  with_and_without_ns(out, "jobs_cancel_request_update", jobs_cancel_request_update("job-id-1", kDeleteNs),
                      jobs_cancel_request_update("job-id-1", std::nullopt));
  with_and_without_ns(out, "jobs_progress_update", jobs_progress_update("job-id-1", 42, kDeleteNs),
                      jobs_progress_update("job-id-1", 42, std::nullopt));
  out.push_back(statement_case("jobs_debounce_slide_update", "", jobs_debounce_slide_update("job-id-1", kDeleteAt)));
  out.push_back(statement_case("jobs_debounce_replace_update", "",
                               jobs_debounce_replace_update("job-id-1", kDeleteAt, "payload-bytes")));
  // The last argument is an optional epoch, given here, so this case shows the form with an epoch
  // value.
  out.push_back(statement_case("execution_claims_reclaim_update", "",
                               execution_claims_reclaim_update("job-id-1", "worker-old", "worker-new", kDeleteAt,
                                                               987654321)));
  // The time is a cutoff here and not a value to store: it is compared with the settle deadline,
  // which the statement clears.
  out.push_back(statement_case("execution_claims_settle_update", "", execution_claims_settle_update("job-id-1", kDeleteAt)));
  out.push_back(statement_case("topic_deliveries_ack_update", "",
                               topic_deliveries_ack_update("topic-a", "sub-a", "message-id-1")));
  out.push_back(statement_case("topic_deliveries_nack_update", "",
                               topic_deliveries_nack_update("topic-a", "sub-a", "message-id-1")));
  out.push_back(statement_case("topic_subscriptions_cursor_update", "",
                               topic_subscriptions_cursor_update("topic-a", "sub-a", "cursor-id-1")));
  out.push_back(statement_case("topic_subscriptions_active_update", "",
                               topic_subscriptions_active_update("topic-a", "sub-a", true)));
  out.push_back(statement_case("distributed_locks_extend_update", "",
                               distributed_locks_extend_update("lock-a", "owner-a", kDeleteAt)));
  out.push_back(statement_case("dashboard_settings_compare_and_set_update", "",
                               dashboard_settings_compare_and_set_update("setting-a", "value-old", "value-new", kDeleteAt)));
  // For this table the namespace goes through namespace_scope, which yields a condition for either
  // value of the argument. The "no namespace" form therefore still carries a scope test beside the
  // queue name.
  with_and_without_ns(out, "queue_state_pause_update", queue_state_pause_update("queue-a", kDeleteNs, kDeleteAt),
                      queue_state_pause_update("queue-a", std::nullopt, kDeleteAt));
  // Two cases cross two options: namespace without timezone, then timezone without namespace. Each
  // option is thus seen both set and unset, without four cases.
  out.push_back(statement_case("periodic_tasks_upsert_update", "namespace, no timezone",
                               periodic_tasks_upsert_update(periodic(kDeleteNs, false))));
  out.push_back(statement_case("periodic_tasks_upsert_update", "no namespace, timezone",
                               periodic_tasks_upsert_update(periodic(std::nullopt, true))));
  // The flag changes along with the namespace, false in the first statement and true in the
  // second, so the pair covers both values.
  with_and_without_ns(out, "periodic_tasks_enabled_update", periodic_tasks_enabled_update("periodic-a", kDeleteNs, false),
                      periodic_tasks_enabled_update("periodic-a", std::nullopt, true));
  // The first time is the run that fired, which the statement compares with the stored next_run;
  // the other two are written. With the sample it looks for 1699999999995, then stores
  // 1700000000000 as the last run and 1700000300000, five minutes later, as the next.
  with_and_without_ns(out, "periodic_tasks_schedule_update",
                      periodic_tasks_schedule_update("periodic-a", kDeleteNs, kDeleteAt - 5, kDeleteAt, kDeleteAt + 300000),
                      periodic_tasks_schedule_update("periodic-a", std::nullopt, kDeleteAt - 5, kDeleteAt, kDeleteAt + 300000));
  with_and_without_ns(out, "workers_status_update", workers_status_update("worker-a", kDeleteNs, "draining"),
                      workers_status_update("worker-a", std::nullopt, "draining"));
  // The two heartbeat cases differ in two arguments, health and namespace, so a difference between
  // their listings can come from either.
  out.push_back(statement_case("workers_heartbeat_update", "health",
                               workers_heartbeat_update("worker-a", kDeleteNs, std::string("health-a"))));
  out.push_back(statement_case("workers_heartbeat_update", "no health, no namespace",
                               workers_heartbeat_update("worker-a", std::nullopt, std::nullopt)));
  // No time is passed, because the statement takes its timestamps from the store's own clock.
  with_and_without_ns(out, "workers_stamp_update", workers_stamp_update("worker-a", kDeleteNs),
                      workers_stamp_update("worker-a", std::nullopt));
  with_and_without_ns(out, "workers_drain_update", workers_drain_update("worker-a", kDeleteNs),
                      workers_drain_update("worker-a", std::nullopt));
  // The first statement carries a full process identity and the second a default-constructed one,
  // so the ownership test is built from filled and from empty members.
  with_and_without_ns(out, "workers_own_drain_update",
                      workers_own_drain_update("worker-a", kDeleteNs, {"host-a", 42, "boot:4026531836:9876", "run-a"}),
                      workers_own_drain_update("worker-a", std::nullopt, {}));
  return out;
}

std::vector<GoldenCase> delete_golden_cases() {
  std::vector<GoldenCase> out;
  // The label and the function are separate arguments that nothing compares, so a wrong pairing
  // would compile and list one statement under another's name. Keep the two in step when adding a
  // line.
  add_list(out, "job_errors_by_ids_delete", job_errors_by_ids_delete);
  add_list(out, "task_metrics_by_ids_delete", task_metrics_by_ids_delete);
  add_list(out, "task_logs_by_ids_delete", task_logs_by_ids_delete);
  add_list(out, "audit_log_by_ids_delete", audit_log_by_ids_delete);
  add_list(out, "dead_letter_by_ids_delete", dead_letter_by_ids_delete);
  // The same two labels that add_list writes, spelled out with direct calls.
  out.push_back(statement_case("job_dependencies_by_job_ids_delete", "empty", job_dependencies_by_job_ids_delete({})));
  out.push_back(statement_case("job_dependencies_by_job_ids_delete", "two ids",
                               job_dependencies_by_job_ids_delete({"id-one", "id-two"})));
  add_list(out, "replay_history_by_job_ids_delete", replay_history_by_job_ids_delete);
  // job_errors, task_logs and task_metrics each appear twice, once by their own ids and once by
  // job ids. The names differ only by "job", so check which key a caller holds before choosing
  // one.
  add_list(out, "job_errors_by_job_ids_delete", job_errors_by_job_ids_delete);
  add_list(out, "task_logs_by_job_ids_delete", task_logs_by_job_ids_delete);
  add_list(out, "task_metrics_by_job_ids_delete", task_metrics_by_job_ids_delete);
  add_list(out, "archived_jobs_by_ids_delete", archived_jobs_by_ids_delete);
  add_list(out, "jobs_by_ids_delete", jobs_by_ids_delete);
  add_list(out, "job_steps_by_job_ids_delete", job_steps_by_job_ids_delete);
  add_list(out, "execution_claims_by_job_ids_delete", execution_claims_by_job_ids_delete);
  add_list(out, "topic_messages_by_ids_delete", topic_messages_by_ids_delete);
  add_list(out, "topic_deliveries_by_message_ids_delete", topic_deliveries_by_message_ids_delete);
  out.push_back(statement_case("jobs_by_id_delete", "", jobs_by_id_delete("job-id-1")));
  out.push_back(statement_case("jobs_ended_before_delete", "", jobs_ended_before_delete(kDeleteAt)));
  out.push_back(statement_case("job_steps_by_job_delete", "", job_steps_by_job_delete("job-id-1")));
  out.push_back(statement_case("execution_claims_by_job_delete", "", execution_claims_by_job_delete("job-id-1")));
  // Two times are needed: a bound one hour before the sample time, 1699996400000, and the sample
  // time itself.
  out.push_back(statement_case("execution_claims_stale_delete", "",
                               execution_claims_stale_delete(kDeleteAt - 3600000, kDeleteAt)));
  out.push_back(statement_case("dead_letter_by_id_delete", "", dead_letter_by_id_delete("dead-id-1")));
  // The condition is passed in ready-made and the namespace separately, so one builder serves
  // different lookups. This pair tests the id; the case after it tests the task name.
  with_and_without_ns(out, "dead_letter_filtered_delete",
                      dead_letter_filtered_delete(dead_letter_id_test("dead-id-1"), kDeleteNs),
                      dead_letter_filtered_delete(dead_letter_id_test("dead-id-1"), std::nullopt));
  out.push_back(statement_case("dead_letter_filtered_delete", "by task, namespace",
                               dead_letter_filtered_delete(dead_letter_task_name_test("task-a"), kDeleteNs)));
  with_and_without_ns(out, "queue_state_delete", queue_state_delete("queue-a", kDeleteNs),
                      queue_state_delete("queue-a", std::nullopt));
  with_and_without_ns(out, "periodic_tasks_delete", periodic_tasks_delete("periodic-a", kDeleteNs),
                      periodic_tasks_delete("periodic-a", std::nullopt));
  out.push_back(statement_case("distributed_locks_release_delete", "",
                               distributed_locks_release_delete("lock-a", "owner-a")));
  // Takes no arguments: unlike jobs_ended_before_delete, the caller supplies no cutoff.
  out.push_back(statement_case("distributed_locks_expired_delete", "", distributed_locks_expired_delete()));
  out.push_back(statement_case("dashboard_settings_delete", "", dashboard_settings_delete("setting-a")));
  out.push_back(statement_case("topic_subscriptions_delete", "", topic_subscriptions_delete("topic-a", "sub-a")));
  // The list of live workers may be empty, a form that needs its own case for the same reason as
  // in add_list. Both cases use a cutoff one minute before the sample time, 1699999940000, so only
  // the list differs.
  out.push_back(statement_case("topic_subscriptions_ephemeral_delete", "no live workers",
                               topic_subscriptions_ephemeral_delete({}, kDeleteAt - 60000)));
  out.push_back(statement_case("topic_subscriptions_ephemeral_delete", "two live workers",
                               topic_subscriptions_ephemeral_delete({"worker-a", "worker-b"}, kDeleteAt - 60000)));
  // As with the drain update, a filled process identity goes with the namespace and a
  // default-constructed one without it.
  with_and_without_ns(out, "workers_own_delete", workers_own_delete("worker-a", kDeleteNs, {"host-a", 42, "boot:4026531836:9876", "run-a"}),
                      workers_own_delete("worker-a", std::nullopt, {}));
  // The cutoff is 30 seconds before the sample time, 1699999970000, in both statements, so the
  // namespace alone separates them.
  with_and_without_ns(out, "workers_dead_delete", workers_dead_delete("worker-a", kDeleteNs, kDeleteAt - 30000),
                      workers_dead_delete("worker-a", std::nullopt, kDeleteAt - 30000));
  return out;
}

}  // namespace tarvon::sql
