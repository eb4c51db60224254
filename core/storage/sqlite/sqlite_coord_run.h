// Running catalogue statements on a SQLite connection: render for the
// SQLite dialect, prepare, bind every value in placeholder order. Values
// are always bound, never written into the text. Used by one thread at a
// time, like the connection.
#pragma once

#include <cstdint>

#include "core/base/core_error.h"
#include "core/storage/sql/statement.h"
#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

// The statement rendered for SQLite, prepared and bound.
Result<SqliteStmt> prepare_statement(SqliteConn& conn, const sql::Statement& statement);

// Runs a statement that returns no rows; the number of rows it changed.
Result<int64_t> execute_statement(SqliteConn& conn, const sql::Statement& statement);

}  // namespace tarvon
