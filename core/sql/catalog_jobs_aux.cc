/*
 * Builds the select descriptions for the tables beside the jobs table and sends none of them. The
 * builders hand a table, a select list and a predicate to select_from. For job_errors and
 * task_metrics the id batch and the count use the same cutoff test, so a dry run counts the rows
 * that the batches would pick.
 */
#include "core/sql/catalog_jobs_aux.h"

#include <string>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace e = col::job_errors;
namespace m = col::task_metrics;
namespace qs = col::queue_state;
namespace rl = col::rate_limits;

}  // namespace

std::vector<Expr> job_errors_select_columns() { return record_select_list(job_errors_columns); }

// Shares job_errors_columns with the select list, so fields and columns pair by position.
Result<JobError> job_error_from_row(const RowView& row) {
  return record_from_row(row, "job error", job_error_fields, job_errors_columns);
}

std::vector<Expr> rate_limits_select_columns() { return record_select_list(rate_limits_columns); }

Select job_errors_by_job_select(const std::string& job_id) {
  Select s = select_from(Table::job_errors, job_errors_select_columns(), eq(e::job_id, Bind::text(job_id)));
  s.order_by = {{e::attempt, Direction::Asc}};
  return s;
}

// A row failed at 999 falls before a cutoff of 1000, and one at exactly 1000 is kept. No order is
// set, so the caller must delete a batch before it reads the next.
Select job_errors_before_ids_select(int64_t cutoff_ms) {
  return select_from(Table::job_errors, {ref(e::id)}, lt(e::failed_at, Bind::int64(cutoff_ms)), kJobBatchSize);
}

Select job_errors_before_count_select(int64_t cutoff_ms) {
  return select_from(Table::job_errors, {count_star()}, lt(e::failed_at, Bind::int64(cutoff_ms)));
}

Select task_metrics_before_ids_select(int64_t cutoff_ms) {
  return select_from(Table::task_metrics, {ref(m::id)}, lt(m::recorded_at, Bind::int64(cutoff_ms)), kJobBatchSize);
}

Select task_metrics_before_count_select(int64_t cutoff_ms) {
  return select_from(Table::task_metrics, {count_star()}, lt(m::recorded_at, Bind::int64(cutoff_ms)));
}

Select queue_state_paused_names_select(const std::optional<std::string>& ns) {
  return select_from(Table::queue_state, {ref(qs::queue_name)},
                     and_(namespace_scope(qs::ns, ns), eq(qs::paused, Bind::boolean(true))));
}

Select rate_limits_by_key_select(const std::string& key) {
  return select_from(Table::rate_limits, rate_limits_select_columns(), eq(rl::key, Bind::text(key)), 1);
}

}  // namespace tarvon::sql
