// Unique and debounced enqueue on a SQL store: a job with an identity beyond its
// id. The store's unique index over live jobs stays the final arbiter of a
// unique key; a violation that still slips past the in-transaction lookup
// is retried here.
#include <algorithm>
#include <utility>

#include "core/storage/build_job.h"
#include "core/storage/claim_loop.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/job_rows.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/unique_key_held.h"
#include "core/storage/validate_debounce.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {
namespace {

constexpr int kUniqueAttempts = 3;

// A holder that will never run: pending and past its expiry at `now`.
bool expired_holder(const Job& holder, int64_t now) {
  return holder.status == JobStatus::Pending &&
         classify_candidate(ClaimCandidate{.expires_at = holder.expires_at}, now) == CandidateVerdict::Expire;
}

// Ends an expired holder as a claim would have ended it, holding its row
// first: whether it was still pending (and is ended now).
Result<bool> end_expired_holder(SqlSession& c, const std::string& id, int64_t now) {
  sql::Select pending = sql::jobs_by_id_and_status_select(id);
  pending.lock = sql::RowLock::ForUpdate;
  auto held = sqlstore::query_job(c, pending);
  if (!held) return fail(std::move(held.error()));
  if (!*held) return false;
  auto ended = SqlStore::expire_pending_tx(c, {id}, now);
  if (!ended) return fail(std::move(ended.error()));
  return !ended->empty();
}

}  // namespace

// A pending holder past its expiry holds the key no longer: it is ended as
// expired here, and the new job takes the key in the same transaction. The
// instant is the new job's creation.
Result<UniqueEnqueueResult> SqlStore::enqueue_unique_tx(SqlSession& c, const Job& job,
                                                             const std::vector<std::string>& depends_on) {
  if (auto open = c.require_transaction("enqueue_unique_tx"); !open) return fail(std::move(open.error()));
  if (job.unique_key) {
    auto holder = find_job_by_unique_key(c, *job.unique_key, job.ns);
    if (!holder) return fail(std::move(holder.error()));
    if (*holder && !expired_holder(**holder, job.created_at)) return UniqueEnqueueResult{std::move(**holder), true};
    if (*holder) {
      auto ended = end_expired_holder(c, (*holder)->id, job.created_at);
      if (!ended) return fail(std::move(ended.error()));
      if (!*ended) {
        // Taken or ended by another writer meanwhile: whoever holds the key
        // now does.
        auto now_held = find_job_by_unique_key(c, *job.unique_key, job.ns);
        if (!now_held) return fail(std::move(now_held.error()));
        if (*now_held) return UniqueEnqueueResult{std::move(**now_held), true};
      }
    }
  }
  if (auto r = enqueue_tx(c, job, depends_on, job.payload); !r) return fail(std::move(r.error()));
  return UniqueEnqueueResult{job, false};
}

Result<void> SqlStore::take_batch_keys_tx(SqlSession& c, const std::vector<Job>& jobs) {
  if (auto open = c.require_transaction("take_batch_keys_tx"); !open) return fail(std::move(open.error()));
  for (const Job& job : jobs) {
    if (!job.unique_key) continue;
    auto holder = find_job_by_unique_key(c, *job.unique_key, job.ns);
    if (!holder) return fail(std::move(holder.error()));
    if (!*holder) continue;
    if (!expired_holder(**holder, job.created_at)) return fail(unique_key_held(*job.unique_key, (*holder)->id, false));
    auto ended = end_expired_holder(c, (*holder)->id, job.created_at);
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) continue;
    // Ended or taken by another writer meanwhile: whoever holds it now refuses.
    auto now_held = find_job_by_unique_key(c, *job.unique_key, job.ns);
    if (!now_held) return fail(std::move(now_held.error()));
    if (*now_held) return fail(unique_key_held(*job.unique_key, (*now_held)->id, false));
  }
  return {};
}

Result<UniqueEnqueueResult> SqlStore::enqueue_unique(const EnqueueRequest& request) const {
  // Built once: every attempt writes the same id and times.
  const Job job = build_job(request);
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = with_immediate_transaction(
        [&](SqlSession& c) { return enqueue_unique_tx(c, job, request.depends_on); });
    if (out) return out;
    if (!out.error().is_unique_violation()) return fail(enqueue_error(std::move(out.error()), std::span(&job, 1)));
    if (!job.unique_key) continue;
    // Another writer took the key between our lookup and our insert: it is
    // the holder now, unless it already finished (or already expired: the
    // next attempt ends it).
    auto holder = with_connection([&](SqlSession& c) { return find_job_by_unique_key(c, *job.unique_key, job.ns); });
    if (!holder) return fail(std::move(holder.error()));
    if (*holder && !expired_holder(**holder, job.created_at)) return UniqueEnqueueResult{std::move(**holder), true};
  }
  return fail(CoreError::other("enqueue_unique: unique key contended across retries"));
}

Result<std::vector<UniqueEnqueueResult>> SqlStore::enqueue_unique_batch_tx(
    SqlSession& c, const std::vector<Job>& jobs, const std::vector<std::vector<std::string>>& depends_on) {
  if (auto open = c.require_transaction("enqueue_unique_batch_tx"); !open) return fail(std::move(open.error()));
  std::vector<UniqueEnqueueResult> out;
  const size_t n = std::min(jobs.size(), depends_on.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto one = enqueue_unique_tx(c, jobs[i], depends_on[i]);
    if (!one) return fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<UniqueEnqueueResult>> SqlStore::enqueue_unique_batch(
    const std::vector<EnqueueRequest>& requests) const {
  std::vector<Job> jobs;
  std::vector<std::vector<std::string>> depends_on;
  jobs.reserve(requests.size());
  depends_on.reserve(requests.size());
  const int64_t created_at = now_unix_ms();
  for (const EnqueueRequest& r : requests) {
    jobs.push_back(build_job_at(r, created_at));
    depends_on.push_back(r.depends_on);
  }
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto out = with_immediate_transaction(
        [&](SqlSession& c) { return enqueue_unique_batch_tx(c, jobs, depends_on); });
    if (out || !out.error().is_unique_violation()) return out;
  }
  return fail(CoreError::other("enqueue_unique_batch: unique key contended across retries"));
}

Result<Job> SqlStore::enqueue_debounced_tx(SqlSession& c, const Job& job, const std::string& debounce_key,
                                           const DebounceOptions& options,
                                           const std::vector<std::string>& depends_on) {
  if (auto open = c.require_transaction("enqueue_debounced_tx"); !open) return fail(std::move(open.error()));
  const int64_t max_wait_ms = options.max_wait_ms;
  const bool replace_payload = options.replace_payload;
  const std::optional<int64_t>& max_pending = options.max_pending;
  auto target = find_debounce_target(c, job.ns, debounce_key);
  if (!target) return fail(std::move(target.error()));
  if (*target) {
    const Job& t = **target;
    // The bound stays anchored on the first enqueue of the window.
    const int64_t start = std::min(sat_add(t.created_at, max_wait_ms), job.scheduled_at);
    const sql::Statement slide = replace_payload ? sql::jobs_debounce_replace_update(t.id, start, job.payload)
                                                 : sql::jobs_debounce_slide_update(t.id, start);
    if (auto r = sqlstore::exec(c, slide); !r) return fail(std::move(r.error()));
    auto slid = sqlstore::query_job(c, sql::jobs_by_id_select(t.id), sql::job_from_select_row);
    if (!slid) return fail(std::move(slid.error()));
    if (!*slid) return fail(CoreError::storage("debounce target " + t.id + " vanished inside its transaction"));
    return std::move(**slid);
  }
  bool waiting = false;
  for (const std::string& d : depends_on) {
    auto complete = check_dependency(c, d, job.ns);
    if (!complete) return fail(std::move(complete.error()));
    waiting = waiting || !*complete;
  }
  if (max_pending) {
    auto pending = sqlstore::query_count(c, sql::jobs_by_queue_and_status_count_select(job.queue));
    if (!pending) return fail(std::move(pending.error()));
    if (sat_add(*pending, 1) > *max_pending) return fail(CoreError::queue_full(job.queue, *pending, *max_pending));
  }
  if (auto r = insert_job_with_dependencies(c, job, depends_on, job.payload); !r) return fail(std::move(r.error()));
  if (waiting) {
    if (auto r = mark_blocked(c, {job.id}); !r) return fail(std::move(r.error()));
  }
  return job;
}

Result<Job> SqlStore::enqueue_debounced(const EnqueueRequest& request, const DebounceOptions& options) const {
  auto key = validate_debounce(request, options);
  if (!key) return fail(std::move(key.error()));
  const int64_t now = now_unix_ms();
  Job job = build_job_with(request, new_uuid7(), now);
  job.scheduled_at = sat_add(now, options.window_ms);
  return with_immediate_transaction([&](SqlSession& c) {
    return enqueue_debounced_tx(c, job, *key, options, request.depends_on);
  });
}

}  // namespace tarvon
