// What the enqueue and shed transactions read and write beyond single
// statements (sqlite_coord_run.h): job rows, counts, id lists, and runs of
// same-shaped inserts on one prepared statement. Values are always bound,
// never written into the text.
//
// Used by one thread at a time, like the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/storage/sql/row_view.h"
#include "core/storage/sql/statement.h"
#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon::enqueue_sql {

// Runs statements of one shape in a row, preparing a text once and only
// rebinding while the next statement renders to the same text (the rows of
// a batch insert with the same optional columns present).
class StatementRunner {
 public:
  explicit StatementRunner(SqliteConn& conn) : conn_(conn) {}
  Result<int64_t> execute(const sql::Statement& statement);

 private:
  SqliteConn& conn_;
  std::string sql_;
  std::optional<SqliteStmt> stmt_;
};

// The first column of the first row as an integer (a COUNT(*)).
Result<int64_t> count(SqliteConn& conn, const sql::Select& select);

using JobReader = Result<Job> (*)(const sql::RowView&);

// The first row read by `reader`, or nullopt when the select finds none.
Result<std::optional<Job>> first_job(SqliteConn& conn, const sql::Select& select, JobReader reader);
// Every row read by `reader`, in the order the select gives them.
Result<std::vector<Job>> all_jobs(SqliteConn& conn, const sql::Select& select, JobReader reader);
// The first column of every row as text.
Result<std::vector<std::string>> texts(SqliteConn& conn, const sql::Select& select);
// Does the select find at least one row?
Result<bool> any_row(SqliteConn& conn, const sql::Select& select);

}  // namespace tarvon::enqueue_sql
