// Cancelling pending jobs: one job with its dependents, a list of jobs with
// theirs, and the bulk cancellations (expiry, revoked task, purged queue) in
// batches of 500. A batch is one transaction of a fixed number of set
// statements whatever its size: the locked read, the copy of its rows into
// the archive and the deletes of what they leave behind, each by id list
// (an expired job's cascade adds one read of the batch's dependency edges,
// and statements only for the jobs that have dependents).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_completion.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/statement.h"
#include "core/storage/retry_once.h"
#include "core/storage/cancel_plan.h"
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

// Whether a batch is the last one. Rows a claimer took while the select
// waited drop out of a locked batch, so on PostgreSQL a short batch does not
// mean none are left: only an empty one does.
bool last_batch(size_t size, bool rows_can_drop) {
  return size == 0 || (!rows_can_drop && static_cast<int64_t>(size) < sql::kJobBatchSize);
}

// The ids among `roots` that some job depends on, a read per chunk.
Result<std::unordered_set<std::string>> waited_on(SqlSession& c, const std::vector<std::string>& roots) {
  std::unordered_set<std::string> out;
  for (const auto& chunk : sql::id_chunks(roots)) {
    auto read = road::query(c, sql::job_dependencies_edges_of_select(chunk), [&](const sql::RowView& row) -> Result<void> {
      auto prerequisite = row.text_at(1);
      if (!prerequisite) return fail(std::move(prerequisite.error()));
      out.insert(std::move(*prerequisite));
      return {};
    });
    if (!read) return fail(std::move(read.error()));
  }
  return out;
}

// Repeats one batch transaction of whole jobs while a batch comes back full;
// the total. With `cascade`, the pending dependents of each ended job are
// cancelled with it, root by root in batch order, as one-by-one calls
// would; a root that nothing waits on costs no statement of its own.
template <typename MakeSelect, typename OnBatch>
Result<uint64_t> cancel_in_batches(const SqlStore& store, MakeSelect make_select, int64_t now,
                                   const std::string& reason, OnBatch on_batch, bool cascade = false) {
  uint64_t total = 0;
  for (;;) {
    bool rows_can_drop = false;
    auto batch = store.with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<Job>> {
      rows_can_drop = c.dialect() == db::Dialect::Postgres;
      auto rows = road::query_jobs(c, locked(make_select()));
      if (!rows) return fail(std::move(rows.error()));
      auto ended = SqlStore::cancel_jobs_with_reason(c, std::move(*rows), now, reason);
      if (!ended || !cascade || ended->empty()) return ended;
      std::vector<std::string> roots;
      roots.reserve(ended->size());
      for (const Job& job : *ended) roots.push_back(job.id);
      auto waited = waited_on(c, roots);
      if (!waited) return fail(std::move(waited.error()));
      for (const Job& job : *ended) {
        if (!waited->contains(job.id)) continue;
        if (auto r = SqlStore::cascade_cancellation(c, job.id, job.ns, now); !r) return fail(std::move(r.error()));
      }
      return ended;
    });
    if (!batch) return fail(std::move(batch.error()));
    total += batch->size();
    if (!batch->empty()) on_batch(*batch);
    if (last_batch(batch->size(), rows_can_drop)) return total;
  }
}

// The same for a revoked task's or a purged queue's pending jobs, which
// nobody is handed: a batch reads only their ids.
template <typename MakeSelect>
Result<uint64_t> cancel_ids_in_batches(const SqlStore& store, MakeSelect make_select, int64_t now,
                                       const std::string& reason) {
  uint64_t total = 0;
  for (;;) {
    bool rows_can_drop = false;
    auto batch = store.with_immediate_transaction([&](SqlSession& c) -> Result<size_t> {
      rows_can_drop = c.dialect() == db::Dialect::Postgres;
      auto ids = road::query_texts(c, locked(make_select()));
      if (!ids) return fail(std::move(ids.error()));
      if (auto r = SqlStore::cancel_ids_with_reason(c, *ids, now, reason); !r) return fail(std::move(r.error()));
      return ids->size();
    });
    if (!batch) return fail(std::move(batch.error()));
    total += *batch;
    if (last_batch(*batch, rows_can_drop)) return total;
  }
}

void ignore_batch(const std::vector<Job>&) {}

// The dependency edges reachable from `roots`, whatever the status of the
// jobs on the way (as the one-job cascade walks them): each job's
// dependents; `reached` gets the roots and every job found, once each.
// Walked breadth-first a whole frontier per statement, so a chain whose
// jobs are all listed (a workflow run's) costs one read per chunk of its
// ids, not one per link.
using Dependents = CancelEdges;

Result<Dependents> dependency_edges(SqlSession& c, const std::vector<std::string>& roots,
                                    std::vector<std::string>& reached) {
  Dependents out;
  std::unordered_set<std::string> seen(roots.begin(), roots.end());
  reached = roots;
  std::vector<std::string> frontier = roots;
  while (!frontier.empty()) {
    std::vector<std::string> next;
    for (const auto& chunk : sql::id_chunks(frontier)) {
      auto read = road::query(c, sql::job_dependencies_edges_of_select(chunk), [&](const sql::RowView& row) -> Result<void> {
        auto dependent = row.text_at(0);
        if (!dependent) return fail(std::move(dependent.error()));
        auto prerequisite = row.text_at(1);
        if (!prerequisite) return fail(std::move(prerequisite.error()));
        out[*prerequisite].push_back(*dependent);
        if (seen.insert(*dependent).second) next.push_back(std::move(*dependent));
        return {};
      });
      if (!read) return fail(std::move(read.error()));
    }
    for (const std::string& id : next) reached.push_back(id);
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

Result<std::vector<Job>> SqlStore::cancel_jobs_with_reason(SqlSession& c, std::vector<Job> jobs, int64_t now,
                                                                const std::string& reason) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (Job& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = reason;
    ids.push_back(job.id);
  }
  if (auto r = cancel_ids_with_reason(c, ids, now, reason); !r) return fail(std::move(r.error()));
  return jobs;
}

// The copy writes each archived row from the live row as archive_job_row
// writes it from the job as read: the rows are locked (or the transaction
// holds SQLite's write lock), so they are still what was read. A copy that
// finds fewer rows than it was given fails the transaction rather than
// delete a job it did not archive.
Result<void> SqlStore::cancel_ids_with_reason(SqlSession& c, const std::vector<std::string>& ids, int64_t now,
                                              const std::string& reason) {
  for (const auto& chunk : sql::id_chunks(ids)) {
    auto copied = road::exec(c, sql::archived_jobs_cancelled_from_jobs_insert(chunk, now, reason));
    if (!copied) return fail(std::move(copied.error()));
    if (static_cast<size_t>(*copied) != chunk.size()) {
      return fail(CoreError::storage("cancelling " + std::to_string(chunk.size()) + " jobs archived " +
                                     std::to_string(*copied) + ": a job left the live rows under the cancellation"));
    }
  }
  return delete_live_rows(c, ids);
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

// Reads the dependency graph, then every pending row it reaches (locked, as
// every cancellation locks them), and writes what the one-by-one calls
// would, copying the live rows into the archive a chunk of ids per
// statement: the jobs cancelled by request with their own errors, each
// cascade's dependents with their one error "dependency cancelled: <id>"
// (or every job with the request's reason, when it gives one).
Result<std::vector<bool>> SqlStore::cancel_jobs(const JobsCancel& request) const {
  const std::vector<std::string>& ids = request.ids;
  const std::optional<std::string>& ns = request.ns;
  if (ids.empty()) return std::vector<bool>();
  const int64_t now = now_unix_ms();
  std::vector<std::string> roots;
  std::unordered_set<std::string> listed;
  for (const std::string& id : ids) {
    if (listed.insert(id).second) roots.push_back(id);
  }
  // Made again when the database undid it for a deadlock (retry_on_conflict):
  // a failure's cascade locks some of the same pending rows in its own
  // order. The body reads everything afresh, writes only inside its
  // transaction, and leaves `request.cut` alone (the whole list is one step).
  return retry_on_conflict([&] {
    return with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<bool>> {
      std::vector<std::string> reached;
      auto dependents = dependency_edges(c, roots, reached);
      if (!dependents) return fail(std::move(dependents.error()));
      std::unordered_set<std::string> pending;
      // Locked in id order, chunk after chunk (jobs_dependents_select).
      std::sort(reached.begin(), reached.end());
      for (const auto& chunk : sql::id_chunks(reached)) {
        auto rows = road::query_jobs(c, locked(sql::jobs_dependents_select(chunk, ns)));
        if (!rows) return fail(std::move(rows.error()));
        for (Job& job : *rows) pending.insert(std::move(job.id));
      }
      CancelPlan plan = plan_cancellation(ids, pending, *dependents);
      for (const auto& chunk : sql::id_chunks(plan.requested)) {
        auto archived = request.reason ? sql::archived_jobs_cancelled_from_jobs_insert(chunk, now, *request.reason)
                                       : sql::archived_jobs_cancelled_as_is_from_jobs_insert(chunk, now);
        if (auto r = road::exec(c, archived); !r) return fail(std::move(r.error()));
        if (auto r = delete_live_rows(c, chunk); !r) return fail(std::move(r.error()));
      }
      for (const auto& [root, taken] : plan.cascades) {
        const std::string error = request.reason.value_or(std::string(kDependencyCancelled) + ": " + root);
        for (const auto& chunk : sql::id_chunks(taken)) {
          if (auto r = road::exec(c, sql::archived_jobs_cancelled_from_jobs_insert(chunk, now, error)); !r) {
            return fail(std::move(r.error()));
          }
          if (auto r = delete_live_rows(c, chunk); !r) return fail(std::move(r.error()));
        }
      }
      return std::move(plan.cancelled);
    });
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
  return cancel_ids_in_batches(*this, [&] { return sql::jobs_pending_ids_by_task_select(task_name); }, now_unix_ms(),
                               "revoked");
}

Result<uint64_t> SqlStore::purge_queue(const std::string& queue) const {
  return cancel_ids_in_batches(*this, [&] { return sql::jobs_pending_ids_by_queue_select(queue); }, now_unix_ms(),
                               "purged");
}

}  // namespace tarvon
