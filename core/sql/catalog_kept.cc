#include "core/sql/catalog_kept.h"

#include <array>

#include "core/records/job.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// Rendered once per dialect, on first use (thread-safe static init).
template <typename Build>
const Rendered& kept_render(Dialect dialect, Build build) {
  static const std::array<Rendered, 2> texts = {render(build(), Dialect::Sqlite), render(build(), Dialect::Postgres)};
  return texts[dialect == Dialect::Sqlite ? 0 : 1];
}

}  // namespace

KeptStatement kept_jobs_claim_returning_update(const std::string& id, int64_t started_at, Dialect dialect) {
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
