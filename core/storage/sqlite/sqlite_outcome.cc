// Job outcomes: archiving a finished job, completion (single and batched
// with metrics), retry, the end by cancellation request, error history,
// forced requeue, the cancel flag and progress.
#include <utility>

#include "core/storage/sql/catalog_jobs.h"
#include "core/storage/sql/catalog_jobs_queries.h"
#include "core/storage/sql/delete_statements.h"
#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sql/job_insert_rows.h"
#include "core/storage/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

constexpr std::string_view kCancelledByRequest = "cancelled by request";
constexpr std::string_view kProgressRange = "progress must be between 0 and 100";

// Archives the running job `id` as complete with `result`; the job as read.
Result<Job> complete_one(PooledConn& c, const std::string& id, const std::optional<Bytes>& result,
                         const std::optional<std::string>& ns, int64_t now) {
  auto found = road::query_job(c, sql::jobs_by_id_status_select(id, ns));
  if (!found) return fail(std::move(found.error()));
  // An absent job and one the select filters out, by status or namespace, give the same error.
  // Returned from the transaction body, it rolls back whatever the caller had already written.
  if (!*found) return fail(CoreError::job_not_found(id));
  Job job = std::move(**found);
  // Only the copy in memory changes. The live row is never updated to complete: the archive takes
  // the changed copy and the live row is deleted.
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  if (auto r = SqliteStorage::archive_job_row(c, job); !r) return fail(std::move(r.error()));
  return job;
}

// Records a successful run. The namespace comes from the stored job and not from the caller's
// filter, which may be absent, while the task name is taken from the completion as given.
Result<void> insert_metric(PooledConn& c, const JobCompletion& done, const Job& job, int64_t now) {
  sql::TaskMetricsInsertRow m;
  m.id = new_uuid7();
  m.task_name = done.task_name;
  m.job_id = done.id;
  m.wall_time_ns = done.wall_time_ns;
  m.memory_bytes = 0;
  m.succeeded = true;
  m.recorded_at = now;
  m.ns = job.ns;
  auto r = road::exec(c, sql::task_metrics_insert(m));
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

// Moves a job out of the live table: the changed copy is archived, then the live row, its steps
// and its execution claim are deleted. It opens no transaction itself, so the caller must hold
// one; a failure after the insert would otherwise leave the job in both tables. The caller sets
// status and completion time beforehand, as they are stored as given.
Result<void> SqliteStorage::archive_job_row(PooledConn& c, const Job& job) {
  for (const sql::Statement& s :
       {sql::archived_jobs_insert(sql::archived_jobs_insert_row(job)), sql::jobs_by_id_delete(job.id),
        sql::job_steps_by_job_delete(job.id), sql::execution_claims_by_job_delete(job.id)}) {
    if (auto r = road::exec(c, s); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> SqliteStorage::complete_job(const std::string& id, const std::optional<Bytes>& result,
                                         const std::optional<std::string>& ns) const {
  // Read before the transaction starts, so time spent waiting for the write lock does not count
  // towards the completion time.
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](PooledConn& c) -> Result<void> {
    auto job = complete_one(c, id, result, ns, now);
    if (!job) return fail(std::move(job.error()));
    return {};
  });
}

// All or nothing: completions are archived one by one in a single transaction, and the first
// failure undoes those before it. Listing an id twice fails the whole batch, because the first
// pass has removed the live row and the second finds no job.
Result<void> SqliteStorage::complete_jobs(const std::vector<JobCompletion>& completions,
                                          const std::optional<std::string>& ns) const {
  // An empty batch returns before a transaction is opened, so it never waits for the write lock.
  if (completions.empty()) return {};
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](PooledConn& c) -> Result<void> {
    for (const JobCompletion& done : completions) {
      auto job = complete_one(c, done.id, done.result, ns, now);
      if (!job) return fail(std::move(job.error()));
      if (auto r = insert_metric(c, done, *job, now); !r) return r;
    }
    return {};
  });
}

Result<void> SqliteStorage::schedule_retry(const std::string& id, int64_t retry_at,
                                           const std::optional<std::string>& ns) const {
  return with_immediate_transaction([&](PooledConn& c) -> Result<void> {
    auto changed = road::exec(c, sql::jobs_retry_update(id, retry_at, ns));
    if (!changed) return fail(std::move(changed.error()));
    // No changed row means that no job matched the id, the namespace and the conditions of the
    // update. The error leaves the claim row in place.
    if (*changed == 0) return fail(CoreError::job_not_found(id));
    // The claim has to go together with the retry. While its row stands a new claim on the id is
    // refused, so the next attempt could not be claimed.
    if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
    return {};
  });
}

// Unlike completion, this treats a missing job or one of another namespace as success without
// writing, so a repeated call does no harm. Archiving and the cascade share one transaction, so a
// failing cascade also brings the live job back.
Result<void> SqliteStorage::mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const {
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](PooledConn& c) -> Result<void> {
    auto found = road::query_job(c, sql::jobs_by_id_select(id));
    if (!found) return fail(std::move(found.error()));
    if (!*found) return {};
    Job job = std::move(**found);
    // Compares two optionals, so a job without a namespace does not match a caller that names one.
    // With no namespace given the check is skipped.
    if (ns && job.ns != ns) return {};
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(kCancelledByRequest);
    if (auto r = archive_job_row(c, job); !r) return r;
    // The cascade gets the job's own namespace, not the caller's, which may be absent.
    if (auto r = cascade_cancellation(c, id, job.ns, now); !r) return fail(std::move(r.error()));
    return {};
  });
}

Result<void> SqliteStorage::record_job_error(const std::string& id, int32_t attempt, const std::string& error,
                                             const std::optional<std::string>& ns) const {
  // The insert itself carries no namespace, so the job is looked up first when one is given, and
  // an absent job means success with nothing written. Without a namespace the error is recorded
  // with no lookup.
  if (ns) {
    auto job = get_job(id, ns);
    if (!job) return fail(std::move(job.error()));
    if (!*job) return {};
  }
  return with_connection([&](PooledConn& c) -> Result<void> {
    sql::JobErrorsInsertRow row;
    row.id = new_uuid7();
    row.job_id = id;
    row.attempt = attempt;
    row.error = error;
    row.failed_at = now_unix_ms();
    if (auto r = road::exec(c, sql::job_errors_insert(row)); !r) return fail(std::move(r.error()));
    return {};
  });
}

Result<bool> SqliteStorage::requeue_job(const std::string& id, int64_t at) const {
  return with_immediate_transaction([&](PooledConn& c) -> Result<bool> {
    auto changed = road::exec(c, sql::jobs_requeue_update(id, at));
    if (!changed) return fail(std::move(changed.error()));
    // No match is an ordinary answer here and not an error as in schedule_retry, and the claim row
    // is then left untouched.
    if (*changed == 0) return false;
    if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
    return true;
  });
}

Result<bool> SqliteStorage::request_cancel(const std::string& id, const std::optional<std::string>& ns) const {
  // One update needs no explicit transaction. The count of changed rows is the whole answer: false
  // when no row met its conditions.
  return with_connection([&](PooledConn& c) -> Result<bool> {
    auto changed = road::exec(c, sql::jobs_cancel_request_update(id, ns));
    if (!changed) return fail(std::move(changed.error()));
    return *changed > 0;
  });
}

Result<bool> SqliteStorage::is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const {
  return with_connection([&](PooledConn& c) -> Result<bool> {
    // Stays false when no row is found or the namespace differs, so a caller cannot tell these
    // from a job without a cancel request.
    bool flag = false;
    auto r = road::query(c, sql::jobs_cancel_requested_by_id_select(id), [&](const sql::RowView& row) -> Result<void> {
      if (ns) {
        // Column 1 is the namespace and may be null, so null is ruled out before it is read as
        // text. A job without a namespace does not match a named one.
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

Result<void> SqliteStorage::update_progress(const std::string& id, uint32_t progress,
                                            const std::optional<std::string>& ns) const {
  // The value is unsigned, so only the upper bound needs a test: 100 passes, 101 is refused before
  // a connection is taken. It also keeps the cast to int32_t below in range.
  if (progress > 100) return fail(CoreError::other(std::string(kProgressRange)));
  return with_connection([&](PooledConn& c) -> Result<void> {
    auto changed = road::exec(c, sql::jobs_progress_update(id, static_cast<int32_t>(progress), ns));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return fail(CoreError::job_not_found(id));
    return {};
  });
}

}  // namespace tarvon
