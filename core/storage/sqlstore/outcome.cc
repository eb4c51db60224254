// Job outcomes: archiving a finished job, completion (single and batched
// with metrics), retry, the end by cancellation request, error history,
// forced requeue, the cancel flag and progress.
#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/update_statements.h"
#include "core/storage/retry_once.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/workflow_step_end.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

constexpr std::string_view kCancelledByRequest = "cancelled by request";
constexpr std::string_view kProgressRange = "progress must be between 0 and 100";

// Archives the running job `id` as complete with `result`, and releases the
// jobs that waited on it alone; the job as read.
Result<Job> complete_one(SqlSession& c, const std::string& id, const std::optional<Bytes>& result,
                         const std::optional<std::string>& ns, int64_t now) {
  auto found = road::query_job(c, sql::jobs_by_id_status_select(id, ns));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(CoreError::job_not_found(id));
  Job job = std::move(**found);
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  if (auto r = SqlStore::archive_job_row(c, job); !r) return fail(std::move(r.error()));
  if (auto r = SqlStore::release_dependents(c, {job.id}); !r) return fail(std::move(r.error()));
  return job;
}

// Ids per archive statement: each carries the id in its list and, with a
// result, the id and the result in the CASE that picks it.
constexpr size_t kArchiveChunk = sql::kSqliteMaxBinds / 3 - 2;
// Rows per metrics statement: eight binds a row.
constexpr size_t kMetricsChunk = sql::kSqliteMaxBinds / 8;
// The largest chunk of SQLite's kept multi-row metrics insert (a power of
// two; see insert_metric_rows).
constexpr size_t kSqliteMetricsChunk = 16;

template <typename T>
std::vector<std::vector<T>> chunks_of(std::vector<T> all, size_t size) {
  std::vector<std::vector<T>> out;
  for (size_t at = 0; at < all.size(); at += size) {
    const auto first = std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(at));
    const auto last = std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + size)));
    out.emplace_back(first, last);
  }
  return out;
}

// One finished job of a batch as the settling sees it.
struct Finished {
  const std::string& job_id;
  const std::string& task_name;
  const std::optional<Bytes>& result;
  int64_t wall_time_ns;
  const std::optional<ResultFence>& fence;
};

// Settles a batch inside its transaction in a fixed number of statements
// per chunk, whatever the batch's size: the fence and the live rows read
// by id list, the archive rows copied from the live rows, the metrics in
// one insert, the live rows deleted by id list, the jobs that waited on
// them released (one read when none did). The verdicts are those of
// settling the results one by one in order: a second result for a job
// finds it completed already.
Result<std::vector<CompletionVerdict>> settle_batch(SqlSession& c, const std::vector<Finished>& batch,
                                                    const std::optional<std::string>& ns, int64_t now) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> listed;
  bool fenced = false;
  for (const Finished& f : batch) {
    if (listed.insert(f.job_id).second) ids.push_back(f.job_id);
    fenced = fenced || f.fence.has_value();
  }
  auto fence = BatchFence::read(c, ids, fenced);
  if (!fence) return fail(std::move(fence.error()));

  std::vector<CompletionVerdict> out;
  out.reserve(batch.size());
  std::vector<std::string> done;
  std::vector<sql::CompletedJob> archived;
  std::vector<MetricEntry> metrics;
  std::unordered_set<std::string> seen;
  for (const Finished& f : batch) {
    if (f.fence && !fence->holds(f.job_id, f.fence->owner, f.fence->attempt, f.fence->epoch, ns)) {
      out.push_back(CompletionVerdict::ClaimLost);
      continue;
    }
    auto job_ns = fence->running(f.job_id, ns);
    if (!job_ns || seen.contains(f.job_id)) {
      out.push_back(CompletionVerdict::NotFound);
      continue;
    }
    seen.insert(f.job_id);
    done.push_back(f.job_id);
    archived.push_back(sql::CompletedJob{f.job_id, f.result});
    MetricEntry m;
    m.id = new_uuid7();
    m.task_name = f.task_name;
    m.job_id = f.job_id;
    m.wall_time_ns = f.wall_time_ns;
    m.memory_bytes = 0;
    m.succeeded = true;
    m.recorded_at = now;
    m.ns = std::move(*job_ns);
    metrics.push_back(std::move(m));
    out.push_back(CompletionVerdict::Completed);
  }
  // The fence was read without row locks: on PostgreSQL another writer may
  // have ended a job (dead-lettered it, say) since, and the copy from the
  // live rows then finds it gone. Such a batch is not recorded at all, so
  // that no result is answered Completed that was not archived; the caller
  // settles its results one by one instead.
  const size_t expected = archived.size();
  size_t copied = 0;
  for (const auto& chunk : chunks_of(std::move(archived), kArchiveChunk)) {
    auto r = road::exec(c, sql::archived_jobs_complete_from_jobs_insert(chunk, now));
    if (!r) return fail(std::move(r.error()));
    copied += static_cast<size_t>(*r);
  }
  if (copied != expected) {
    return fail(CoreError::storage("completing " + std::to_string(expected) + " jobs archived " +
                                   std::to_string(copied) + ": a job left the live rows under the completion"));
  }
  if (auto r = SqlStore::insert_metric_rows(c, std::move(metrics)); !r) return fail(std::move(r.error()));
  if (auto r = SqlStore::delete_live_rows(c, done); !r) return fail(std::move(r.error()));
  if (auto r = SqlStore::release_dependents(c, done); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

Result<void> SqlStore::delete_live_rows(SqlSession& c, const std::vector<std::string>& ids) {
  for (const auto& chunk : sql::id_chunks(ids)) {
    for (const sql::Statement& s : {sql::jobs_by_ids_delete(chunk), sql::job_steps_by_job_ids_delete(chunk),
                                    sql::execution_claims_by_job_ids_delete(chunk)}) {
      if (auto r = road::exec(c, s); !r) return fail(std::move(r.error()));
    }
  }
  return {};
}

Result<void> SqlStore::insert_metric_rows(SqlSession& c, std::vector<MetricEntry> rows) {
  if (c.dialect() != db::Dialect::Sqlite) {
    for (const auto& chunk : chunks_of(std::move(rows), kMetricsChunk)) {
      if (auto r = road::exec(c, sql::task_metrics_rows_insert(chunk)); !r) return fail(std::move(r.error()));
    }
    return {};
  }
  // SQLite takes the metrics in chunks of 16, 8, 4, 2 or 1 rows, the
  // largest that fits what is left: five texts in all, each kept prepared,
  // so a result batch costs a statement or two instead of one per job, and
  // no text is prepared anew per batch as one of the batch's own length
  // would be.
  size_t at = 0;
  while (at < rows.size()) {
    size_t size = kSqliteMetricsChunk;
    while (size > rows.size() - at) size /= 2;
    std::vector<MetricEntry> chunk(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at)),
                                                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(at + size)));
    at += size;
    if (auto r = road::exec_kept(c, sql::task_metrics_rows_insert(chunk)); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> SqlStore::archive_job_row(SqlSession& c, const Job& job) {
  for (const sql::Statement& s :
       {sql::archived_jobs_insert(job), sql::jobs_by_id_delete(job.id),
        sql::job_steps_by_job_delete(job.id), sql::execution_claims_by_job_delete(job.id)}) {
    if (auto r = road::exec(c, s); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> SqlStore::complete_job(const std::string& id, const std::optional<Bytes>& result,
                                         const std::optional<std::string>& ns) const {
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) -> Result<void> {
    auto job = complete_one(c, id, result, ns, now);
    if (!job) return fail(std::move(job.error()));
    return {};
  });
}

Result<void> SqlStore::complete_jobs(const std::vector<JobCompletion>& completions,
                                          const std::optional<std::string>& ns) const {
  if (completions.empty()) return {};
  const int64_t now = now_unix_ms();
  const std::optional<ResultFence> no_fence;
  std::vector<Finished> batch;
  batch.reserve(completions.size());
  for (const JobCompletion& done : completions) {
    batch.push_back(Finished{done.id, done.task_name, done.result, done.wall_time_ns, no_fence});
  }
  return with_immediate_transaction([&](SqlSession& c) -> Result<void> {
    auto verdicts = settle_batch(c, batch, ns, now);
    if (!verdicts) return fail(std::move(verdicts.error()));
    // Any job not running fails the whole batch, and nothing of it stays.
    for (size_t i = 0; i < verdicts->size(); ++i) {
      if ((*verdicts)[i] != CompletionVerdict::Completed) return fail(CoreError::job_not_found(completions[i].id));
    }
    return {};
  });
}

Result<std::vector<CompletionVerdict>> SqlStore::complete_jobs_fenced(const std::vector<FencedCompletion>& batch,
                                                                           const std::optional<std::string>& ns) const {
  using Out = std::vector<CompletionVerdict>;
  if (batch.empty()) return Out{};
  const int64_t now = now_unix_ms();
  std::vector<Finished> finished;
  finished.reserve(batch.size());
  for (const FencedCompletion& r : batch) {
    finished.push_back(Finished{r.job_id, r.task_name, r.result, r.wall_time_ns, r.fence});
  }
  return with_immediate_transaction([&](SqlSession& c) -> Result<Out> { return settle_batch(c, finished, ns, now); });
}

Result<bool> SqlStore::end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const {
  const int64_t now = now_unix_ms();
  // Made again when the database undid it for a deadlock (retry_on_conflict):
  // the body writes only inside its transaction.
  return retry_on_conflict([&] {
    return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
      auto live = road::query_job(c, sql::jobs_by_id_select(id));
      if (!live) return fail(std::move(live.error()));
      if (!*live || (ns && (*live)->ns != ns)) return false;
      return road::end_if_step_of_ended_run(c, *live, now);
    });
  });
}

Result<RetryTaken> SqlStore::schedule_retry(const std::string& id, int64_t retry_at,
                                                 const std::optional<std::string>& ns) const {
  const int64_t now = now_unix_ms();
  // Made again when the database undid it for a deadlock (retry_on_conflict):
  // the body writes only inside its transaction.
  return retry_on_conflict([&] {
    return with_immediate_transaction([&](SqlSession& c) -> Result<RetryTaken> {
      auto live = road::query_job(c, sql::jobs_by_id_select(id));
      if (!live) return fail(std::move(live.error()));
      if (!*live || (ns && (*live)->ns != ns)) return fail(CoreError::job_not_found(id));
      auto ended = road::step_of_ended_run(c, **live);
      if (!ended) return fail(std::move(ended.error()));
      if (*ended) {
        if (auto r = road::end_step_of_ended_run(c, std::move(**live), **ended, now); !r) {
          return fail(std::move(r.error()));
        }
        return RetryTaken::RunEnded;
      }
      if (auto r = road::exec_on_job(c, sql::jobs_retry_update(id, retry_at, ns), id); !r) {
        return fail(std::move(r.error()));
      }
      if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
      return RetryTaken::Retrying;
    });
  });
}

Result<void> SqlStore::mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const {
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) -> Result<void> {
    auto found = road::query_job(c, sql::jobs_by_id_select(id));
    if (!found) return fail(std::move(found.error()));
    if (!*found) return {};
    Job job = std::move(**found);
    if (ns && job.ns != ns) return {};
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(kCancelledByRequest);
    if (auto r = archive_job_row(c, job); !r) return r;
    if (auto r = cascade_cancellation(c, id, job.ns, now); !r) return fail(std::move(r.error()));
    return {};
  });
}

Result<void> SqlStore::record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                             const std::optional<std::string>& ns) const {
  auto in_scope = sqlstore::job_in_scope(*this, id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return {};
  return with_connection([&](SqlSession& c) -> Result<void> {
    JobError row;
    row.id = new_uuid7();
    row.job_id = id;
    row.attempt = attempt;
    row.error = error;
    row.failed_at = now_unix_ms();
    if (auto r = road::exec(c, sql::job_errors_insert(row)); !r) return fail(std::move(r.error()));
    return {};
  });
}

Result<bool> SqlStore::requeue_job(const std::string& id, int64_t at) const {
  return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
    auto changed = road::exec(c, sql::jobs_requeue_update(id, at));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return false;
    if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
    return true;
  });
}

Result<bool> SqlStore::request_cancel(const std::string& id, const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    auto changed = road::exec(c, sql::jobs_cancel_request_update(id, ns));
    if (!changed) return fail(std::move(changed.error()));
    return *changed > 0;
  });
}

Result<bool> SqlStore::is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    bool flag = false;
    auto r = road::query(c, sql::jobs_cancel_requested_by_id_select(id), [&](const sql::RowView& row) -> Result<void> {
      if (ns) {
        if (row.is_null(1)) return {};
        auto job_ns = row.text_at(1);
        if (!job_ns) return fail(std::move(job_ns.error()));
        if (*job_ns != *ns) return {};
      }
      auto v = row.bool_at(0);
      if (!v) return fail(std::move(v.error()));
      flag = *v;
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return flag;
  });
}

Result<void> SqlStore::update_progress(const std::string& id, uint32_t progress,
                                            const std::optional<std::string>& ns) const {
  if (progress > 100) return fail(CoreError::other(std::string(kProgressRange)));
  return with_connection([&](SqlSession& c) {
    return road::exec_on_job(c, sql::jobs_progress_update(id, static_cast<int32_t>(progress), ns), id);
  });
}

}  // namespace tarvon
