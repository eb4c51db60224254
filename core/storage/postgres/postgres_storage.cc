#include "core/storage/postgres/postgres_storage.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/workflow_migrations.h"
#include "core/migrations/runner.h"
#include "core/storage/postgres/pg_wake_ticker.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

constexpr std::string_view kMigrationsTable = "schema_migrations";

constexpr std::string_view kIsMigratedSql =
    "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = current_schema() AND table_name "
    "= 'schema_migrations'";

// The statuses a job can end in for good (complete, dead, cancelled); a
// failed job may still be retried and stays live.
#define TARVON_TERMINAL_STATUS_LIST "2, 4, 5"

constexpr std::string_view kArchiveTerminalJobsInsert =
    "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
    "started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, "
    "notes, cancel_requested, expires_at, result_ttl_ms, namespace, enqueued_by) SELECT id, queue, task_name, "
    "payload, status, priority, created_at, scheduled_at, started_at, completed_at, retry_count, max_retries, "
    "result, error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, expires_at, "
    "result_ttl_ms, namespace, enqueued_by FROM jobs WHERE status IN (" TARVON_TERMINAL_STATUS_LIST
    ") AND completed_at IS NOT NULL AND completed_at < $1 ON CONFLICT (id) DO NOTHING";

constexpr std::string_view kArchiveTerminalJobsDelete =
    "DELETE FROM jobs WHERE status IN (" TARVON_TERMINAL_STATUS_LIST
    ") AND completed_at IS NOT NULL AND completed_at < $1";

#undef TARVON_TERMINAL_STATUS_LIST

}  // namespace

Result<PostgresStorage> PostgresStorage::open(std::string db_url, uint32_t pool_size, std::string schema,
                                              bool auto_migrate) {
  PgPoolOptions options;
  options.url = std::move(db_url);
  options.schema = std::move(schema);
  options.max_size = pool_size;
  return open_with(std::move(options), auto_migrate);
}

Result<PostgresStorage> PostgresStorage::open_with(PgPoolOptions options, bool auto_migrate) {
  if (auto valid = validate_pg_schema_name(options.schema); !valid) return fail(std::move(valid.error()));
  auto pool = PgPool::open(std::move(options));
  if (!pool) return fail(std::move(pool.error()));
  PostgresStorage store(std::move(*pool));
  if (auto_migrate) {
    if (auto report = store.migrate(); !report) return fail(std::move(report.error()));
  }
  return store;
}

Result<void> PostgresStorage::run_on_session(const SessionBody& body) const {
  auto lease = pool_->get();
  if (!lease) return fail(std::move(lease.error()));
  return body(**lease);
}

// PostgreSQL's writers take row locks statement by statement; the
// transactions SQLite runs under its exclusive lock (named locks, which read
// and then write a row that may not exist yet, so no row lock covers them)
// queue on one transaction advisory lock instead, released with the
// transaction.
Result<void> PostgresStorage::run_in_transaction(WriteLock lock, const SessionBody& body) const {
  return run_on_session([&](SqlSession& s) -> Result<void> {
    return with_transaction(s, lock, [&](SqlSession& tx) -> Result<void> {
      if (lock == WriteLock::Exclusive) {
        const std::vector<db::Bind> key{db::Bind::int64(kExclusiveLockKey)};
        auto taken = tx.query(SqlQuery{"SELECT pg_advisory_xact_lock($1)", key},
                              [](const db::RowView&) -> Result<void> { return {}; });
        if (!taken) return taken;
      }
      return body(tx);
    });
  });
}

StoreCapabilities PostgresStorage::capabilities() const {
  StoreCapabilities caps;
  caps.schema = true;
  caps.batch_claims = true;
  return caps;
}

std::unique_ptr<ChangeWatch> PostgresStorage::watch_changes(std::function<void()> on_change) const {
  return PgWakeTicker::start(std::move(on_change), kPgWakeTick,
                             PgWakeListen{pool_->options().url, pool_->options().schema});
}

Result<bool> PostgresStorage::is_migrated() const {
  return with_connection([](SqlSession& c) -> Result<bool> {
    int64_t count = 0;
    auto r = c.query(SqlQuery{kIsMigratedSql}, [&count](const db::RowView& row) -> Result<void> {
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

Result<MigrationReport> PostgresStorage::migrate() const {
  const std::string& name = schema();
  auto applied = with_connection([&name](SqlSession& c) -> Result<std::vector<std::string>> {
    if (auto created = create_pg_schema(c, name); !created) return fail(std::move(created.error()));
    const auto migrations = list_migrations();
    return run_migrations(c, kMigrationsTable, migrations);
  });
  if (!applied) return fail(std::move(applied.error()));
  // The workflow tables keep their own list and bookkeeping, after the job store's.
  auto workflow_applied = with_connection([](SqlSession& c) {
    const auto migrations = list_workflow_migrations();
    return run_migrations(c, kWorkflowMigrationsTable, migrations);
  });
  if (!workflow_applied) return fail(std::move(workflow_applied.error()));
  auto archived = archive_old_jobs(std::numeric_limits<int64_t>::max());
  if (!archived) return fail(std::move(archived.error()));
  MigrationReport report;
  report.applied = std::move(*applied);
  report.workflow_applied = std::move(*workflow_applied);
  report.archived_jobs = *archived;
  return report;
}

Result<uint64_t> PostgresStorage::archive_old_jobs(int64_t cutoff) const {
  return with_immediate_transaction([cutoff](SqlSession& c) -> Result<uint64_t> {
    const std::vector<db::Bind> binds{db::Bind::int64(cutoff)};
    auto copied = c.exec(SqlQuery{kArchiveTerminalJobsInsert, binds});
    if (!copied) return fail(std::move(copied.error()));
    if (auto r = c.exec(SqlQuery{kArchiveTerminalJobsDelete, binds}); !r) return fail(std::move(r.error()));
    return static_cast<uint64_t>(*copied);
  });
}

Storage postgres_front(const PostgresStorage& store) {
  return Storage(std::make_shared<const PostgresStorage>(store));
}

const PostgresStorage* postgres_backend(const Storage& storage) {
  return dynamic_cast<const PostgresStorage*>(&storage.backend());
}

}  // namespace tarvon
