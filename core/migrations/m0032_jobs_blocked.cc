// Migration 0032: jobs blocked on a dependency leave the claim's index
// range.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {
namespace {

using namespace column_types;

// A pending job with a dependency that is live and not complete, or
// archived and not complete; a dependency in neither table is met.
constexpr std::string_view kWaitingOnADependency =
    R"("status" = 0 AND EXISTS (SELECT 1 FROM "job_dependencies" AS "edge" WHERE "edge"."job_id" = "jobs"."id" )"
    R"(AND (EXISTS (SELECT 1 FROM "jobs" AS "live" WHERE "live"."id" = "edge"."depends_on_job_id" AND )"
    R"("live"."status" <> 2) OR EXISTS (SELECT 1 FROM "archived_jobs" AS "done" WHERE "done"."id" = )"
    R"("edge"."depends_on_job_id" AND "done"."status" <> 2))))";

}  // namespace

// A job waiting on a dependency is marked blocked from its enqueue until
// the step that completes its last dependency, and the claim's select
// reads only jobs not blocked: idx_jobs_ready puts the mark among its
// equalities, so blocked jobs lie outside the range a claim walks and its
// cost does not grow with them (idx_jobs_due held them inside that range,
// between the runnable ones). The order after the equalities is the
// dispatch order on each database, as idx_jobs_due had it: SQLite tests the
// namespace as an equality and orders by the rowid every index carries;
// PostgreSQL orders by the id and tests the namespace last, on the index
// entry. The pending jobs already waiting when the store is upgraded are
// marked here, so that a store upgraded in place claims them no earlier
// than before.
Statements up_0032_jobs_blocked(SqlDialect d) {
  std::vector<IndexColumn> ready =
      d == SqlDialect::Postgres
          ? std::vector<IndexColumn>{{"queue"}, {"status"}, {"blocked"}, {"priority", true}, {"scheduled_at"},
                                     {"id"},    {"namespace"}}
          : std::vector<IndexColumn>{{"queue"}, {"status"}, {"namespace"}, {"blocked"}, {"priority", true},
                                     {"scheduled_at"}};
  return {build_add_column(d, "jobs", not_null("blocked", kBool, Literal::boolean(false))),
          render_update_statement(d, {"jobs", {{"blocked", "TRUE"}}, kWaitingOnADependency}),
          index_statement({"idx_jobs_ready", "jobs", std::move(ready), false, ""}),
          drop_index_statement("idx_jobs_due")};
}

}  // namespace tarvon
