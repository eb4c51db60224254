// The job row shapes: the select lists through which the SQL stores read
// jobs, the readers that turn such a row into a Job, and the archived_jobs
// column and grouping pieces.
//
//   jobs_dispatch_select_columns  24 columns: the Job fields without payload
//                                 and result (claim candidates, listings,
//                                 maintenance reads)
//   jobs_select_columns           26 columns: the Job record field for field
//   jobs_full_select_columns      28 columns: the table's own order (topic and
//                                 subscription_name after has_deps); only the
//                                 starting list of jobs_dynamic_select, always
//                                 replaced before a statement is rendered
//
// Every column is qualified by its table. A stored status outside 0..5 reads
// as pending.
#pragma once

#include <vector>

#include "core/records/job.h"
#include "core/sql/expr.h"
#include "core/sql/row_view.h"

namespace tarvon::sql {

std::vector<Expr> jobs_dispatch_select_columns();
std::vector<Expr> jobs_select_columns();
std::vector<Expr> jobs_full_select_columns();

// A row read through jobs_select_columns: all 26 fields.
Result<Job> job_from_select_row(const RowView& row);
// A row read through jobs_dispatch_select_columns: payload stays empty and
// result absent.
Result<Job> job_from_dispatch_row(const RowView& row);

Expr archived_jobs_created_at_column();
Expr archived_jobs_status_column();
Expr archived_jobs_priority_column();
Expr archived_jobs_completed_at_column();
Expr archived_jobs_scheduled_at_column();
Expr archived_jobs_started_at_column();
Expr archived_jobs_result_column();

// GROUP BY lists (the statement's group_by; the renderer writes the keyword).
std::vector<Expr> archived_jobs_status_group_by();
std::vector<Expr> archived_jobs_queue_status_group_by();

}  // namespace tarvon::sql
