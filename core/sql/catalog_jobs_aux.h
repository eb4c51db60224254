// Reads of the tables beside the job tables: a job's error history, the
// retention id batches and dry-run counts of job_errors and task_metrics,
// the paused queues of a scope, and the SQLite token-bucket read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job_error.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// id, job_id, attempt, error, failed_at
std::vector<Expr> job_errors_select_columns();
// A row of job_errors_select_columns.
Result<JobError> job_error_from_row(const RowView& row);
// key, tokens, max_tokens, refill_rate, last_refill
std::vector<Expr> rate_limits_select_columns();

// A job's failed attempts, attempt ASC. Binds: job id.
Select job_errors_by_job_select(const std::string& job_id);
// Retention of job_errors: rows failed before the cutoff (strict).
// Binds: cutoff [, 500].
Select job_errors_before_ids_select(int64_t cutoff_ms);
Select job_errors_before_count_select(int64_t cutoff_ms);
// Retention of task_metrics: rows recorded before the cutoff (strict).
Select task_metrics_before_ids_select(int64_t cutoff_ms);
Select task_metrics_before_count_select(int64_t cutoff_ms);

// The paused queue names of the exact scope: a call without a namespace
// lists only queues paused in the default scope. Binds: [namespace], true.
Select queue_state_paused_names_select(const std::optional<std::string>& ns);

// SQLite only: one token bucket. No row means a new bucket, which the
// caller starts full. PostgreSQL sends its own locking read instead.
// Binds: key, 1.
Select rate_limits_by_key_select(const std::string& key);

}  // namespace tarvon::sql
