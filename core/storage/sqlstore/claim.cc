// Claiming due jobs, written once for the SQL stores: one transaction per
// queue (the store's own write transaction, whose due-job select each dialect
// renders with its own locking), walking the candidates in dispatch order:
// expire the overdue, skip the not-ready, and claim the rest together with
// their execution claims. A failed later queue hands back what the earlier ones
// claimed.
#include "core/storage/sqlstore/claim.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/base/log.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/delete_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::sqlstore {
namespace {

namespace road = sqlstore;
namespace j = sql::col::jobs;

constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

// Are all of the job's dependencies complete? A dependency found in neither
// table counts as complete.
Result<bool> filter_ready_jobs(SqlSession& c, const std::string& id) {
  auto deps = road::query_texts(c, sql::job_dependencies_prerequisites_select(id));
  if (!deps) return fail(std::move(deps.error()));
  for (const auto& chunk : sql::id_chunks(*deps)) {
    auto live = road::query_count(c, sql::jobs_not_completed_count_select(chunk));
    if (!live) return fail(std::move(live.error()));
    if (*live > 0) return false;
    auto archived = road::query_count(c, sql::archived_jobs_not_completed_count_select(chunk));
    if (!archived) return fail(std::move(archived.error()));
    if (*archived > 0) return false;
  }
  return true;
}

// Archives a candidate found past its expiry as cancelled, "expired before
// execution", and cancels its waiting dependents.
Result<Job> expire_claimed_job(SqlSession& c, const std::string& id, int64_t now) {
  auto job = road::query_job(c, sql::jobs_by_id_select(id));
  if (!job) return fail(std::move(job.error()));
  if (!*job) return fail(CoreError::storage("expired job " + id + " not found"));
  Job j = std::move(**job);
  j.status = JobStatus::Cancelled;
  j.completed_at = now;
  j.error = std::string(kExpiredBeforeExecution);
  if (auto r = SqlStore::archive_job_row(c, j); !r) return fail(std::move(r.error()));
  if (auto r = SqlStore::cascade_cancellation(c, j.id, j.ns, now); !r) return fail(std::move(r.error()));
  return j;
}

// Claims `ids` (in dispatch order) at `now`: on PostgreSQL one guarded
// UPDATE, one read of the rows it made running and one insert of their
// execution claims per chunk, instead of three round trips per job. The
// claimed jobs come back in the order of `ids`, their epochs aligned with
// them; an id the guarded UPDATE did not take is left out.
Result<void> claim_ids(SqlSession& c, const std::vector<std::string>& ids, int64_t now,
                       const std::optional<std::string>& owner, ClaimedJobs& out) {
  std::unordered_map<std::string, Job> running;
  for (const auto& chunk : sql::id_chunks(ids)) {
    // SQLite takes the ids one at a time: its planner, without statistics,
    // answers "id IN (...) AND status = ?" from the status index, walking
    // every job of that status, where the by-id forms look each job up by
    // its key from statements it keeps prepared; and a statement there is
    // a call in the process, not a round trip. A single id takes the by-id
    // forms on PostgreSQL too.
    if (c.dialect() != db::Dialect::Postgres || chunk.size() == 1) {
      for (const std::string& id : chunk) {
        auto changed = road::exec(c, sql::jobs_claim_update(id, now));
        if (!changed) return fail(std::move(changed.error()));
        if (*changed == 0) continue;
        auto job = road::query_job(c, sql::jobs_by_id_select(id));
        if (!job) return fail(std::move(job.error()));
        if (!*job) return fail(CoreError::storage("claimed job " + id + " not found"));
        running.emplace(id, std::move(**job));
      }
      continue;
    }
    auto changed = road::exec(c, sql::jobs_claim_by_ids_update(chunk, now));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) continue;
    auto jobs = road::query_jobs(c, sql::jobs_claimed_by_ids_select(chunk, now));
    if (!jobs) return fail(std::move(jobs.error()));
    // A job made running but not read back would have no dispatcher: fail,
    // and the transaction rolls the claim back.
    if (static_cast<int64_t>(jobs->size()) != *changed) {
      return fail(CoreError::storage("claimed " + std::to_string(*changed) + " jobs but read back " +
                                     std::to_string(jobs->size())));
    }
    for (Job& job : *jobs) {
      std::string id = job.id;
      running.emplace(std::move(id), std::move(job));
    }
  }
  std::vector<std::string> claimed_ids;
  claimed_ids.reserve(running.size());
  for (const std::string& id : ids) {
    auto found = running.find(id);
    if (found == running.end()) continue;
    claimed_ids.push_back(id);
    out.claimed.push_back(std::move(found->second));
  }
  if (!owner) return {};
  auto epochs = SqlStore::insert_execution_claims(c, claimed_ids, *owner, now);
  if (!epochs) return fail(std::move(epochs.error()));
  for (auto& epoch : *epochs) out.epochs.push_back(epoch);
  return {};
}

// The walk of one queue's candidates inside its transaction: expire, skip the
// not-ready, collect the rest until `wanted` are taken, then claim them
// together, each with its execution claim when there is an owner.
// Candidates past the last one needed are never read.
//
// Counting a collected candidate toward `wanted` before its UPDATE is sound:
// the due select returned it pending, and nothing else can change it before
// this transaction ends. On SQLite the write transaction (BEGIN IMMEDIATE)
// shuts every other writer out; on PostgreSQL the select's FOR UPDATE SKIP
// LOCKED holds the row locked by this transaction, and another claimer skips
// it. Nor can this walk's own expiry cascade reach it: the cascade cancels
// dependents of the expired job, and such a dependent is found not ready
// when its own turn comes. The UPDATE stays guarded all the same; an id it
// does not take is simply not claimed.
Result<ClaimedJobs> claim_queue_tx(SqlSession& c, const std::string& queue, int64_t now,
                                   const std::optional<std::string>& ns, int64_t limit, bool newest_first,
                                   int64_t wanted, const std::optional<std::string>& owner) {
  ClaimedJobs out;
  if (wanted <= 0) return out;
  std::vector<std::string> take;
  auto visit = [&](const road::DueCandidate& cand) -> Result<bool> {
    if (cand.expires_at && *cand.expires_at < now) {
      auto expired = expire_claimed_job(c, cand.id, now);
      if (!expired) return fail(std::move(expired.error()));
      out.expired.push_back(std::move(*expired));
      return true;
    }
    if (cand.has_deps) {
      auto ready = filter_ready_jobs(c, cand.id);
      if (!ready) return fail(std::move(ready.error()));
      if (!*ready) return true;
    }
    take.push_back(cand.id);
    return static_cast<int64_t>(take.size()) < wanted;
  };
  auto walked =
      road::for_each_due_candidate(c, sql::jobs_due_select(queue, now, ns, newest_first, limit), visit);
  if (!walked) return fail(std::move(walked.error()));
  if (auto r = claim_ids(c, take, now, owner, out); !r) return fail(std::move(r.error()));
  return out;
}

// UPDATE jobs SET status = 0, started_at = NULL WHERE id = ? AND status = 1.
sql::Statement unclaim_update(const std::string& id) {
  sql::Update u;
  u.table = sql::Table::jobs;
  u.set = {{j::status, sql::param(sql::Bind::int32(0)), false},
           {j::started_at, sql::param(sql::Bind::null(sql::BindType::Int64)), false}};
  u.where = sql::and_(sql::eq(j::id, sql::Bind::text(id)), sql::eq(j::status, sql::Bind::int32(1)));
  return u;
}

// Puts jobs this call claimed back to pending, with the execution claims it
// took for them, in one transaction.
Result<void> unclaim_all(const ClaimTransaction& transaction, const ClaimedJobs& got) {
  if (got.claimed.empty()) return {};
  auto undone = transaction([&](SqlSession& c) -> Result<ClaimedJobs> {
    for (size_t i = 0; i < got.claimed.size(); ++i) {
      const std::string& id = got.claimed[i].id;
      if (auto r = road::exec(c, unclaim_update(id)); !r) return fail(std::move(r.error()));
      if (i >= got.epochs.size() || !got.epochs[i]) continue;
      if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
    }
    return ClaimedJobs{};
  });
  if (!undone) return fail(std::move(undone.error()));
  return {};
}

}  // namespace

Result<ClaimedJobs> claim_due_jobs(const ClaimTransaction& transaction, std::string_view log_target,
                                   const std::vector<std::string>& queues, int64_t now,
                                   const std::optional<std::string>& ns, uint32_t batch,
                                   const std::unordered_set<std::string>& lifo_queues,
                                   const std::optional<std::string>& owner) {
  ClaimedJobs out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= batch) break;
    const int64_t wanted = static_cast<int64_t>(batch) - static_cast<int64_t>(out.claimed.size());
    const bool newest_first = lifo_queues.contains(queue);
    auto got = transaction([&](SqlSession& c) {
      return claim_queue_tx(c, queue, now, ns, sql::due_jobs_batch_limit(wanted), newest_first, wanted, owner);
    });
    if (!got) {
      // The jobs of the earlier queues have no dispatcher: hand them back.
      if (auto back = unclaim_all(transaction, out); !back) {
        log_warn(log_target, "claimed jobs could not be put back after a failed claim: " + back.error().message());
      }
      return fail(std::move(got.error()));
    }
    for (Job& job : got->claimed) out.claimed.push_back(std::move(job));
    for (Job& job : got->expired) out.expired.push_back(std::move(job));
    for (auto& epoch : got->epochs) out.epochs.push_back(epoch);
  }
  return out;
}

Result<ClaimedJob> claim_due_jobs_singly(const ClaimTransaction& transaction,
                                         const std::vector<std::string>& queues, int64_t now,
                                         const std::optional<std::string>& ns,
                                         const std::unordered_set<std::string>& lifo_queues,
                                         const std::optional<std::string>& owner) {
  ClaimedJob out;
  for (const std::string& queue : queues) {
    const bool newest_first = lifo_queues.contains(queue);
    auto got = transaction([&](SqlSession& c) {
      return claim_queue_tx(c, queue, now, ns, sql::kDueJobsSinglyLimit, newest_first, 1, owner);
    });
    if (!got) return fail(std::move(got.error()));
    for (Job& job : got->expired) out.expired.push_back(std::move(job));
    if (!got->claimed.empty()) {
      out.claimed = std::move(got->claimed.front());
      if (!got->epochs.empty()) out.epoch = got->epochs.front();
      return out;
    }
  }
  return out;
}

}  // namespace tarvon::sqlstore

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage";

// Each queue's walk in one immediate write transaction of the store.
sqlstore::ClaimTransaction claim_transaction(const SqlStore& store) {
  return [&store](const std::function<Result<ClaimedJobs>(SqlSession&)>& body) {
    return store.with_immediate_transaction([&](SqlSession& c) { return body(c); });
  };
}

}  // namespace

Result<ClaimedJobs> SqlStore::claim_due_jobs(const std::vector<std::string>& queues, int64_t now,
                                             const std::optional<std::string>& ns, uint32_t batch,
                                             const std::unordered_set<std::string>& lifo_queues,
                                             const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs(claim_transaction(*this), kLogTarget, queues, now, ns, batch, lifo_queues, owner);
}

Result<ClaimedJob> SqlStore::claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now,
                                                   const std::optional<std::string>& ns,
                                                   const std::unordered_set<std::string>& lifo_queues,
                                                   const std::optional<std::string>& owner) const {
  return sqlstore::claim_due_jobs_singly(claim_transaction(*this), queues, now, ns, lifo_queues, owner);
}

}  // namespace tarvon
