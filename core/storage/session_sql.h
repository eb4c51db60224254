// Catalogue statements on any SQL session: rendered in the session's
// dialect, then run through the seam. What the store operations written once
// for every SQL store send their statements through.
//
// Not thread-safe: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/storage/sql/statement.h"

namespace tarvon::session_sql {

// A statement that returns no rows; the number of rows it changed.
Result<int64_t> exec(SqlSession& s, const sql::Statement& statement);
// Every row to `on_row`, in the order the database returns them.
Result<void> query(SqlSession& s, const sql::Statement& statement, const RowSink& on_row);
// The first column of every row as text.
Result<std::vector<std::string>> texts(SqlSession& s, const sql::Statement& statement);
// The single integer of a COUNT(*).
Result<int64_t> count(SqlSession& s, const sql::Statement& statement);

}  // namespace tarvon::session_sql
