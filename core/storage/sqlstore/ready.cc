// What a claim may take, kept on the SQL stores: the blocked mark of jobs
// waiting on a dependency, written by their enqueue and cleared by the step
// that meets their last dependency; and the end of pending jobs past their
// expiry, in sets rather than a job at a time.
//
// Why a release is sound on PostgreSQL, where writers overlap (READ
// COMMITTED, each statement reading what was committed when it began):
//   - an enqueue reads each live dependency FOR KEY SHARE until it commits
//     (jobs_dependency_by_id_select). The step that completes a dependency
//     deletes its live row first, so it waits for that enqueue, and its
//     later read of the dependents sees the new edge; an enqueue that comes
//     after the delete finds the row gone and reads the dependency complete
//     in the archive (it does not block the job at all);
//   - two steps that complete two dependencies of one job each lock the
//     job's row (FOR UPDATE, in id order) before reading its dependencies,
//     so the later one reads them after the earlier one's commit, and one
//     of the two sees both complete;
//   - a claim that finds a candidate still waiting (and blocks it) holds
//     that row from its select on, so a step releasing it waits for the
//     claim's commit, then reads the dependencies again: the release locks
//     the pending dependents by id and reads the mark from the locked row,
//     never testing it in the select (which would see the row as it was
//     before the claim, not blocked, and pass over it without waiting).
// On SQLite one write transaction at a time runs, and these hold trivially.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/update_statements.h"
#include "core/storage/claim_loop.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

// Each id once, in first-seen order.
std::vector<std::string> distinct(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

Result<void> append_texts(SqlSession& c, const sql::Statement& statement, std::vector<std::string>& out) {
  auto got = road::query_texts(c, statement);
  if (!got) return fail(std::move(got.error()));
  for (std::string& id : *got) out.push_back(std::move(id));
  return {};
}

}  // namespace

Result<std::vector<std::string>> SqlStore::waiting_among(SqlSession& c, const std::vector<std::string>& ids) {
  std::vector<std::string> waiting;
  for (const auto& chunk : sql::id_chunks(ids)) {
    if (auto r = append_texts(c, sql::job_dependencies_waiting_on_live_select(chunk), waiting); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = append_texts(c, sql::job_dependencies_waiting_on_archived_select(chunk), waiting); !r) {
      return fail(std::move(r.error()));
    }
  }
  return distinct(std::move(waiting));
}

Result<void> SqlStore::mark_blocked(SqlSession& c, const std::vector<std::string>& ids) {
  for (const auto& chunk : sql::id_chunks(ids)) {
    if (auto r = road::exec(c, sql::jobs_blocked_update(chunk, true)); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> SqlStore::block_waiting(SqlSession& c, const std::vector<std::string>& ids) {
  auto waiting = waiting_among(c, ids);
  if (!waiting) return fail(std::move(waiting.error()));
  return mark_blocked(c, *waiting);
}

Result<std::vector<std::string>> SqlStore::dependents_of(SqlSession& c, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& chunk : sql::id_chunks(ids)) {
    if (auto r = append_texts(c, sql::job_dependencies_dependents_of_select(chunk), out); !r) {
      return fail(std::move(r.error()));
    }
  }
  return distinct(std::move(out));
}

Result<void> SqlStore::release_ready(SqlSession& c, const std::vector<std::string>& ids) {
  if (auto open = c.require_transaction("release_ready"); !open) return fail(std::move(open.error()));
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& chunk : sql::id_chunks(sorted)) {
    // Lock every pending dependent first and decide on the rows as locked:
    // a select that tested the mark would pass over a row a claim is
    // marking blocked at this moment (the row it sees is the one before the
    // claim's), without waiting for that claim, and nothing would release
    // the job later.
    std::vector<std::string> blocked;
    auto locked = road::query(c, sql::jobs_pending_locked_select(chunk), [&](const sql::RowView& row) -> Result<void> {
      auto is_blocked = row.bool_at(1);
      if (!is_blocked) return fail(std::move(is_blocked.error()));
      if (!*is_blocked) return {};
      auto id = row.text_at(0);
      if (!id) return fail(std::move(id.error()));
      blocked.push_back(std::move(*id));
      return {};
    });
    if (!locked) return fail(std::move(locked.error()));
    if (blocked.empty()) continue;
    auto waiting = waiting_among(c, blocked);
    if (!waiting) return fail(std::move(waiting.error()));
    const std::unordered_set<std::string> still(waiting->begin(), waiting->end());
    std::vector<std::string> ready;
    for (std::string& id : blocked) {
      if (!still.contains(id)) ready.push_back(std::move(id));
    }
    if (ready.empty()) continue;
    if (auto r = road::exec(c, sql::jobs_blocked_update(std::move(ready), false)); !r) {
      return fail(std::move(r.error()));
    }
  }
  return {};
}

Result<void> SqlStore::release_dependents(SqlSession& c, const std::vector<std::string>& completed_ids) {
  auto dependents = dependents_of(c, completed_ids);
  if (!dependents) return fail(std::move(dependents.error()));
  if (dependents->empty()) return {};
  return release_ready(c, *dependents);
}

Result<std::vector<Job>> SqlStore::expire_pending_tx(SqlSession& c, const std::vector<std::string>& ids, int64_t now) {
  if (auto open = c.require_transaction("expire_pending_tx"); !open) return fail(std::move(open.error()));
  const std::string error(kExpiredBeforeExecution);
  std::unordered_map<std::string, Job> ended;
  for (const auto& chunk : sql::id_chunks(ids)) {
    auto rows = road::query_jobs(c, sql::jobs_by_ids_select(chunk));
    if (!rows) return fail(std::move(rows.error()));
    if (rows->empty()) continue;
    std::vector<std::string> found;
    found.reserve(rows->size());
    for (Job& job : *rows) {
      job.status = JobStatus::Cancelled;
      job.completed_at = now;
      job.error = error;
      found.push_back(job.id);
      std::string id = job.id;
      ended.emplace(std::move(id), std::move(job));
    }
    if (auto r = road::exec(c, sql::archived_jobs_cancelled_from_jobs_insert(found, now, error)); !r) {
      return fail(std::move(r.error()));
    }
    if (auto r = delete_live_rows(c, found); !r) return fail(std::move(r.error()));
    // Jobs waiting on one that expired will never run: they end cancelled
    // with it. Most expired jobs have none, and one read says so.
    auto dependents = dependents_of(c, found);
    if (!dependents) return fail(std::move(dependents.error()));
    if (dependents->empty()) continue;
    for (const std::string& id : found) {
      const Job& job = ended.at(id);
      if (auto r = cascade_cancellation(c, id, job.ns, now); !r) return fail(std::move(r.error()));
    }
  }
  std::vector<Job> out;
  out.reserve(ended.size());
  for (const std::string& id : ids) {
    auto it = ended.find(id);
    if (it == ended.end()) continue;
    out.push_back(std::move(it->second));
    ended.erase(it);
  }
  return out;
}

}  // namespace tarvon
