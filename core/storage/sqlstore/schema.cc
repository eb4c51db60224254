// The schema of the SQL stores: whether it is migrated, the migrations (the
// job store's list, then the workflow store's) with
// the archive of ended jobs that follows them, and that archive on its own.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/migrations/workflow_migrations.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_store.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

constexpr std::string_view kMigrationsTable = "schema_migrations";

}  // namespace

Result<void> SqlStore::prepare_schema(SqlSession& /*session*/) const { return {}; }

Result<void> SqlStore::end_schema(SqlSession& /*session*/) const { return {}; }

Result<bool> SqlStore::is_migrated() const {
  return with_connection([](SqlSession& c) -> Result<bool> {
    const sql::Rendered check = sql::schema_migrations_exists_select(c.dialect());
    int64_t count = 0;
    auto r = c.query(SqlQuery{check.sql, check.binds}, [&count](const db::RowView& row) -> Result<void> {
      if (row.is_null(0)) return {};
      auto n = row.int64_at(0);
      if (!n) return fail(std::move(n.error()));
      count = *n;
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    return count > 0;
  });
}

Result<MigrationReport> SqlStore::migrate() const {
  std::vector<std::string> workflow_applied;
  auto applied = with_connection([this, &workflow_applied](SqlSession& c) -> Result<std::vector<std::string>> {
    auto jobs = [&]() -> Result<std::vector<std::string>> {
      if (auto ready = prepare_schema(c); !ready) return fail(std::move(ready.error()));
      const auto migrations = list_migrations();
      auto applied_jobs = run_migrations(c, kMigrationsTable, migrations);
      if (!applied_jobs) return applied_jobs;
      // The workflow tables keep their own list and bookkeeping, after the
      // job store's.
      const auto workflow = list_workflow_migrations();
      auto workflows = run_migrations(c, kWorkflowMigrationsTable, workflow);
      if (!workflows) return fail(std::move(workflows.error()));
      workflow_applied = std::move(*workflows);
      return applied_jobs;
    }();
    auto ended = end_schema(c);
    if (!jobs) return jobs;
    if (!ended) return fail(std::move(ended.error()));
    return jobs;
  });
  if (!applied) return fail(std::move(applied.error()));
  auto archived = archive_old_jobs(std::numeric_limits<int64_t>::max());
  if (!archived) return fail(std::move(archived.error()));
  MigrationReport report;
  report.applied = std::move(*applied);
  report.workflow_applied = std::move(workflow_applied);
  report.archived_jobs = *archived;
  return report;
}

// Immediate, not deferred: the copy reads before it writes, and under
// SQLite's write-ahead logging a deferred reader that another writer
// overtook cannot take the write lock at all.
Result<uint64_t> SqlStore::archive_old_jobs(int64_t cutoff) const {
  return with_immediate_transaction([cutoff](SqlSession& c) -> Result<uint64_t> {
    auto copied = sqlstore::exec(c, sql::archived_jobs_copy_ended_insert(cutoff));
    if (!copied) return fail(std::move(copied.error()));
    if (auto r = sqlstore::exec(c, sql::jobs_ended_before_delete(cutoff)); !r) return fail(std::move(r.error()));
    return static_cast<uint64_t>(*copied);
  });
}

}  // namespace tarvon
