// Running catalogue statements on a pooled SQLite connection: render for
// SQLite, prepare, bind, step. The job-road operations (claims, outcomes,
// dead letters, cancellation, execution claims) send every statement
// through these, inside or outside their transaction.
//
// Every failure is the connection's CoreError::Storage, which keeps the
// driver's code (a unique-key violation stays recognisable). Not
// thread-safe: one thread uses a connection at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/storage/sql/row_view.h"
#include "core/storage/sql/statement.h"
#include "core/db/sqlite/sqlite_session.h"

namespace tarvon::sqlite_road {

using OnRow = std::function<Result<void>(const sql::RowView&)>;

// Runs a statement that returns no rows; the number of rows it changed.
Result<int64_t> exec(PooledConn& c, const sql::Statement& statement);
// Runs a query and hands each row to `on_row`; the first failure stops it.
Result<void> query(PooledConn& c, const sql::Statement& statement, const OnRow& on_row);

// Whole-job rows (jobs_select_columns) as jobs, in the order read.
Result<std::vector<Job>> query_jobs(PooledConn& c, const sql::Statement& statement);
// Dispatch rows (jobs_dispatch_select_columns) as jobs, in the order read.
Result<std::vector<Job>> query_dispatch_jobs(PooledConn& c, const sql::Statement& statement);

// What a claim looks at in a due-job candidate before it claims it; the job
// it claims is read afresh by id.
struct DueCandidate {
  std::string id;
  std::optional<int64_t> expires_at;
  bool has_deps = false;
};
// The rows of a due-job select (jobs_dispatch_select_columns) cut down to
// their DueCandidate fields: a single claim looks at up to 100 candidates to
// take one, and decoding every column of each was most of its cost.
Result<std::vector<DueCandidate>> query_due_candidates(PooledConn& c, const sql::Statement& statement);
// The first whole-job row, if any.
Result<std::optional<Job>> query_job(PooledConn& c, const sql::Statement& statement);
// The first column of every row as text.
Result<std::vector<std::string>> query_texts(PooledConn& c, const sql::Statement& statement);
// The single integer of a COUNT(*) query.
Result<int64_t> query_count(PooledConn& c, const sql::Statement& statement);

}  // namespace tarvon::sqlite_road
