// The migration runner: one loop over the session seam for every SQL store.
//
// run_migrations brings a database up to a migration list: it creates the
// bookkeeping table if missing, reads the recorded versions and applies every
// other migration in name order, each in one transaction together with its
// bookkeeping row (row first; a savepoint when the session is already inside
// a transaction). A failed migration leaves neither statements nor row
// behind; a failing rollback is returned instead of the migration's error.
//
// Two processes migrating at once:
//   SQLite      the transaction begins with "BEGIN IMMEDIATE", so the second
//               process waits for the write lock (within the busy timeout)
//               and then fails on the row's primary key;
//   PostgreSQL  the whole call holds a session advisory lock on a fixed key
//               (kMigrationLockKey): two CREATE TABLE IF NOT EXISTS or CREATE
//               SCHEMA IF NOT EXISTS running at once can otherwise fail on a
//               unique violation in the system catalogs.
// Should a bookkeeping row still collide, the runner re-reads the versions
// and skips what the other process recorded. The statements of a migration
// therefore run at most once per database.
//
// On SQLite a statement's expected failure is excused by its kind ("duplicate
// column" for AddColumn, "no such column" for DropColumn); PostgreSQL runs
// every statement as written.
//
// The session is used for the whole call, from one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/migrations/migration.h"

namespace tarvon {

class SqlSession;

// The advisory-lock key of PostgreSQL schema migrations (the bytes "tarvonmg").
inline constexpr int64_t kMigrationLockKey = 0x746172766f6e6d67;

// Holds the migration advisory lock on a PostgreSQL session while alive (on
// SQLite it holds nothing). Session locks nest, so a caller may hold it
// around its own schema creation and the runner.
class MigrationLock {
 public:
  static Result<MigrationLock> acquire(SqlSession& session);
  MigrationLock(MigrationLock&& other) noexcept;
  MigrationLock& operator=(MigrationLock&&) = delete;
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;
  ~MigrationLock();

 private:
  explicit MigrationLock(SqlSession* session) : session_(session) {}
  SqlSession* session_;
};

// Runs one migration statement, excusing the failure its kind allows (SQLite).
Result<void> execute_migration_statement(SqlSession& session, std::string_view sql, StatementKind kind);

// Applies one migration with its bookkeeping row in one transaction.
Result<void> run_migration_tx(SqlSession& session, std::string_view table, const Migration& migration);

// The names applied by this call, in the order applied.
Result<std::vector<std::string>> run_migrations(SqlSession& session, std::string_view table,
                                                std::span<const Migration> migrations);

// PostgreSQL schemas. Schema names are letters, digits and "_" only;
// CoreError::config otherwise.
Result<void> validate_pg_schema_name(std::string_view schema);
// Under the migration lock, "CREATE SCHEMA IF NOT EXISTS" for a valid name.
Result<void> create_pg_schema(SqlSession& session, std::string_view schema);
// "SET search_path TO" a valid schema name.
Result<void> set_pg_search_path(SqlSession& session, std::string_view schema);

}  // namespace tarvon
