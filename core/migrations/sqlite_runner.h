// The SQLite migration runner.
//
// run_sqlite_migrations brings a database up to a migration list: it creates
// the bookkeeping table if missing, reads the recorded versions and applies
// every other migration in name order, each in one transaction together with
// its bookkeeping row. The row is inserted first, under "BEGIN IMMEDIATE", so
// a second process applying the same migration waits for the write lock
// (within the connection's busy timeout) and then fails on the row's primary
// key; the runner re-reads the versions and skips what the other process
// recorded. The statements of a migration therefore run at most once per
// database, and a failed migration leaves neither statements nor row behind.
//
// The connection is used for the whole call, from one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/migrations/migration.h"
#include "core/base/core_error.h"

namespace tarvon {

class SqliteConn;

// Runs one statement, excusing the failure its kind allows: "duplicate
// column" for AddColumn, "no such column" for DropColumn.
Result<void> execute_migration_statement(SqliteConn& conn, std::string_view sql, StatementKind kind);

// Applies one migration with its bookkeeping row in one transaction (a
// savepoint when the connection is already inside one). On failure the
// transaction is rolled back; a failing rollback is returned instead.
Result<void> run_sqlite_migration_tx(SqliteConn& conn, std::string_view table, const Migration& migration);

// The names applied by this call, in the order applied.
Result<std::vector<std::string>> run_sqlite_migrations(SqliteConn& conn, std::string_view table,
                                                       std::span<const Migration> migrations);

}  // namespace tarvon
