/*
 * Decides whether an execution attempt still owns its job, by testing the job row and then its
 * claim row. The single-job checks both go through fence_of, which reads the two rows inside the
 * caller's transaction and can write a claim where there is none. BatchFence first loads the same
 * two kinds of rows into maps keyed by job id, then answers from memory with the same two
 * predicates, so single and batch checks keep one rule. Its answers are as old as its read, so
 * read and guarded writes belong in one transaction.
 */
#include "core/storage/sqlstore/claim_fence.h"

#include <random>
#include <utility>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

using FenceJob = BatchFence::Job;
using FenceClaim = BatchFence::Claim;

// status, retry_count, namespace from column `at` on.
Result<FenceJob> fence_job_from(const sql::RowView& row, int at) {
  FenceJob j;
  auto status = row.int64_at(at);
  auto retry = row.int64_at(at + 1);
  if (!status) return fail(std::move(status.error()));
  if (!retry) return fail(std::move(retry.error()));
  j.status = *status;
  j.retry_count = *retry;
  // A NULL namespace leaves `ns` unset, which job_side_holds treats as different from any
  // namespace the caller gives.
  if (!row.is_null(at + 2)) {
    auto ns = row.text_at(at + 2);
    if (!ns) return fail(std::move(ns.error()));
    j.ns = std::move(*ns);
  }
  return j;
}

// worker_id, epoch from column `at` on.
Result<FenceClaim> fence_claim_from(const sql::RowView& row, int at) {
  FenceClaim claim;
  auto worker = row.text_at(at);
  if (!worker) return fail(std::move(worker.error()));
  claim.worker_id = std::move(*worker);
  // A claim without an epoch is valid: `epoch` stays unset, and claim_side_holds then decides by
  // the worker alone.
  if (!row.is_null(at + 1)) {
    auto epoch = row.int64_at(at + 1);
    if (!epoch) return fail(std::move(epoch.error()));
    claim.epoch = *epoch;
  }
  return claim;
}

// The int is the column a reader starts at, so one reader serves the one-job selects (from 0) and
// the id-list selects (from 1, after the job id).
template <class T>
using FenceReader = Result<T> (*)(const sql::RowView&, int);

// The row of a one-job select, read by `from` from column 0, if any.
template <class T>
Result<std::optional<T>> read_one(SqlSession& c, const sql::Statement& select, FenceReader<T> from) {
  // Stays empty when the select yields no row: absence is a success here, and the caller decides
  // what it means.
  std::optional<T> out;
  auto r = road::query(c, select, [&](const sql::RowView& row) -> Result<void> {
    auto v = from(row, 0);
    if (!v) return fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// The rows of an id-list select, each its job id and then what `from` reads
// from column 1 on, kept by job id.
template <class T>
Result<void> read_by_job_id(SqlSession& c, const sql::Statement& select, FenceReader<T> from,
                            std::unordered_map<std::string, T>& into) {
  return road::query(c, select, [&](const sql::RowView& row) -> Result<void> {
    auto id = row.text_at(0);
    if (!id) return fail(std::move(id.error()));
    auto v = from(row, 1);
    if (!v) return fail(std::move(v.error()));
    into.insert_or_assign(std::move(*id), std::move(*v));
    return {};
  });
}

Result<std::optional<FenceJob>> read_fence_job(SqlSession& c, const std::string& id, bool lock_row) {
  return read_one<FenceJob>(c, sql::jobs_fence_by_id_select(id, lock_row), fence_job_from);
}

Result<std::optional<FenceClaim>> read_fence_claim(SqlSession& c, const std::string& id) {
  return read_one<FenceClaim>(c, sql::execution_claims_fence_select(id), fence_claim_from);
}

// The job side of the fence: live, running, at this attempt, in `ns`.
bool job_side_holds(const FenceJob& j, int32_t attempt, const std::optional<std::string>& ns) {
  // The attempt number must match exactly: once retry_count has gone from 2 to 3, attempt 2 fails
  // even though the job is running again.
  if (j.status != static_cast<int64_t>(JobStatus::Running) || j.retry_count != attempt) return false;
  return !ns || j.ns == ns;
}

// The claim side: held by this owner at this epoch (when both have one).
bool claim_side_holds(const FenceClaim& held, const std::string& owner, std::optional<int64_t> epoch) {
  if (held.worker_id != owner) return false;
  // Epochs are compared only when both are present: held 7 against 8 fails, while held 7 against
  // none passes for the same worker.
  return !(held.epoch && epoch && *held.epoch != *epoch);
}

}  // namespace

// The shift drops one of the engine's 64 bits, so the largest output, 2^64-1, becomes 2^63-1 and
// still fits the signed type. Each thread seeds its own engine once, so callers share no state and
// need no lock.
int64_t draw_epoch() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return static_cast<int64_t>(engine() >> 1);
}

namespace {

Result<std::optional<std::string>> fence_of(SqlSession& c, const std::string& job_id, const std::string& owner,
                                            int32_t attempt, std::optional<int64_t> epoch,
                                            const std::optional<std::string>& ns, bool lock_row, bool adopt,
                                            int64_t now) {
  // The job row is read before the claim, so that with `lock_row` the claim is looked up while the
  // job is already held.
  auto job = read_fence_job(c, job_id, lock_row);
  if (!job) return fail(std::move(job.error()));
  // A missing job gives the same claim_lost as a failed test, while a failed read keeps its own
  // error.
  if (!*job) return fail(CoreError::claim_lost(job_id));
  const FenceJob& j = **job;
  if (!job_side_holds(j, attempt, ns)) return fail(CoreError::claim_lost(job_id));
  auto claim = read_fence_claim(c, job_id);
  if (!claim) return fail(std::move(claim.error()));
  if (!*claim) {
    // Without `adopt` a missing claim passes and nothing is written. The adopted claim carries the
    // caller's epoch, which may be unset.
    if (adopt) {
      sql::ExecutionClaimsInsertRow row{job_id, owner, now, epoch};
      if (auto r = road::exec(c, sql::execution_claims_insert(row)); !r) return fail(std::move(r.error()));
    }
    return j.ns;
  }
  if (!claim_side_holds(**claim, owner, epoch)) return fail(CoreError::claim_lost(job_id));
  return j.ns;
}

}  // namespace

Result<std::optional<std::string>> check_execution_fence(SqlSession& c, const std::string& job_id,
                                                         const std::string& owner, int32_t attempt,
                                                         std::optional<int64_t> epoch,
                                                         const std::optional<std::string>& ns, bool adopt,
                                                         int64_t now) {
  // A write that adopts the job also holds its row until it commits, so a
  // retry or result cannot move the job on between the check and the write.
  return fence_of(c, job_id, owner, attempt, epoch, ns, adopt, adopt, now);
}

Result<std::optional<std::string>> lock_execution_fence(SqlSession& c, const std::string& job_id,
                                                        const std::string& owner, int32_t attempt,
                                                        std::optional<int64_t> epoch,
                                                        const std::optional<std::string>& ns) {
  // The trailing 0 is `now`, which is used only when a claim is inserted, and adoption is off
  // here.
  return fence_of(c, job_id, owner, attempt, epoch, ns, true, false, 0);
}

Result<BatchFence> BatchFence::read(SqlSession& c, const std::vector<std::string>& job_ids, bool with_claims) {
  BatchFence out;
  for (const auto& chunk : sql::id_chunks(job_ids)) {
    auto r = read_by_job_id<FenceJob>(c, sql::jobs_fence_by_ids_select(chunk), fence_job_from, out.jobs_);
    if (!r) return fail(std::move(r.error()));
    // Without claims the map stays empty, so holds() then tests the job side alone and ignores
    // owner and epoch.
    if (!with_claims) continue;
    r = read_by_job_id<FenceClaim>(c, sql::execution_claims_fence_by_job_ids_select(chunk), fence_claim_from,
                                   out.claims_);
    if (!r) return fail(std::move(r.error()));
  }
  return out;
}

bool BatchFence::holds(const std::string& job_id, const std::string& owner, int32_t attempt,
                       std::optional<int64_t> epoch, const std::optional<std::string>& ns) const {
  auto job = jobs_.find(job_id);
  // An id that was not in the batch read has no entry and fails like a job that is gone.
  if (job == jobs_.end() || !job_side_holds(job->second, attempt, ns)) return false;
  auto claim = claims_.find(job_id);
  return claim == claims_.end() || claim_side_holds(claim->second, owner, epoch);
}

std::optional<std::optional<std::string>> BatchFence::running(const std::string& job_id,
                                                              const std::optional<std::string>& ns) const {
  auto job = jobs_.find(job_id);
  if (job == jobs_.end() || job->second.status != static_cast<int64_t>(JobStatus::Running)) return std::nullopt;
  if (ns && job->second.ns != ns) return std::nullopt;
  // The two optional levels differ: an empty outer value means not running or in another
  // namespace, an empty inner one means running without a namespace.
  return job->second.ns;
}

}  // namespace tarvon
