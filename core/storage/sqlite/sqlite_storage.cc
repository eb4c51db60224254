#include "core/storage/sqlite/sqlite_storage.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/migrations/job_migrations.h"
#include "core/migrations/workflow_migrations.h"
#include "core/migrations/runner.h"
#include "core/db/sqlite/sqlite_pragmas.h"
#include "core/storage/sqlite/sqlite_change_watch.h"

namespace tarvon {
namespace {

constexpr std::string_view kMigrationsTable = "schema_migrations";

constexpr std::string_view kIsMigratedSql =
    "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'";

// The statuses a job can end in for good (complete, dead, cancelled); a
// failed job may still be retried and stays live.
#define TARVON_TERMINAL_STATUS_LIST "2, 4, 5"

constexpr std::string_view kArchiveTerminalJobsInsert =
    "INSERT OR IGNORE INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
    "scheduled_at, started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, "
    "progress, metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace, enqueued_by) SELECT id, "
    "queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, retry_count, "
    "max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, expires_at, "
    "result_ttl_ms, namespace, enqueued_by FROM jobs WHERE status IN (" TARVON_TERMINAL_STATUS_LIST
    ") AND completed_at IS NOT NULL AND completed_at < ?1";

constexpr std::string_view kArchiveTerminalJobsDelete =
    "DELETE FROM jobs WHERE status IN (" TARVON_TERMINAL_STATUS_LIST
    ") AND completed_at IS NOT NULL AND completed_at < ?1";

#undef TARVON_TERMINAL_STATUS_LIST

// Runs one archive statement with the cutoff bound; the rows it changed.
Result<int64_t> run_with_cutoff(SqliteConn& conn, std::string_view sql, int64_t cutoff) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind_int64(1, cutoff); !r) return fail(std::move(r.error()));
  if (auto r = stmt->step(); !r) return fail(std::move(r.error()));
  return conn.changes();
}

// The default ".tarvon/tarvon.db" must open in a fresh directory.
Result<void> create_parent_directories(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(CoreError::storage("cannot create the directory " + parent.string() + ": " + ec.message()));
  return {};
}

// A store that failed to open, as the caller sees it: the file's absolute
// path (the text stands on its own in a log) and the reason (a storage
// error's own text, so that "storage error" is not said twice).
CoreError open_failure(const std::string& path, const CoreError& reason) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string why = reason.kind() == CoreError::Kind::Storage ? reason.text() : reason.message();
  return CoreError::storage("cannot open the SQLite store " + (ec ? path : absolute.string()) + ": " + why,
                            reason.driver_code(), false);
}

}  // namespace

SqliteStorage::SqliteStorage(std::shared_ptr<SqlitePool> pool)
    : pool_(std::move(pool)), write_gate_(std::make_shared<std::recursive_mutex>()) {}

Result<void> SqliteStorage::run_on_session(const SessionBody& body) const {
  return with_connection([&body](PooledConn& c) { return body(c); });
}

// Immediate writers take their turn at the write gate, as every immediate
// transaction of this store does; the exclusive lock acquisition meets the
// others at SQLite's own lock.
Result<void> SqliteStorage::run_in_transaction(WriteLock lock, const SessionBody& body) const {
  if (lock == WriteLock::Immediate) {
    return with_immediate_transaction([&body](PooledConn& c) { return body(c); });
  }
  return with_connection([&](PooledConn& c) {
    return with_transaction(c, lock, [&body](PooledConn& tx) { return body(tx); });
  });
}

StoreCapabilities SqliteStorage::capabilities() const {
  StoreCapabilities caps;
  caps.schema = true;
  return caps;
}

std::unique_ptr<ChangeWatch> SqliteStorage::watch_changes(std::function<void()> on_change) const {
  return SqliteChangeWatch::start(pool_->path(), std::move(on_change));
}

SqlitePoolOptions SqliteStorage::pool_options(std::string db_path, uint32_t max_size) {
  SqlitePoolOptions options;
  options.path = std::move(db_path);
  options.max_size = max_size;
  return options;
}

Result<SqliteStorage> SqliteStorage::open(std::string db_path, uint32_t max_size, bool auto_migrate) {
  return open_with(pool_options(std::move(db_path), max_size), auto_migrate);
}

Result<SqliteStorage> SqliteStorage::open_with(SqlitePoolOptions options, bool auto_migrate) {
  const std::string path = options.path;
  if (auto r = create_parent_directories(options.path); !r) return fail(open_failure(path, r.error()));
  auto pool = SqlitePool::open(std::move(options),
                               [](SqliteConn& conn) { return SqlitePragmaCustomizer{}.on_acquire(conn); });
  if (!pool) return fail(open_failure(path, pool.error()));
  SqliteStorage store(std::move(*pool));
  if (auto_migrate) {
    if (auto report = store.migrate(); !report) return fail(open_failure(path, report.error()));
  }
  return store;
}

Result<bool> SqliteStorage::is_migrated() const {
  return with_connection([](PooledConn& c) -> Result<bool> {
    auto stmt = c.conn.prepare(kIsMigratedSql);
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    return *row && stmt->column_int64(0) > 0;
  });
}

Result<MigrationReport> SqliteStorage::migrate() const {
  auto applied = with_connection([](PooledConn& c) {
    const auto migrations = list_migrations();
    return run_migrations(c, kMigrationsTable, migrations);
  });
  if (!applied) return fail(std::move(applied.error()));
  // The workflow tables keep their own list and bookkeeping, after the job store's.
  auto workflow_applied = with_connection([](PooledConn& c) {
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

Result<uint64_t> SqliteStorage::archive_old_jobs(int64_t cutoff) const {
  // Immediate, not deferred: the copy reads before it writes, and under
  // write-ahead logging a deferred reader that another writer overtook
  // cannot take the write lock at all.
  return with_immediate_transaction([cutoff](PooledConn& c) -> Result<uint64_t> {
    auto copied = run_with_cutoff(c.conn, kArchiveTerminalJobsInsert, cutoff);
    if (!copied) return fail(std::move(copied.error()));
    if (auto r = run_with_cutoff(c.conn, kArchiveTerminalJobsDelete, cutoff); !r) return fail(std::move(r.error()));
    return static_cast<uint64_t>(*copied);
  });
}

}  // namespace tarvon
