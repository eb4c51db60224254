/*
 * Brings a SQLite database up to a list of migrations, recording each one by name in a bookkeeping
 * table. The table is created first; apply_pending_migrations then works through two callbacks,
 * one reading the recorded versions and one applying a migration. Applying opens a transaction or
 * savepoint, inserts the record, runs the statements, and commits or rolls back. Failures travel
 * as ApplyFailure, whose flag separates a clash on the record's key from other errors.
 */
#include "core/migrations/sqlite_runner.h"

#include <string>

#include "core/migrations/bookkeeping.h"
#include "core/migrations/runner_common.h"
#include "core/storage/sqlite/sqlite_conn.h"

namespace tarvon {
namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;

Result<AppliedVersions> read_versions(SqliteConn& conn, std::string_view table) {
  auto stmt = conn.prepare(select_applied_versions(table, kDialect));
  if (!stmt) return fail(stmt.error());
  AppliedVersions versions;
  while (true) {
    // The outer check is for an error, the inner value is false once the rows are used up.
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    versions.insert(stmt->column_text(0));
  }
  return versions;
}

// Runs the row and the statements; on failure notes whether it was the row's
// key, before anything else touches the connection's error state.
std::expected<void, ApplyFailure> run_body(SqliteConn& conn, std::string_view table, const Migration& migration) {
  auto insert = build_migration_record_insert(table, migration.name(), migration_clock_ms(), kDialect);
  if (auto r = execute_migration_statement(conn, insert, StatementKind::Plain); !r) {
    return std::unexpected(ApplyFailure{r.error(), is_unique_violation(conn.last_extended_code())});
  }
  for (const auto& statement : migration.up(kDialect)) {
    if (auto r = execute_migration_statement(conn, statement.sql, statement.kind); !r) {
      // The flag stays false even for a unique violation, since a clash inside the migration's own
      // statements does not mean another process recorded it.
      return std::unexpected(ApplyFailure{r.error(), false});
    }
  }
  return {};
}

std::expected<void, ApplyFailure> apply(SqliteConn& conn, std::string_view table, const Migration& migration) {
  // Nested in a caller's transaction, a savepoint keeps the caller's work.
  const bool nested = conn.in_transaction();
  const char* begin = nested ? "SAVEPOINT tarvon_migration" : "BEGIN IMMEDIATE";
  const char* commit = nested ? "RELEASE tarvon_migration" : "COMMIT";
  // ROLLBACK TO undoes the work but leaves the savepoint open; the RELEASE removes it.
  const char* rollback = nested ? "ROLLBACK TO tarvon_migration; RELEASE tarvon_migration" : "ROLLBACK";
  if (auto r = conn.exec(begin); !r) return std::unexpected(ApplyFailure{r.error(), false});
  auto body = run_body(conn, table, migration);
  if (body) {
    // A failed commit can leave the transaction open, so it falls through to the rollback.
    if (auto r = conn.exec(commit); r) return {};
    else body = std::unexpected(ApplyFailure{r.error(), false});
  }
  if (auto r = conn.exec(rollback); !r) return std::unexpected(ApplyFailure{r.error(), false});
  return body;
}

}  // namespace

Result<void> execute_migration_statement(SqliteConn& conn, std::string_view sql, StatementKind kind) {
  auto r = conn.exec(sql);
  if (r) return r;
  const std::string& message = r.error().text();
  // Matches SQLite's message text, and only for the kind concerned: a Plain statement with the
  // same error still fails.
  if (kind == StatementKind::AddColumn && message.find("duplicate column") != std::string::npos) return {};
  if (kind == StatementKind::DropColumn && message.find("no such column") != std::string::npos) return {};
  return r;
}

Result<void> run_sqlite_migration_tx(SqliteConn& conn, std::string_view table, const Migration& migration) {
  auto r = apply(conn, table, migration);
  // The key-clash flag is dropped here, so the caller sees a clash as an ordinary error.
  if (!r) return fail(std::move(r.error().error));
  return {};
}

Result<std::vector<std::string>> run_sqlite_migrations(SqliteConn& conn, std::string_view table,
                                                       std::span<const Migration> migrations) {
  if (auto r = execute_migration_statement(conn, build_migrations_table(table, kDialect), StatementKind::Plain); !r) {
    return fail(r.error());
  }
  return apply_pending_migrations(
      migrations, [&] { return read_versions(conn, table); },
      [&](const Migration& migration) { return apply(conn, table, migration); });
}

}  // namespace tarvon
