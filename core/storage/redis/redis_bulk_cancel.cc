// Bulk cancellations on Redis: a revoked task's and a purged queue's pending
// jobs (every namespace), and the pending jobs past their expiry.
//
// The candidates come from one index set and are read 500 documents per MGET;
// each job that qualifies is ended by its own guarded move (redis_cancel.h),
// so a job a worker claimed after it was read is never archived as cancelled
// while the worker runs it. An expired job's pending dependents are
// cancelled with it ("dependency cancelled: <id>"); the dependents of a
// revoked or purged job stay as they are. The first failure ends the call;
// the jobs ended before it stay ended.
#include <algorithm>
#include <functional>
#include <utility>

#include "core/base/clock.h"
#include "core/storage/redis/job_document.h"
#include "core/storage/redis/redis_cancel.h"
#include "core/storage/redis/redis_job_reads.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

// How many expired jobs go to the caller's callback at once.
constexpr size_t kExpiredHandOver = 500;

using ExpiredBatchSink = std::function<void(const std::vector<Job>&)>;

// Ends the pending jobs among the members of `index` that `qualifies`
// accepts, as cancelled at `now` with `reason`. `on_ended` sees each ended
// job; its failure ends the call.
Result<uint64_t> cancel_pending_members(const RedisStorage& store, RedisLease& conn, const std::string& index,
                                        int64_t now, const std::string& reason,
                                        const std::function<bool(const Job&)>& qualifies,
                                        const std::function<Result<void>(Job)>& on_ended) {
  auto ids = read_members(conn, {"SMEMBERS", index});
  if (!ids) return fail(std::move(ids.error()));
  uint64_t ended = 0;
  for (size_t from = 0; from < ids->size(); from += kRedisReadChunk) {
    const std::vector<std::string> chunk(ids->begin() + static_cast<std::ptrdiff_t>(from),
                                         ids->begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(ids->size(), from + kRedisReadChunk)));
    auto docs = read_documents(conn, store.keys().job_keys(chunk));
    if (!docs) return fail(std::move(docs.error()));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!(*docs)[i]) continue;
      auto job = end_live_job(store, conn, chunk[i], std::move((*docs)[i]), [&](Job& j) {
        if (j.status != JobStatus::Pending || !qualifies(j)) return false;
        j.status = JobStatus::Cancelled;
        j.completed_at = now;
        j.error = reason;
        return true;
      });
      if (!job) return fail(std::move(job.error()));
      if (!*job) continue;
      ++ended;
      if (auto r = on_ended(std::move(**job)); !r) return fail(std::move(r.error()));
    }
  }
  return ended;
}

Result<uint64_t> end_pending_of(const RedisStorage& store, const std::string& index, const std::string& reason) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return cancel_pending_members(
      store, *conn, index, now_unix_ms(), reason, [](const Job&) { return true; },
      [](Job) -> Result<void> { return {}; });
}

Result<uint64_t> expire_pending(const RedisStorage& store, int64_t now, const ExpiredBatchSink* sink) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::vector<Job> batch;
  auto ended = cancel_pending_members(
      store, *conn, store.keys().status_set(JobStatus::Pending), now, "expired",
      [now](const Job& j) { return j.expires_at && *j.expires_at < now; },
      [&](Job job) -> Result<void> {
        auto dependents =
            cancel_dependents(store, *conn, job.id, std::string(kDependencyCancelledReason), job.ns, now);
        if (!dependents) return fail(std::move(dependents.error()));
        if (!sink) return {};
        batch.push_back(std::move(job));
        if (batch.size() == kExpiredHandOver) {
          (*sink)(batch);
          batch.clear();
        }
        return {};
      });
  if (!ended) return ended;
  conn->release();
  if (sink && !batch.empty()) (*sink)(batch);
  return ended;
}

}  // namespace

Result<uint64_t> RedisStorage::revoke_task(const std::string& task_name) const {
  return end_pending_of(*this, keys_.jobs_by_task(task_name), "revoked");
}

Result<uint64_t> RedisStorage::purge_queue(const std::string& queue) const {
  return end_pending_of(*this, keys_.jobs_by_queue(queue), "purged");
}

Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t now) const { return expire_pending(*this, now, nullptr); }

Result<uint64_t> RedisStorage::expire_pending_jobs_with_callback(int64_t now, const ExpiredBatchSink& on_batch) const {
  return expire_pending(*this, now, &on_batch);
}

}  // namespace tarvon
