// Dead-lettering and the dependency cascade.
//
// A dead-letter move and the cascade to the job's dependents commit
// together: were they two transactions, a crash or a failing cascade
// between them would leave dependents pending for ever behind a dead job.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/storage/dead_letter_entry.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/statement.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/records/topic_origin.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

namespace road = sqlstore;

// cascade_in_transaction appends the id of the failed job, so a dependent of job "a" is cancelled
// with "dependency failed: a".
constexpr std::string_view kDependencyFailed = "dependency failed";

// Every transitive dependent of `root`, breadth first, each once, without
// `root` itself (a cycle back to it included).
Result<std::vector<std::string>> collect_dependents(SqlSession& c, const std::string& root) {
  // `order` is both the work queue and the result. The root starts in `seen` as well, which stops
  // a cycle from adding it again.
  std::vector<std::string> order{root};
  std::unordered_set<std::string> seen{root};
  // The size is read anew each turn because the loop body appends. An index is used since growing
  // the vector would invalidate iterators. If b and c depend on a, and d on both, the queue grows
  // a, b, c, d: d is found twice but kept once.
  for (size_t at = 0; at < order.size(); ++at) {
    auto next = road::query_texts(c, sql::job_dependencies_dependents_select(order[at]));
    if (!next) return fail(std::move(next.error()));
    for (std::string& id : *next) {
      // The set stores its own copy of the id before the string is moved into the queue, so the
      // move does not empty the set's entry.
      if (seen.insert(id).second) order.push_back(std::move(id));
    }
  }
  order.erase(order.begin());
  return order;
}

}  // namespace

Result<void> SqlStore::insert_dead_letter_entry(SqlSession& c, const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed, int64_t now) {
  const DeadJobEntry entry = build_dead_job_entry(job, error, metadata, shed, now);
  // The topic origin is extracted from the job's notes and handed to the row beside the entry.
  if (auto r = road::exec(c, sql::dead_letter_insert(sql::dead_letter_insert_row(entry, extract_topic_origin(job.notes)))); !r) {
    return fail(std::move(r.error()));
  }
  return {};
}

Result<void> SqlStore::dead_letter_job_row(SqlSession& c, const Job& job, const std::string& error,
                                                const std::optional<std::string>& metadata, bool shed,
                                                int64_t now) {
  // The dead letter is written from the caller's copy of the job, before the stored row is looked
  // up.
  if (auto r = insert_dead_letter_entry(c, job, error, metadata, shed, now); !r) return r;
  auto stored = road::query_job(c, sql::jobs_by_id_select(job.id));
  if (!stored) return fail(std::move(stored.error()));
  // With no stored row there is nothing to archive. The call still succeeds, and the dead letter
  // written above remains.
  if (!*stored) return {};
  // The archive starts from the row as stored now, so changes made since the caller read its copy
  // are kept. Only the status, error and completion time are replaced.
  Job dead = std::move(**stored);
  dead.status = JobStatus::Dead;
  dead.error = error;
  dead.completed_at = now;
  return archive_job_row(c, dead);
}

Result<std::vector<Job>> SqlStore::cascade_in_transaction(SqlSession& c, const std::string& id,
                                                               const std::string& reason,
                                                               const std::optional<std::string>& ns, int64_t now) {
  // The walk follows dependencies without looking at the namespace. That filter is applied later,
  // when the jobs are selected.
  auto dependents = collect_dependents(c, id);
  if (!dependents) return fail(std::move(dependents.error()));
  // Locked in id order, chunk after chunk (jobs_dependents_select), as every
  // cancellation of pending rows takes them.
  std::sort(dependents->begin(), dependents->end());
  std::vector<Job> out;
  // The text names the job that failed first, also for dependents several steps away from it.
  const std::string text = reason + ": " + id;
  for (const auto& chunk : sql::id_chunks(*dependents)) {
    // Locked like every cancellation: a dependent that stopped being pending
    // while the cascade waited for its row drops out (PostgreSQL only).
    sql::Select select = sql::jobs_dependents_select(chunk, ns);
    select.lock = sql::RowLock::ForUpdate;
    auto pending = road::query_jobs(c, select);
    if (!pending) return fail(std::move(pending.error()));
    // Only jobs that the cancellation hands back are collected, so the result lists what was
    // really cancelled, not every dependent found.
    auto cancelled = cancel_jobs_with_reason(c, std::move(*pending), now, text);
    if (!cancelled) return fail(std::move(cancelled.error()));
    for (Job& job : *cancelled) out.push_back(std::move(job));
  }
  return out;
}

Result<std::vector<Job>> SqlStore::cascade_dependency_failure(const std::string& id, const std::string& reason,
                                                                   const std::optional<std::string>& ns) const {
  // One instant serves the whole cascade, so jobs from different chunks are cancelled with the
  // same time.
  const int64_t now = now_unix_ms();
  return with_immediate_transaction(
      [&](SqlSession& c) { return cascade_in_transaction(c, id, reason, ns, now); });
}

Result<std::vector<Job>> SqlStore::move_to_dead_letter(const Job& job, const std::string& error,
                                                            const std::optional<std::string>& metadata,
                                                            bool shed) const {
  const int64_t now = now_unix_ms();
  return with_immediate_transaction(
      [&](SqlSession& c) { return move_to_dead_letter_tx(c, job, error, metadata, shed, now); });
}

// Unlike dead_letter_job_row, this does not read the job again: what it archives is the caller's
// copy. `job` must therefore still match the stored state when the call is made.
Result<std::vector<Job>> SqlStore::dead_letter_read_job_tx(SqlSession& c, const Job& job, bool live,
                                                           const std::string& error,
                                                           const std::optional<std::string>& metadata, int64_t now) {
  if (auto open = c.require_transaction("dead_letter_read_job_tx"); !open) return fail(std::move(open.error()));
  if (auto r = insert_dead_letter_entry(c, job, error, metadata, false, now); !r) return fail(std::move(r.error()));
  // `live` decides whether an archive record is inserted. Without it, only the dead letter is
  // written before the cascade.
  if (live) {
    Job dead = job;
    dead.status = JobStatus::Dead;
    dead.error = error;
    dead.completed_at = now;
    if (auto r = road::exec(c, sql::archived_jobs_insert(dead)); !r) {
      return fail(std::move(r.error()));
    }
  }
  // The job's own namespace limits which dependents are cancelled.
  return cascade_in_transaction(c, job.id, std::string(kDependencyFailed), job.ns, now);
}

Result<std::vector<Job>> SqlStore::move_to_dead_letter_tx(SqlSession& c, const Job& job, const std::string& error,
                                                          const std::optional<std::string>& metadata, bool shed,
                                                          int64_t now) {
  // The dead letter, the archiving and the cascade are separate statements, so a direct caller
  // must bring the transaction that move_to_dead_letter otherwise opens.
  if (auto open = c.require_transaction("move_to_dead_letter_tx"); !open) return fail(std::move(open.error()));
  if (auto r = dead_letter_job_row(c, job, error, metadata, shed, now); !r) return fail(std::move(r.error()));
  // The returned jobs are the cancelled dependents. The dead job itself is not among them, since
  // the walk leaves out its root.
  return cascade_in_transaction(c, job.id, std::string(kDependencyFailed), job.ns, now);
}

}  // namespace tarvon
