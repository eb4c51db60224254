// The PostgreSQL migration runner.
//
// run_postgres_migrations brings the schema on the connection's search path
// up to a migration list: it creates the bookkeeping table if missing, reads
// the recorded versions and applies every other migration in name order,
// each in one transaction together with its bookkeeping row (row first).
//
// The whole call holds a session advisory lock on a fixed key
// (kMigrationLockKey) on its connection: two processes running CREATE TABLE
// IF NOT EXISTS or CREATE SCHEMA IF NOT EXISTS at once can otherwise fail on
// a unique violation in the system catalogs. Should a bookkeeping row still
// collide (a process that migrates without the lock), the runner re-reads the
// versions and skips what the other process recorded.
//
// The connection is used for the whole call, from one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.h"
#include "core/base/core_error.h"

namespace tarvon {

class PgConn;

// The advisory-lock key of schema migrations (the bytes "tarvonmg").
inline constexpr int64_t kMigrationLockKey = 0x746172766f6e6d67;

// Holds the migration advisory lock on `conn` while alive. Session locks
// nest, so a caller may hold it around its own schema creation and the runner.
class PgMigrationLock {
 public:
  static Result<PgMigrationLock> acquire(PgConn& conn);
  PgMigrationLock(PgMigrationLock&& other) noexcept;
  PgMigrationLock& operator=(PgMigrationLock&&) = delete;
  PgMigrationLock(const PgMigrationLock&) = delete;
  PgMigrationLock& operator=(const PgMigrationLock&) = delete;
  ~PgMigrationLock();

 private:
  explicit PgMigrationLock(PgConn* conn) : conn_(conn) {}
  PgConn* conn_;
};

// Applies one migration with its bookkeeping row in one transaction (a
// savepoint when the connection is already inside one); every statement runs
// as written, whatever its kind. On failure the transaction is rolled back; a
// failing rollback is returned instead.
Result<void> run_postgres_migration_tx(PgConn& conn, std::string_view table, const Migration& migration);

// The names applied by this call, in the order applied.
Result<std::vector<std::string>> run_postgres_migrations(PgConn& conn, std::string_view table,
                                                         std::span<const Migration> migrations);

// Schema names are letters, digits and "_" only; CoreError::config otherwise.
Result<void> validate_pg_schema_name(std::string_view schema);
// Under the migration lock, "CREATE SCHEMA IF NOT EXISTS" for a valid name.
Result<void> create_pg_schema(PgConn& conn, std::string_view schema);
// "SET search_path TO" a valid schema name.
Result<void> set_pg_search_path(PgConn& conn, std::string_view schema);

}  // namespace tarvon
