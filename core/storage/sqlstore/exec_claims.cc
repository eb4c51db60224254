// Execution claims: taking, clearing, handing over, settling and purging the
// claim that records which worker runs a job under which epoch, the
// maintenance reads of overdue and orphaned jobs, and the result fence.
#include <map>
#include <set>
#include <utility>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_build.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/changesets.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/update_statements.h"
#include "core/storage/retry_once.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/workflow_step_end.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

namespace road = sqlstore;
namespace ec = sql::col::execution_claims;

// Rows per multi-row claim insert on PostgreSQL: four binds a row keeps a
// chunk far below the server's 65,535 binds per statement.
constexpr size_t kPgClaimChunk = 5000;

// UPDATE execution_claims SET settle_deadline_ms = NULL WHERE job_id = ? AND
// settle_deadline_ms IS NOT NULL [AND the guard's condition].
sql::Statement settle_update(const std::string& id, SettleGuard guard) {
  if (guard.kind == SettleGuard::Kind::DeadlinePassed) return sql::execution_claims_settle_update(id, guard.value);
  std::vector<sql::Expr> terms{sql::eq(ec::job_id, sql::Bind::text(id)), sql::is_not_null(ec::settle_deadline_ms)};
  if (guard.kind == SettleGuard::Kind::Epoch) terms.push_back(sql::eq(ec::epoch, sql::Bind::int64(guard.value)));
  sql::Update u;
  u.table = sql::Table::execution_claims;
  u.set = {sql::execution_claims_settle_deadline_ms_assignment(std::nullopt)};
  u.where = sql::and_chain(std::move(terms));
  return u;
}

// The stale-claim test of the purge: taken before `cutoff`, deadline unset
// or passed at `now`.
sql::Expr stale_claim(int64_t cutoff, int64_t now) {
  return sql::and_(sql::lt(ec::claimed_at, sql::Bind::int64(cutoff)),
                   sql::or_(sql::is_null(ec::settle_deadline_ms),
                            sql::lt(ec::settle_deadline_ms, sql::Bind::int64(now))));
}

// The ids among `ids` whose job is running.
Result<std::set<std::string>> running_among(SqlSession& c, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& chunk : sql::id_chunks(ids)) {
    auto add = [&](const sql::RowView& row) -> Result<void> {
      auto id = row.text_at(0);
      if (!id) return fail(std::move(id.error()));
      out.insert(std::move(*id));
      return {};
    };
    auto r = road::query(c, sql::jobs_orphaned_select(chunk, std::nullopt), add);
    if (!r) return fail(std::move(r.error()));
  }
  return out;
}

// Deletes the stale claims of `chunk` (job ids whose job is not running).
sql::Statement purge_chunk_delete(std::vector<std::string> chunk, int64_t cutoff, int64_t now) {
  sql::Delete d;
  d.table = sql::Table::execution_claims;
  d.where = sql::and_(sql::in_list(ec::job_id, std::move(chunk)), stale_claim(cutoff, now));
  return d;
}

}  // namespace

Result<std::optional<int64_t>> SqlStore::insert_execution_claim(SqlSession& c, const std::string& id,
                                                                     const std::string& owner, int64_t now) {
  const int64_t epoch = draw_epoch();
  if (c.dialect() == db::Dialect::Postgres) {
    // A failed statement aborts a PostgreSQL transaction, so a claim that
    // exists already is skipped by the insert itself instead of failing it.
    auto inserted = road::exec(c, sql::execution_claims_insert_ignore_on_job_id({id, owner, now, epoch}));
    if (!inserted) return fail(std::move(inserted.error()));
    return *inserted > 0 ? std::optional<int64_t>(epoch) : std::optional<int64_t>();
  }
  auto r = road::exec(c, sql::kept_execution_claims_insert(id, owner, now, epoch, c.dialect()));
  if (r) return std::optional<int64_t>(epoch);
  if (r.error().is_unique_violation()) return std::optional<int64_t>();
  return fail(std::move(r.error()));
}

Result<std::optional<int64_t>> SqlStore::claim_execution(const std::string& id, const std::string& owner) const {
  return with_connection([&](SqlSession& c) { return insert_execution_claim(c, id, owner, now_unix_ms()); });
}

Result<std::vector<std::optional<int64_t>>> SqlStore::claim_executions(const std::vector<std::string>& ids,
                                                                            const std::string& owner) const {
  using Out = std::vector<std::optional<int64_t>>;
  if (ids.empty()) return Out{};
  const int64_t now = now_unix_ms();
  return with_immediate_transaction(
      [&](SqlSession& c) -> Result<Out> { return insert_execution_claims(c, ids, owner, now); });
}

Result<std::vector<std::optional<int64_t>>> SqlStore::insert_execution_claims(SqlSession& c,
                                                                              const std::vector<std::string>& ids,
                                                                              const std::string& owner,
                                                                              int64_t now) {
  using Out = std::vector<std::optional<int64_t>>;
  Out out;
  out.reserve(ids.size());
  if (c.dialect() == db::Dialect::Postgres) {
    // One multi-row insert per chunk instead of a round trip per job; the
    // rows it returns are the claims it took.
    std::map<std::string, int64_t> taken;
    for (const auto& chunk : sql::id_chunks(ids, kPgClaimChunk)) {
      std::vector<sql::ExecutionClaimsInsertRow> rows;
      rows.reserve(chunk.size());
      for (const std::string& id : chunk) rows.push_back({id, owner, now, draw_epoch()});
      auto record = [&](const sql::RowView& row) -> Result<void> {
        auto id = row.text_at(0);
        auto epoch = row.int64_at(1);
        if (!id) return fail(std::move(id.error()));
        if (!epoch) return fail(std::move(epoch.error()));
        taken[std::move(*id)] = *epoch;
        return {};
      };
      auto r = road::query(c, sql::execution_claims_batch_claim_insert(rows), record);
      if (!r) return fail(std::move(r.error()));
    }
    for (const std::string& id : ids) {
      const auto t = taken.find(id);
      out.push_back(t == taken.end() ? std::optional<int64_t>() : std::optional<int64_t>(t->second));
    }
    return out;
  }
  for (const std::string& id : ids) {
    auto epoch = insert_execution_claim(c, id, owner, now);
    if (!epoch) return fail(std::move(epoch.error()));
    out.push_back(*epoch);
  }
  return out;
}

Result<void> SqlStore::clear_execution_claim(const std::string& id, const std::optional<std::string>& ns) const {
  auto in_scope = sqlstore::job_in_scope(*this, id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  if (!*in_scope) return {};
  return with_connection([&](SqlSession& c) -> Result<void> {
    if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
    return {};
  });
}

Result<void> SqlStore::put_back_claimed(const std::string& id, const ResultFence& fence, int64_t scheduled_at,
                                        const std::optional<std::string>& ns) const {
  // The fence holds the job row until the commit, so nothing moves the job
  // on between the check and the writes; the return to pending and the
  // claim's release commit together or not at all. A workflow step whose
  // run has ended is not handed back for another worker to run: it ends
  // there as a retry of it would (workflow_step_end.h), its run read with
  // its row held.
  const int64_t now = now_unix_ms();
  // Made again when the database undid it for a deadlock (retry_on_conflict).
  return retry_on_conflict([&] {
    return with_immediate_transaction([&](SqlSession& c) -> Result<void> {
      auto held = lock_execution_fence(c, id, fence.owner, fence.attempt, fence.epoch, ns);
      if (!held) return fail(std::move(held.error()));
      auto live = road::query_job(c, sql::jobs_by_id_select(id));
      if (!live) return fail(std::move(live.error()));
      if (*live && (*live)->status == JobStatus::Running) {
        auto ended = road::step_of_ended_run(c, **live);
        if (!ended) return fail(std::move(ended.error()));
        if (*ended) return road::end_step_of_ended_run(c, std::move(**live), **ended, now);
      }
      auto moved = road::exec(c, sql::jobs_back_to_pending_update(id, scheduled_at));
      if (!moved) return fail(std::move(moved.error()));
      if (*moved == 0) return fail(CoreError::claim_lost(id));
      if (auto r = road::exec(c, sql::execution_claims_by_job_delete(id)); !r) return fail(std::move(r.error()));
      return {};
    });
  });
}

Result<std::optional<int64_t>> SqlStore::reclaim_execution(const std::string& id, const std::string& old_owner,
                                                                const std::string& new_owner) const {
  const int64_t epoch = draw_epoch();
  auto moved = with_connection([&](SqlSession& c) -> Result<std::optional<int64_t>> {
    const int64_t now = now_unix_ms();
    auto changed = road::exec(c, sql::execution_claims_reclaim_update(id, old_owner, new_owner, now, epoch));
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(epoch);
  });
  if (moved) return moved;
  // The answer may have been lost after the server made the hand-over (a
  // dropped connection). A claim the caller holds without knowing it would
  // strand the job: the caller never runs it, and no one else counts it as
  // an orphan while the caller lives. The epoch drawn here tells whether
  // the hand-over landed.
  auto landed = with_connection([&](SqlSession& c) -> Result<bool> {
    bool ours = false;
    auto r = road::query(c, sql::execution_claims_fence_select(id), [&](const sql::RowView& row) -> Result<void> {
      auto worker = row.text_at(0);
      if (!worker) return fail(std::move(worker.error()));
      if (row.is_null(1)) return {};
      auto held = row.int64_at(1);
      if (!held) return fail(std::move(held.error()));
      ours = *worker == new_owner && *held == epoch;
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return ours;
  });
  if (landed && *landed) return std::optional<int64_t>(epoch);
  return moved;
}

Result<bool> SqlStore::settle_claim(const std::string& id, SettleGuard guard,
                                         const std::optional<std::string>& ns) const {
  return with_immediate_transaction([&](SqlSession& c) -> Result<bool> {
    if (ns) {
      std::optional<std::string> job_ns;
      auto r = road::query(c, sql::jobs_namespace_by_id_select(id), [&](const sql::RowView& row) -> Result<void> {
        if (row.is_null(0)) return {};
        auto t = row.text_at(0);
        if (!t) return fail(std::move(t.error()));
        job_ns = std::move(*t);
        return {};
      });
      if (!r) return fail(std::move(r.error()));
      if (job_ns != ns) return true;
    }
    auto changed = road::exec(c, settle_update(id, guard));
    if (!changed) return fail(std::move(changed.error()));
    return *changed == 0;
  });
}

Result<uint64_t> SqlStore::purge_execution_claims(int64_t cutoff) const {
  // A claim older than the cutoff may still guard a long-running job; only
  // the claims of jobs that are no longer running go.
  return with_immediate_transaction([&](SqlSession& c) -> Result<uint64_t> {
    const int64_t now = now_unix_ms();
    auto stale = road::query_texts(
        c, sql::select_from(sql::Table::execution_claims, {sql::ref(ec::job_id)}, stale_claim(cutoff, now)));
    if (!stale) return fail(std::move(stale.error()));
    auto running = running_among(c, *stale);
    if (!running) return fail(std::move(running.error()));
    std::vector<std::string> doomed;
    for (std::string& id : *stale) {
      if (!running->contains(id)) doomed.push_back(std::move(id));
    }
    uint64_t deleted = 0;
    for (auto& chunk : sql::id_chunks(doomed)) {
      auto n = road::exec(c, purge_chunk_delete(std::move(chunk), cutoff, now));
      if (!n) return fail(std::move(n.error()));
      deleted += static_cast<uint64_t>(*n);
    }
    return deleted;
  });
}

Result<std::vector<OverdueJob>> SqlStore::list_overdue_jobs(int64_t now,
                                                                 const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<OverdueJob>> {
    auto jobs = road::query_dispatch_jobs(c, sql::jobs_overdue_select(now, ns));
    if (!jobs) return fail(std::move(jobs.error()));
    std::vector<std::string> ids;
    for (const Job& j : *jobs) ids.push_back(j.id);
    std::map<std::string, int64_t> deadlines;
    for (const auto& chunk : sql::id_chunks(ids)) {
      auto add = [&](const sql::RowView& row) -> Result<void> {
        auto id = row.text_at(0);
        auto deadline = row.int64_at(1);
        if (!id) return fail(std::move(id.error()));
        if (!deadline) return fail(std::move(deadline.error()));
        deadlines[*id] = *deadline;
        return {};
      };
      auto r = road::query(c, sql::execution_claims_overdue_select(chunk), add);
      if (!r) return fail(std::move(r.error()));
    }
    std::vector<OverdueJob> out;
    for (Job& job : *jobs) {
      const auto d = deadlines.find(job.id);
      if (d != deadlines.end() && now < d->second) continue;
      const bool due = d != deadlines.end();
      out.push_back({std::move(job), due});
    }
    return out;
  });
}

Result<std::vector<OrphanedJob>> SqlStore::recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                                                                      const std::optional<std::string>& ns) const {
  auto claims_select = sql::execution_claims_orphaned_select(live_owners);
  if (!claims_select) return std::vector<OrphanedJob>{};
  return with_connection([&](SqlSession& c) -> Result<std::vector<OrphanedJob>> {
    std::map<std::string, std::string> owner_of;
    std::vector<std::string> ids;
    auto r = road::query(c, *claims_select, [&](const sql::RowView& row) -> Result<void> {
      auto id = row.text_at(0);
      auto worker = row.text_at(1);
      if (!id) return fail(std::move(id.error()));
      if (!worker) return fail(std::move(worker.error()));
      ids.push_back(*id);
      owner_of[std::move(*id)] = std::move(*worker);
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    std::vector<OrphanedJob> out;
    for (const auto& chunk : sql::id_chunks(ids)) {
      auto jobs = road::query_dispatch_jobs(c, sql::jobs_orphaned_select(chunk, ns));
      if (!jobs) return fail(std::move(jobs.error()));
      for (Job& job : *jobs) {
        std::string owner = owner_of[job.id];
        out.push_back({std::move(job), std::move(owner)});
      }
    }
    // Running with no claim: no owner to name.
    auto claimless = road::query_dispatch_jobs(c, sql::jobs_claimless_running_select(ns));
    if (!claimless) return fail(std::move(claimless.error()));
    for (Job& job : *claimless) out.push_back({std::move(job), std::string()});
    return out;
  });
}

Result<std::vector<Job>> SqlStore::jobs_claimed_by(const std::string& owner,
                                                  const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<std::vector<Job>> {
    std::vector<std::string> ids;
    auto r = road::query(c, sql::execution_claims_owned_select(owner), [&](const sql::RowView& row) -> Result<void> {
      auto id = row.text_at(0);
      if (!id) return fail(std::move(id.error()));
      ids.push_back(std::move(*id));
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    std::vector<Job> out;
    for (const auto& chunk : sql::id_chunks(ids)) {
      auto jobs = road::query_dispatch_jobs(c, sql::jobs_orphaned_select(chunk, ns));
      if (!jobs) return fail(std::move(jobs.error()));
      for (Job& job : *jobs) out.push_back(std::move(job));
    }
    return out;
  });
}

Result<bool> SqlStore::check_result_fence(const std::string& id, const std::string& owner, int32_t attempt,
                                               std::optional<int64_t> epoch,
                                               const std::optional<std::string>& ns) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    auto pass = check_execution_fence(c, id, owner, attempt, epoch, ns, false, now_unix_ms());
    if (pass) return false;
    if (pass.error().kind() == CoreError::Kind::ClaimLost) return true;
    return fail(std::move(pass.error()));
  });
}

}  // namespace tarvon
