// Bulk cancellations on Redis: a revoked task's and a purged queue's pending
// jobs (every namespace), and the pending jobs past their expiry.
//
// A revoke or purge walks its index set with SSCAN, about 500 members a
// page (never the whole set in one reply), reads the page's documents with
// one MGET, and ends the page's pending jobs in one cancel_jobs.lua script
// (a few when their arguments or documents pass a script's bounds,
// redis_cancel_limits.h): each job ends only while it is still pending as
// the script runs, its document patched where it is stored, so a job a
// worker claimed after it was read is never archived as cancelled while
// the worker runs it, and no script carries a document. A script costs the
// server what its jobs change, bounded, so other clients wait at most one
// script. The expiry reads only the
// jobs past their expiry, from jobs:expiring, 500 at a time, and ends each
// page in one step under the same guards (end_expired_jobs), so its cost
// follows the expired jobs, not the pending ones. An expired job's pending
// dependents are cancelled with it ("dependency cancelled: <id>"); the
// dependents of a revoked or purged job stay as they are. The first failure
// ends the call; the jobs ended before it stay ended.
#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/redis/admin/redis_cancel_moves.h"

namespace tarvon {
namespace {

// How many expired jobs go to the caller's callback at once.
constexpr size_t kExpiredHandOver = 500;

using ExpiredBatchSink = std::function<void(const std::vector<Job>&)>;

// Ends the pending jobs among `ids` (a page of an index) as cancelled at
// `now` with `reason`, in as few cancel_jobs.lua scripts as the bounds of
// one allow; the number ended.
Result<uint64_t> end_pending_page(const RedisStorage& store, RedisLease& conn, const std::vector<std::string>& ids,
                                  int64_t now, const std::string& reason) {
  const RedisKeys& k = store.keys();
  auto docs = read_documents(conn, k.job_keys(ids));
  if (!docs) return fail(std::move(docs.error()));
  std::unordered_set<std::string> ended;
  std::vector<CancelMove> moves;
  size_t bytes = 0;
  size_t documents = 0;
  const auto send = [&]() -> Result<void> {
    if (moves.empty()) return {};
    const CancelJobsCall call{
        .keys = &k, .pending = k.status_set(JobStatus::Pending), .now = now, .held = k.jobs_held(), .moves = moves};
    auto reply = eval_write(store, conn, call);
    if (!reply) return fail(std::move(reply.error()));
    if (auto taken = take_cancel_reply(*reply, moves, ended); !taken) return taken;
    moves.clear();
    bytes = 0;
    documents = 0;
    return {};
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::string>& doc = (*docs)[i];
    if (!doc) continue;
    auto job = read_record<Job>(*doc);
    if (!job) return fail(std::move(job.error()));
    if (job->status != JobStatus::Pending) continue;
    job->payload = Bytes();
    CancelMove move = cancel_move(k, std::move(*job), PlannedEnd{.id = ids[i], .error = std::nullopt}, reason, now);
    const size_t size = move_bytes(move);
    if (moves.size() == kCancelStepJobs || bytes + size > kCancelStepBytes ||
        documents + doc->size() > kCancelStepDocumentBytes) {
      if (auto sent = send(); !sent) return fail(std::move(sent.error()));
    }
    moves.push_back(std::move(move));
    bytes += size;
    documents += doc->size();
  }
  if (auto sent = send(); !sent) return fail(std::move(sent.error()));
  return ended.size();
}

Result<uint64_t> end_pending_of(const RedisStorage& store, const std::string& index, const std::string& reason) {
  auto conn = store.acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const int64_t now = now_unix_ms();
  uint64_t ended = 0;
  // A member met twice (SSCAN promises no better) is no longer pending the
  // second time and is not counted again.
  auto walked = scan_pages(*conn, {"SSCAN", index, "", "COUNT", std::to_string(kRedisReadChunk)},
                           [&](std::vector<std::string> ids) -> Result<void> {
                             if (ids.empty()) return {};
                             auto n = end_pending_page(store, *conn, ids, now, reason);
                             if (!n) return fail(std::move(n.error()));
                             ended += *n;
                             return {};
                           });
  if (!walked) return fail(std::move(walked.error()));
  return ended;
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
