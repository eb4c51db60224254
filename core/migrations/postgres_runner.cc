/*
 * Applies migrations over a PgConn. run_postgres_migrations takes the advisory lock, then
 * run_locked creates the bookkeeping table and gives the shared loop two callbacks: read_versions
 * for what is recorded and apply for one migration. apply opens a transaction or savepoint around
 * run_body and ends it by the outcome. The flag in ApplyFailure travels back to the loop, which
 * uses it to tell a bookkeeping collision from a real failure. The schema functions check a name
 * before they put it into SQL.
 */
#include "core/migrations/postgres_runner.h"

#include <utility>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/runner_common.h"
#include "core/migrations/statement.h"
#include "core/storage/postgres/pg_conn.h"

namespace tarvon {
namespace {

constexpr SqlDialect kDialect = SqlDialect::Postgres;

// Lock and unlock both build their call here, so they pass the same key.
std::string lock_call(std::string_view fn) {
  return "SELECT " + std::string(fn) + "(" + std::to_string(kMigrationLockKey) + ")";
}

Result<AppliedVersions> read_versions(PgConn& conn, std::string_view table) {
  auto result = conn.exec(select_applied_versions(table, kDialect));
  if (!result) return fail(result.error());
  AppliedVersions versions;
  for (int row = 0; row < result->rows(); ++row) versions.insert(result->text_at(row, 0));
  return versions;
}

std::expected<void, ApplyFailure> run_body(PgConn& conn, std::string_view table, const Migration& migration) {
  // The row goes in before the statements, so a collision shows before any schema change has run.
  auto insert = build_migration_record_insert(table, migration.name(), migration_clock_ms(), kDialect);
  if (auto r = conn.exec(insert); !r) {
    // The SQLSTATE is read now, before the rollback in apply runs another command on the
    // connection.
    return std::unexpected(ApplyFailure{r.error(), is_unique_violation_sqlstate(conn.last_sqlstate())});
  }
  for (const auto& statement : migration.up(kDialect)) {
    // The flag stays false even for a unique violation, such as CREATE UNIQUE INDEX over duplicate
    // rows: only the row's own collision may lead to a skip.
    if (auto r = conn.exec(statement.sql); !r) return std::unexpected(ApplyFailure{r.error(), false});
  }
  return {};
}

std::expected<void, ApplyFailure> apply(PgConn& conn, std::string_view table, const Migration& migration) {
  // Inside a caller's transaction a COMMIT or ROLLBACK would end the caller's work too, so a
  // savepoint bounds this migration.
  const bool nested = conn.in_transaction();
  const char* begin = nested ? "SAVEPOINT tarvon_migration" : "BEGIN";
  const char* commit = nested ? "RELEASE SAVEPOINT tarvon_migration" : "COMMIT";
  // ROLLBACK TO leaves the savepoint defined, hence the RELEASE after it.
  const char* rollback =
      nested ? "ROLLBACK TO SAVEPOINT tarvon_migration; RELEASE SAVEPOINT tarvon_migration" : "ROLLBACK";
  if (auto r = conn.exec(begin); !r) return std::unexpected(ApplyFailure{r.error(), false});
  auto body = run_body(conn, table, migration);
  if (body) {
    // A failed commit becomes the body's failure and goes on to the rollback below.
    if (auto r = conn.exec(commit); r) return {};
    else body = std::unexpected(ApplyFailure{r.error(), false});
  }
  if (auto r = conn.exec(rollback); !r) return std::unexpected(ApplyFailure{r.error(), false});
  return body;
}

Result<std::vector<std::string>> run_locked(PgConn& conn, std::string_view table,
                                            std::span<const Migration> migrations) {
  if (auto r = conn.exec(build_migrations_table(table, kDialect)); !r) return fail(r.error());
  return apply_pending_migrations(
      migrations, [&] { return read_versions(conn, table); },
      [&](const Migration& migration) { return apply(conn, table, migration); });
}

}  // namespace

Result<PgMigrationLock> PgMigrationLock::acquire(PgConn& conn) {
  if (auto r = conn.exec(lock_call("pg_advisory_lock")); !r) return fail(r.error());
  return PgMigrationLock(&conn);
}

// The source is left null, so one lock is released once; a second unlock would take away a level
// that an outer holder still counts on.
PgMigrationLock::PgMigrationLock(PgMigrationLock&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

PgMigrationLock::~PgMigrationLock() {
  // A failed unlock (a broken connection) releases the lock with the session.
  if (conn_ != nullptr) (void)conn_->exec(lock_call("pg_advisory_unlock"));
}

// Takes no lock and does not create the table; a row collision comes back as an ordinary error.
Result<void> run_postgres_migration_tx(PgConn& conn, std::string_view table, const Migration& migration) {
  auto r = apply(conn, table, migration);
  if (!r) return fail(std::move(r.error().error));
  return {};
}

Result<std::vector<std::string>> run_postgres_migrations(PgConn& conn, std::string_view table,
                                                         std::span<const Migration> migrations) {
  // The local outlives the run below, so the unlock follows the last migration.
  auto lock = PgMigrationLock::acquire(conn);
  if (!lock) return fail(lock.error());
  return run_locked(conn, table, migrations);
}

Result<void> validate_pg_schema_name(std::string_view schema) {
  // The loop below would accept an empty name.
  if (schema.empty()) return fail(CoreError::config("Schema name cannot be empty"));
  for (char c : schema) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return fail(CoreError::config("Invalid schema name '" + std::string(schema) +
                                    "': only alphanumeric characters and underscores are allowed"));
    }
  }
  return {};
}

Result<void> create_pg_schema(PgConn& conn, std::string_view schema) {
  if (auto v = validate_pg_schema_name(schema); !v) return v;
  auto lock = PgMigrationLock::acquire(conn);
  if (!lock) return fail(lock.error());
  if (auto r = conn.exec("CREATE SCHEMA IF NOT EXISTS " + quote_pg_identifier(schema)); !r) return fail(r.error());
  return {};
}

// SET without LOCAL lasts for the session, unless a surrounding transaction rolls back.
Result<void> set_pg_search_path(PgConn& conn, std::string_view schema) {
  if (auto v = validate_pg_schema_name(schema); !v) return v;
  if (auto r = conn.exec("SET search_path TO " + quote_pg_identifier(schema)); !r) return fail(r.error());
  return {};
}

}  // namespace tarvon
