// A catalogue statement prepared on a SQLite connection for the readers
// that step it themselves (coordination records): render for the SQLite
// dialect, prepare, bind every value in placeholder order. Values are
// always bound, never written into the text. Statements that write go
// through the session (core/storage/sqlstore/statements.h). Used by one
// thread at a time, like the connection.
#pragma once

#include <cstdint>

#include "core/base/core_error.h"
#include "core/storage/sql/statement.h"
#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

// The statement rendered for SQLite, prepared and bound.
Result<SqliteStmt> prepare_statement(SqliteConn& conn, const sql::Statement& statement);

}  // namespace tarvon
