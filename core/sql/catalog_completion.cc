#include "core/sql/catalog_completion.h"

#include <cassert>
#include <utility>

#include "core/sql/catalog_jobs_build.h"

namespace tarvon::sql {

namespace {

namespace j = col::jobs;
namespace a = col::archived_jobs;
namespace c = col::execution_claims;

// The job's own result, chosen by id; NULL for a job that left none.
Expr result_by_id(const std::vector<CompletedJob>& jobs) {
  std::vector<std::pair<Expr, Expr>> branches;
  for (const CompletedJob& job : jobs) {
    if (!job.result) continue;
    branches.emplace_back(eq(j::id, Bind::text(job.id)), param(Bind::bytes(*job.result)));
  }
  if (branches.empty()) return fixed("NULL");
  return case_branches(std::move(branches), fixed("NULL"));
}

}  // namespace

Select jobs_fence_by_ids_select(IdList ids) {
  return select_from(Table::jobs, {ref(j::id), ref(j::status), ref(j::retry_count), ref(j::ns)},
                     jobs_id_in_list_predicate(std::move(ids)));
}

Select execution_claims_fence_by_job_ids_select(IdList ids) {
  return select_from(Table::execution_claims, {ref(c::job_id), ref(c::worker_id), ref(c::epoch)},
                     execution_claims_job_id_in_predicate(std::move(ids)));
}

Insert archived_jobs_complete_from_jobs_insert(const std::vector<CompletedJob>& jobs, int64_t now_ms) {
  assert(!jobs.empty());
  IdList ids;
  ids.reserve(jobs.size());
  for (const CompletedJob& job : jobs) ids.push_back(job.id);
  // Column for column as archived_jobs_columns writes a job read
  // from its live row, so the archive says the same either way.
  Insert s;
  s.table = Table::archived_jobs;
  std::vector<Column> columns = column_list(archived_jobs_columns);
  Select source = select_from(
      Table::jobs,
      {ref(j::id),          ref(j::queue),       ref(j::task_name),
       ref(j::payload),     param(Bind::int32(static_cast<int32_t>(JobStatus::Complete))),
       ref(j::priority),    ref(j::created_at),  ref(j::scheduled_at),
       ref(j::started_at),  param(Bind::int64(now_ms)),
       ref(j::retry_count), ref(j::max_retries), result_by_id(jobs),
       ref(j::error),       ref(j::timeout_ms),  ref(j::unique_key),
       ref(j::progress),    ref(j::metadata),    ref(j::notes),
       ref(j::cancel_requested), ref(j::expires_at), ref(j::result_ttl_ms),
       ref(j::ns),          ref(j::enqueued_by)},
      jobs_id_in_list_predicate(std::move(ids)));
  s.from_select = InsertFromSelect{std::move(columns), std::move(source)};
  return s;
}

Insert task_metrics_rows_insert(const std::vector<TaskMetricsInsertRow>& rows) {
  assert(!rows.empty());
  Insert s;
  s.table = Table::task_metrics;
  for (const TaskMetricsInsertRow& row : rows) {
    InsertRow values = task_metrics_insert_values(row);
    // Every row carries the same slots, so one column list fits them all.
    for (InsertValue& v : values) {
      if (!v.value) v.value = Bind::null(BindType::Text);
    }
    s.rows.push_back(std::move(values));
  }
  return s;
}

}  // namespace tarvon::sql
