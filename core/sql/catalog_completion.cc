#include "core/sql/catalog_completion.h"

#include <cassert>
#include <string_view>
#include <utility>

#include "core/sql/catalog_jobs_build.h"
#include "core/sql/insert_rows.h"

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

namespace {

// Archives the live jobs `ids` as they stand, column for column as
// archived_jobs_columns writes a job read from its live row (so the archive
// says the same either way), but with `status`, the completion instant `now_ms`,
// and the one further column `settled` (the result or the error the run ended
// with) set to `settled_value`; every other column is copied.
Insert archived_jobs_settled_from_jobs_insert(IdList ids, JobStatus status, int64_t now_ms,
                                              std::string_view settled, Expr settled_value) {
  Insert s;
  s.table = Table::archived_jobs;
  std::vector<Column> columns = column_list(archived_jobs_columns);
  std::vector<Expr> copied;
  copied.reserve(archived_from_jobs_columns.size());
  for (const RecordColumn& c : archived_from_jobs_columns.columns()) {
    const std::string_view name = c.column.name();
    if (name == "status") {
      copied.push_back(param(Bind::int32(static_cast<int32_t>(status))));
    } else if (name == "completed_at") {
      copied.push_back(param(Bind::int64(now_ms)));
    } else if (name == settled) {
      copied.push_back(std::move(settled_value));
    } else {
      copied.push_back(ref(c.column));
    }
  }
  Select source = select_from(Table::jobs, std::move(copied), jobs_id_in_list_predicate(std::move(ids)));
  s.from_select = InsertFromSelect{std::move(columns), std::move(source)};
  return s;
}

}  // namespace

Insert archived_jobs_complete_from_jobs_insert(const std::vector<CompletedJob>& jobs, int64_t now_ms) {
  assert(!jobs.empty());
  IdList ids;
  ids.reserve(jobs.size());
  for (const CompletedJob& job : jobs) ids.push_back(job.id);
  return archived_jobs_settled_from_jobs_insert(std::move(ids), JobStatus::Complete, now_ms, "result",
                                                result_by_id(jobs));
}

Insert archived_jobs_cancelled_from_jobs_insert(IdList ids, int64_t now_ms, const std::string& error) {
  assert(!ids.empty());
  return archived_jobs_settled_from_jobs_insert(std::move(ids), JobStatus::Cancelled, now_ms, "error",
                                                param(Bind::text(error)));
}

Insert archived_jobs_cancelled_as_is_from_jobs_insert(IdList ids, int64_t now_ms) {
  assert(!ids.empty());
  return archived_jobs_settled_from_jobs_insert(std::move(ids), JobStatus::Cancelled, now_ms, "error", ref(j::error));
}

Insert task_metrics_rows_insert(const std::vector<MetricEntry>& rows) {
  assert(!rows.empty());
  Insert s;
  s.table = Table::task_metrics;
  for (const MetricEntry& row : rows) {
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
