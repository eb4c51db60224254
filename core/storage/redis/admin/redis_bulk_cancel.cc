// Bulk cancellations on Redis: a revoked task's and a purged queue's pending
// jobs (every namespace), and the pending jobs past their expiry.
//
// A revoke or purge reads its candidates from one index set, 500 documents
// per MGET; each job that qualifies is ended by its own guarded move
// (jobs/redis_job_ends.h), so a job a worker claimed after it was read is
// never archived as cancelled while the worker runs it. The expiry reads only the
// jobs past their expiry, from jobs:expiring, 500 at a time, and ends each
// page in one step under the same guards (end_expired_jobs), so its cost
// follows the expired jobs, not the pending ones. An expired job's pending
// dependents are cancelled with it ("dependency cancelled: <id>"); the
// dependents of a revoked or purged job stay as they are. The first failure
// ends the call; the jobs ended before it stay ended.
#include <algorithm>
#include <functional>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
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

// The members of jobs:expiring that expired before `now`, a page at a time:
// the pending ones are ended; the others (running, or past their expiry
// only by a stale entry) are stepped over by the offset of the next page,
// entries whose job is gone dropped.
Result<uint64_t> expire_pending(const RedisStorage& store, int64_t now, const ExpiredBatchSink* sink) {
  const RedisKeys& k = store.keys();
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::vector<Job> batch;
  uint64_t ended = 0;
  int64_t kept = 0;
  auto swept = purge_in_batches([&]() -> Result<uint64_t> {
    auto ids = read_members(*conn, {"ZRANGEBYSCORE", k.jobs_expiring(), "-inf", "(" + format_i64_decimal(now), "LIMIT",
                                    format_i64_decimal(kept), format_i64_decimal(kPurgeBatchRows)});
    if (!ids) return fail(std::move(ids.error()));
    auto docs = read_documents(*conn, k.job_keys(*ids));
    if (!docs) return fail(std::move(docs.error()));
    RedisCommand stale = {"ZREM", k.jobs_expiring()};
    std::vector<std::string> due_ids;
    std::vector<std::string> due_docs;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (!(*docs)[i]) {
        stale.push_back((*ids)[i]);
        continue;
      }
      auto job = read_record<Job>(*(*docs)[i]);
      if (!job) return fail(std::move(job.error()));
      if (job->status != JobStatus::Pending || !job->expires_at || *job->expires_at >= now) {
        ++kept;
        continue;
      }
      due_ids.push_back((*ids)[i]);
      due_docs.push_back(std::move(*(*docs)[i]));
    }
    if (stale.size() > 2) {
      auto dropped = conn->command(stale);
      if (!dropped) return fail(redis_core_error(dropped.error()));
    }
    auto done = end_expired_jobs(store, *conn, due_ids, due_docs, now, "expired");
    if (!done) return fail(std::move(done.error()));
    // A job another caller moved in between is stepped over: the next page
    // must not read it again.
    kept += static_cast<int64_t>(due_ids.size() - done->size());
    ended += done->size();
    if (sink) {
      for (Job& job : *done) {
        job.has_deps = false;
        batch.push_back(std::move(job));
        if (batch.size() == kExpiredHandOver) {
          (*sink)(batch);
          batch.clear();
        }
      }
    }
    return ids->size();
  });
  if (!swept) return fail(std::move(swept.error()));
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
