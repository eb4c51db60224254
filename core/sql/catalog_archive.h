// The archived_jobs select lists and fragments, and the fixed reads of the
// archive: by id, the dependency check, the grouped statistics and the
// retention id batches and dry-run counts.
//
// archived_jobs is a copy of the job row without has_deps, topic,
// subscription_name and debounce_key (24 columns). Retention comparisons are
// strict: a row whose age column equals the cutoff stays, and a row's own
// lifetime has run out only when completed_at + result_ttl_ms < now. No
// retention statement has a namespace term.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/list_predicates.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// The 24 columns in table order.
std::vector<Expr> archived_jobs_select_columns();
// The 22 listing columns: the same without payload and result.
std::vector<Expr> archived_jobs_summary_select_columns();
// status, count(id)
std::vector<Expr> archived_jobs_status_count_columns();
// queue, status, count(id)
std::vector<Expr> archived_jobs_queue_status_count_columns();
// id alone
std::vector<Expr> archived_jobs_id_select_column();
// (completed_at + result_ttl_ms): the instant the job's result lifetime ends.
Expr archived_jobs_result_expiry();
// (completed_at + result_ttl_ms) < now.
Expr archived_jobs_result_expired(int64_t now_ms);

// A row of archived_jobs_select_columns as a Job: has_deps false, no
// debounce_key (the archive keeps neither).
Result<Job> archived_job_from_select_row(const RowView& row);
// A row of archived_jobs_summary_select_columns: payload empty, result absent.
Result<Job> archived_job_from_summary_row(const RowView& row);

// One archived job. Binds: id, 1.
Select archived_jobs_by_id_select(const std::string& id);

// (queue, status, count): one namespace, or every namespace without one.
Select archived_jobs_queue_status_counts_select(const std::optional<std::string>& ns);

// (status, count) in four forms: by queue, by queue and namespace, by
// namespace, or over everything.
Select archived_jobs_status_counts_select(const std::optional<std::string>& queue,
                                          const std::optional<std::string>& ns);

// Retention, first pass: jobs without a lifetime of their own, completed
// before `cutoff_ms`. Binds: cutoff [, 500].
Select archived_jobs_before_ids_select(int64_t cutoff_ms);
Select archived_jobs_before_count_select(int64_t cutoff_ms);
// Retention, second pass: jobs whose own result lifetime has run out. A job
// without completed_at never goes. Binds: now [, 500].
Select archived_jobs_expired_ids_select(int64_t now_ms);
Select archived_jobs_expired_count_select(int64_t now_ms);
// purge_completed: complete jobs (status 2) completed before `cutoff_ms`;
// failed, dead and cancelled jobs stay. Binds: status 2, cutoff, 500.
Select archived_jobs_completed_before_ids_select(int64_t cutoff_ms);

// archive_old_jobs, a copy then a delete: the jobs that ended for good
// (complete, dead or cancelled; a failed job may still be retried and stays
// live) with completed_at before `cutoff_ms` are copied into archived_jobs
// (an id archived already keeps its archived row), then deleted from jobs.
// Binds: the three statuses, cutoff.
Insert archived_jobs_copy_ended_insert(int64_t cutoff_ms);
Delete jobs_ended_before_delete(int64_t cutoff_ms);

}  // namespace tarvon::sql
