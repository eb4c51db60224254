// Cancelling pending jobs: one job with its dependents, and the bulk
// cancellations (expiry, revoked task, purged queue) in batches of 500.
#include <utility>

#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/statement.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

constexpr std::string_view kDependencyCancelled = "dependency cancelled";

// The pending rows a cancellation ends, locked until it commits. Under READ
// COMMITTED a claimer may have taken a row after the cancel began: the lock
// waits for it and re-checks `status`, so a job that stopped being pending
// drops out instead of being archived while it runs. SQLite renders no lock;
// its write transaction already excludes the claimer.
sql::Select locked(sql::Select s) {
  s.lock = sql::RowLock::ForUpdate;
  return s;
}

// Repeats one batch transaction while a batch comes back full; the total.
template <typename MakeSelect, typename OnBatch>
Result<uint64_t> cancel_in_batches(const SqlStore& store, MakeSelect make_select, int64_t now,
                                   const std::string& reason, OnBatch on_batch, bool cascade = false) {
  uint64_t total = 0;
  for (;;) {
    // Rows a claimer took while the select waited drop out of a locked batch,
    // so on PostgreSQL a short batch does not mean none are left.
    bool rows_can_drop = false;
    auto batch = store.with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<Job>> {
      rows_can_drop = c.dialect() == db::Dialect::Postgres;
      auto rows = road::query_jobs(c, locked(make_select()));
      if (!rows) return fail(std::move(rows.error()));
      auto ended = SqlStore::cancel_jobs_with_reason(c, std::move(*rows), now, reason);
      if (!ended || !cascade) return ended;
      for (const Job& job : *ended) {
        if (auto r = SqlStore::cascade_cancellation(c, job.id, job.ns, now); !r) return fail(std::move(r.error()));
      }
      return ended;
    });
    if (!batch) return fail(std::move(batch.error()));
    total += batch->size();
    if (!batch->empty()) on_batch(*batch);
    if (batch->empty() || (!rows_can_drop && static_cast<int64_t>(batch->size()) < sql::kJobBatchSize)) {
      return total;
    }
  }
}

void ignore_batch(const std::vector<Job>&) {}

}  // namespace

Result<std::vector<Job>> SqlStore::cancel_jobs_with_reason(SqlSession& c, std::vector<Job> jobs, int64_t now,
                                                                const std::string& reason) {
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = reason;
    if (auto r = archive_job_row(c, job); !r) return fail(std::move(r.error()));
  }
  return jobs;
}

Result<std::vector<Job>> SqlStore::cascade_cancellation(SqlSession& c, const std::string& id,
                                                             const std::optional<std::string>& ns, int64_t now) {
  return cascade_in_transaction(c, id, std::string(kDependencyCancelled), ns, now);
}

Result<std::pair<bool, std::vector<Job>>> SqlStore::cancel_job(const std::string& id,
                                                                     const std::optional<std::string>& ns) const {
  using Out = std::pair<bool, std::vector<Job>>;
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) -> Result<Out> {
    auto found = road::query_job(c, locked(sql::jobs_by_id_and_status_select(id)));
    if (!found) return fail(std::move(found.error()));
    if (!*found) return Out{false, {}};
    Job job = std::move(**found);
    if (ns && job.ns != ns) return Out{false, {}};
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    if (auto r = archive_job_row(c, job); !r) return fail(std::move(r.error()));
    auto dependents = cascade_cancellation(c, id, ns, now);
    if (!dependents) return fail(std::move(dependents.error()));
    return Out{true, std::move(*dependents)};
  });
}

Result<uint64_t> SqlStore::expire_pending_jobs(int64_t now) const {
  return cancel_in_batches(*this, [now] { return sql::jobs_expired_pending_select(now); }, now, "expired",
                           ignore_batch, true);
}

Result<uint64_t> SqlStore::expire_pending_jobs_with_callback(
    int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const {
  return cancel_in_batches(*this, [now] { return sql::jobs_expired_pending_select(now); }, now, "expired",
                           on_batch, true);
}

Result<uint64_t> SqlStore::revoke_task(const std::string& task_name) const {
  return cancel_in_batches(*this, [&] { return sql::jobs_by_status_and_task_select(task_name); }, now_unix_ms(),
                           "revoked", ignore_batch);
}

Result<uint64_t> SqlStore::purge_queue(const std::string& queue) const {
  return cancel_in_batches(*this, [&] { return sql::jobs_by_status_and_queue_select(queue); }, now_unix_ms(),
                           "purged", ignore_batch);
}

}  // namespace tarvon
