/*
 * Builds the statements over job_steps as values; nothing here runs them. Most reads go through
 * one helper that joins their conditions with AND, while the journal load uses FilteredSelect
 * because it has an optional namespace and an order. The select lists and the row reader work by
 * position, so the order of the columns is part of the contract with whoever reads the rows.
 */
#include "core/sql/catalog_steps.h"

#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/delete_statements.h"
#include "core/sql/filtered_select.h"
#include "core/sql/insert_rows.h"
#include "core/sql/list_predicates.h"
#include "core/sql/predicates.h"

namespace tarvon::sql {

namespace {

namespace s = col::job_steps;

// With no `limit` the statement has no LIMIT; when one is given it is bound as a value after the
// terms' own binds.
Select steps_select(std::vector<Expr> columns, std::vector<Expr> terms, std::optional<int64_t> limit = {}) {
  return select_from(Table::job_steps, std::move(columns), and_chain(std::move(terms)), limit);
}

}  // namespace

std::vector<Expr> job_steps_select_columns() { return record_select_list(job_steps_columns); }
// Expects the columns of job_steps_select_columns in their order; a row of another select, such as
// the one-column count, comes back as an error.
Result<JobStepRow> job_step_row_from_row(const RowView& row) {
  return record_from_row(row, "job step", job_steps_row_fields, job_steps_columns);
}

std::vector<Expr> job_steps_run_step_columns() { return {ref(s::step_key), ref(s::kind), ref(s::result)}; }
std::vector<Expr> job_steps_sleep_step_columns() { return {ref(s::step_key), ref(s::kind), ref(s::wake_at)}; }

// Without a namespace there is no namespace condition, so rows of every namespace are loaded, not
// just those where it is NULL.
Select job_steps_load_select(const std::string& job_id, const std::optional<std::string>& ns) {
  FilteredSelect q(Table::job_steps, job_steps_select_columns());
  q.where(eq(s::job_id, Bind::text(job_id)))
      .where_if(namespace_filter(s::ns, ns))
      .order_by({{s::seq, Direction::Asc}});
  return q.statement();
}

Select job_steps_count_select(const std::string& job_id) {
  return steps_select({count_star()}, {eq(s::job_id, Bind::text(job_id))});
}

Select job_steps_result_len_sum_select(const std::string& job_id) {
  return steps_select({job_steps_sum_result_len()}, {eq(s::job_id, Bind::text(job_id))}, 1);
}

Select job_steps_seq_by_key_select(const std::string& job_id, const std::string& step_key) {
  return steps_select({ref(s::seq)}, {eq(s::job_id, Bind::text(job_id)), eq(s::step_key, Bind::text(step_key))}, 1);
}

Select job_steps_run_step_select(const std::string& job_id, int32_t seq) {
  return steps_select(job_steps_run_step_columns(), {eq(s::job_id, Bind::text(job_id)), eq(s::seq, Bind::int32(seq))},
                      1);
}

Select job_steps_sleep_step_select(const std::string& job_id, int32_t seq) {
  return steps_select(job_steps_sleep_step_columns(),
                      {eq(s::job_id, Bind::text(job_id)), eq(s::seq, Bind::int32(seq))}, 1);
}

// Matches on the job id alone, so steps go whatever their namespace.
Statement job_steps_delete_by_job(const std::string& job_id) { return job_steps_by_job_delete(job_id); }

}  // namespace tarvon::sql
