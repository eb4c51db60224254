/*
 * Pairs SQL text held in function-local statics with binds written by hand on each call. The
 * returned sql views point into those statics, so they stay valid after the call. Each bind list
 * must follow the placeholder order of the catalogue statement in the given dialect; change both
 * together.
 */
#include "core/sql/catalog_kept.h"

#include <array>

#include "core/records/job.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/predicates.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// Rendered once per dialect, on first use (thread-safe static init).
template <typename Build>
const Rendered& kept_render(Dialect dialect, Build build) {
  // Each lambda has its own type, so each call site gets its own static array; two builders of one
  // type would share the first one's text.
  static const std::array<Rendered, 2> texts = {render(build(), Dialect::Sqlite), render(build(), Dialect::Postgres)};
  return texts[dialect == Dialect::Sqlite ? 0 : 1];
}

}  // namespace

KeptStatement kept_jobs_due_select(const std::string& queue, int64_t cutoff_ms, const std::optional<std::string>& ns,
                                   bool newest_first, int64_t limit, Dialect dialect) {
  // Per dialect, [with namespace][newest first].
  static const auto due_texts = [] {
    std::array<std::array<std::array<Rendered, 2>, 2>, 2> out;
    for (int d = 0; d < 2; ++d) {
      for (int with_ns = 0; with_ns < 2; ++with_ns) {
        for (int lifo = 0; lifo < 2; ++lifo) {
          const std::optional<std::string> sample_ns = with_ns ? std::optional<std::string>("") : std::nullopt;
          out[d][with_ns][lifo] = render(jobs_due_select("", 0, sample_ns, lifo != 0, 0),
                                         d == 0 ? Dialect::Sqlite : Dialect::Postgres);
        }
      }
    }
    return out;
  }();
  // Presence of ns picks the shape, not its content: SQLite with a namespace, oldest first, reads
  // due_texts[0][1][0].
  const Rendered& r = due_texts[dialect == Dialect::Sqlite ? 0 : 1][ns ? 1 : 0][newest_first ? 1 : 0];
  // queue, [status 0: SQLite; PostgreSQL writes it in], blocked false,
  // cutoff, [namespace], limit.
  std::vector<Bind> binds = {Bind::text(queue)};
  // With a namespace SQLite takes six binds and PostgreSQL five; pushing the status on both would
  // shift every later value by one.
  if (dialect == Dialect::Sqlite) binds.push_back(Bind::int32(static_cast<int32_t>(JobStatus::Pending)));
  binds.push_back(Bind::boolean(false));
  binds.push_back(Bind::int64(cutoff_ms));
  // PostgreSQL is given the claim scope key, SQLite the namespace as it stands.
  if (ns) binds.push_back(Bind::text(dialect == Dialect::Postgres ? jobs_claim_scope_key(*ns) : *ns));
  binds.push_back(Bind::int64(limit));
  return {r.sql, std::move(binds), r.cacheable};
}

KeptStatement kept_jobs_claim_returning_update(const std::string& id, int64_t started_at, Dialect dialect) {
  // The WHERE also binds Pending, so a job that has left that status matches no row and cannot be
  // claimed twice.
  const Rendered& r = kept_render(dialect, [] { return jobs_claim_returning_update("", 0); });
  // SET status, started_at; WHERE id, status.
  return {r.sql,
          {Bind::int32(static_cast<int32_t>(JobStatus::Running)), Bind::int64(started_at), Bind::text(id),
           Bind::int32(static_cast<int32_t>(JobStatus::Pending))},
          r.cacheable};
}

KeptStatement kept_execution_claims_insert(const std::string& job_id, const std::string& worker_id, int64_t claimed_at,
                                           int64_t epoch, Dialect dialect) {
  const Rendered& r = kept_render(dialect, [] { return execution_claims_insert({"", "", 0, int64_t{0}}); });
  // job_id, worker_id, claimed_at, epoch.
  return {r.sql, {Bind::text(job_id), Bind::text(worker_id), Bind::int64(claimed_at), Bind::int64(epoch)}, r.cacheable};
}

}  // namespace tarvon::sql
