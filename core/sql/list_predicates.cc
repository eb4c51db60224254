/*
 * Builds expressions that test one fixed column against a caller's list or aggregate one fixed
 * column, by passing that column to the generic builders. Lists are taken by value and moved on,
 * so a caller that gives up its list avoids a copy here. Only the archived-jobs table name is
 * written out as text; everything else stays an expression for a statement to use.
 */
#include "core/sql/list_predicates.h"

#include "core/sql/render.h"

namespace tarvon::sql {

Expr jobs_id_in_list_predicate(IdList ids) {
  return in_list(col::jobs::id, std::move(ids));
}
// The element type chooses the binding: these are status numbers, and PostgreSQL has no equality
// between an integer column and text values. Callers holding JobStatus values cast them to int32_t
// first.
Expr jobs_status_in_list_predicate(std::vector<int32_t> statuses) {
  return in_list(col::jobs::status, std::move(statuses));
}
Expr archived_jobs_id_in_list_predicate(IdList ids) {
  return in_list(col::archived_jobs::id, std::move(ids));
}
Expr dead_letter_id_in_predicate(IdList ids) {
  return in_list(col::dead_letter::id, std::move(ids));
}
// IdList is only a list of strings; here it carries queue names.
Expr dead_letter_queue_in_predicate(IdList ids) {
  return in_list(col::dead_letter::queue, std::move(ids));
}
Expr job_errors_id_in_predicate(IdList ids) {
  return in_list(col::job_errors::id, std::move(ids));
}
Expr job_errors_job_id_in_predicate(IdList ids) {
  return in_list(col::job_errors::job_id, std::move(ids));
}
Expr task_metrics_id_in_predicate(IdList ids) {
  return in_list(col::task_metrics::id, std::move(ids));
}
Expr task_metrics_job_id_in_predicate(IdList ids) {
  return in_list(col::task_metrics::job_id, std::move(ids));
}
Expr task_logs_id_in_predicate(IdList ids) {
  return in_list(col::task_logs::id, std::move(ids));
}
Expr task_logs_job_id_in_predicate(IdList ids) {
  return in_list(col::task_logs::job_id, std::move(ids));
}
Expr replay_history_original_job_id_in_predicate(IdList ids) {
  return in_list(col::replay_history::original_job_id, std::move(ids));
}
Expr job_dependencies_job_id_in_predicate(IdList ids) {
  return in_list(col::job_dependencies::job_id, std::move(ids));
}
// Follows dependencies the other way round from the job_id test: given job A, it finds the rows of
// jobs that wait on A, not the rows listing what A waits on.
Expr job_dependencies_depends_on_job_id_in_predicate(IdList ids) {
  return in_list(col::job_dependencies::depends_on_job_id, std::move(ids));
}
Expr execution_claims_job_id_in_predicate(IdList ids) {
  return in_list(col::execution_claims::job_id, std::move(ids));
}
Expr execution_claims_worker_id_in_predicate(IdList ids) {
  return in_list(col::execution_claims::worker_id, std::move(ids));
}
Expr topic_messages_id_in_predicate(IdList ids) {
  return in_list(col::topic_messages::id, std::move(ids));
}
Expr topic_deliveries_message_id_in_predicate(IdList ids) {
  return in_list(col::topic_deliveries::message_id, std::move(ids));
}
Expr audit_log_id_in_predicate(IdList ids) {
  return in_list(col::audit_log::id, std::move(ids));
}

// With live workers w1 and w2, a subscription owned by w3 matches and one owned by w1 does not. A
// NULL owner compared with a filled list yields NULL, so that row is not matched either.
Expr topic_subscriptions_owner_worker_id_not_in_predicate(IdList live_worker_ids) {
  return not_in_list(col::topic_subscriptions::owner_worker_id, std::move(live_worker_ids));
}

// Over no rows a count is 0, not NULL, so unlike the minimum and the sum below it has a value to
// read in an empty table.
Expr jobs_count_id() {
  return count_of(col::jobs::id);
}
Expr archived_jobs_count_id() {
  return count_of(col::archived_jobs::id);
}
Expr dead_letter_count_id() {
  return count_of(col::dead_letter::id);
}
Expr topic_messages_min_created_at() {
  return min_of(col::topic_messages::created_at);
}
Expr jobs_min_created_at() {
  return min_of(col::jobs::created_at);
}
// SQL's sum skips NULL values, so steps without a result length add nothing; if all are NULL, the
// sum is NULL as well.
Expr job_steps_sum_result_len() {
  return sum_of(col::job_steps::result_len);
}

// write_identifier appends to the string it is given, so it starts from an empty one, and the
// dialect is passed on for the quoting.
std::string archived_jobs_table(Dialect dialect) {
  std::string out;
  write_identifier(out, table_name(Table::archived_jobs), dialect);
  return out;
}

}  // namespace tarvon::sql
