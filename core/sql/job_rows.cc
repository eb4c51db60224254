/*
 * Defines the column shapes in which jobs are read and turns rows back into Job records. Each
 * reader uses the same constant as its select list, which keeps column positions and fields in
 * step.
 */
#include "core/sql/job_rows.h"

#include <string>

#include "core/sql/record_columns.h"
#include "core/sql/schema.h"

namespace tarvon::sql {

namespace {

// The Job fields in description order; the dispatch shape leaves out
// payload and result, the full shape adds topic and subscription_name.
constexpr TableColumns kJobRowsSelect = record_columns(Table::jobs, job_fields);
constexpr TableColumns kDispatch = record_columns(Table::jobs, job_fields, {"payload", "result"});
// Inserts the topic pair right after has_deps, which shifts the later columns by two. No reader
// here takes this shape.
constexpr TableColumns kFull = record_columns(Table::jobs, job_fields, {}, "has_deps", {"topic", "subscription_name"});

}  // namespace

std::vector<Expr> jobs_dispatch_select_columns() { return record_select_list(kDispatch); }
std::vector<Expr> jobs_select_columns() { return record_select_list(kJobRowsSelect); }
std::vector<Expr> jobs_full_select_columns() { return record_select_list(kFull); }

// The row must come from jobs_select_columns; a dispatch row lacks two columns and needs the
// reader below.
Result<Job> job_from_select_row(const RowView& row) { return record_from_row(row, "job", job_fields, kJobRowsSelect); }
Result<Job> job_from_dispatch_row(const RowView& row) { return record_from_row(row, "job", job_fields, kDispatch); }

Expr archived_jobs_created_at_column() { return ref(col::archived_jobs::created_at); }
Expr archived_jobs_status_column() { return ref(col::archived_jobs::status); }
Expr archived_jobs_priority_column() { return ref(col::archived_jobs::priority); }
Expr archived_jobs_completed_at_column() { return ref(col::archived_jobs::completed_at); }
Expr archived_jobs_scheduled_at_column() { return ref(col::archived_jobs::scheduled_at); }
Expr archived_jobs_started_at_column() { return ref(col::archived_jobs::started_at); }
Expr archived_jobs_result_column() { return ref(col::archived_jobs::result); }

std::vector<Expr> archived_jobs_status_group_by() { return {ref(col::archived_jobs::status)}; }
// Queue comes first, then status, giving one group per pair that occurs.
std::vector<Expr> archived_jobs_queue_status_group_by() {
  return {ref(col::archived_jobs::queue), ref(col::archived_jobs::status)};
}

}  // namespace tarvon::sql
