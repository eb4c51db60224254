// Running catalogue statements on a session: render for the session's
// dialect, bind every value in placeholder order, run. The store operations
// SQLite and PostgreSQL share send every statement through these, inside or
// outside their transaction; none of them knows which database answers.
//
// Every failure is the session's CoreError::Storage, which keeps the
// driver's code (a unique-key violation stays recognisable). Not
// thread-safe: one thread uses a session at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"
#include "core/records/job.h"
#include "core/sql/catalog_kept.h"
#include "core/sql/row_view.h"
#include "core/sql/statement.h"

namespace tarvon::sqlstore {

using OnRow = RowSink;
using JobReader = Result<Job> (*)(const sql::RowView&);

// Runs a statement that returns no rows; the number of rows it changed.
Result<int64_t> exec(SqlSession& s, const sql::Statement& statement);
// exec for a write that must change the row of job `id` (its live row or
// its dead-letter entry): CoreError::JobNotFound naming it when none changed.
Result<void> exec_on_job(SqlSession& s, const sql::Statement& statement, const std::string& id);
// exec for a statement the caller knows to take one of a few texts only
// (a multi-row insert cut into chunks of a few fixed sizes): kept prepared
// like a fixed-shape statement although render() would not keep it.
Result<int64_t> exec_kept(SqlSession& s, const sql::Statement& statement);
// exec with `bytes` lent to the session (SqlQuery::lent_bytes): bound in
// place of the statement's first bytes value, which it carries empty.
Result<int64_t> exec_lending_bytes(SqlSession& s, const sql::Statement& statement, std::string_view bytes);
// exec and query_job for a statement rendered once (sql::KeptStatement).
Result<int64_t> exec(SqlSession& s, const sql::KeptStatement& statement);
Result<std::optional<Job>> query_job(SqlSession& s, const sql::KeptStatement& statement);
Result<void> query(SqlSession& s, const sql::KeptStatement& statement, const OnRow& on_row);
// Runs a query and hands each row to `on_row`; the first failure stops it.
Result<void> query(SqlSession& s, const sql::Statement& statement, const OnRow& on_row);

// Every row read by `read`, in the order the database gives them.
Result<std::vector<Job>> query_jobs(SqlSession& s, const sql::Statement& statement, JobReader read);
// Whole-job rows (jobs_select_columns) as jobs, in the order read.
Result<std::vector<Job>> query_jobs(SqlSession& s, const sql::Statement& statement);
// Dispatch rows (jobs_dispatch_select_columns) as jobs, in the order read.
Result<std::vector<Job>> query_dispatch_jobs(SqlSession& s, const sql::Statement& statement);

// What a claim looks at in a due-job candidate before it claims it; the job
// it claims is read afresh by id.
struct DueCandidate {
  std::string id;
  std::optional<int64_t> expires_at;
  bool has_deps = false;
};
// The rows of a due-job select (jobs_dispatch_select_columns) cut down to
// their DueCandidate fields, handed to `visit` one at a time while the
// select is still open, until `visit` answers false or fails: a single claim
// may look at up to 100 candidates but usually takes the first, and reading
// (and decoding) the rest was most of its cost. `visit` may run other
// statements on the same session, writes to the rows already visited
// included.
Result<void> for_each_due_candidate(SqlSession& s, const sql::KeptStatement& statement,
                                    const std::function<Result<bool>(const DueCandidate&)>& visit);
// The first row read by `read` (whole-job rows by default), if any.
Result<std::optional<Job>> query_job(SqlSession& s, const sql::Statement& statement,
                                     JobReader read = nullptr);
// The first column of every row as text.
Result<std::vector<std::string>> query_texts(SqlSession& s, const sql::Statement& statement);
// The first column of the first row as an integer (a COUNT(*)); 0 without a
// row or for NULL.
Result<int64_t> query_count(SqlSession& s, const sql::Statement& statement);
// Does the query find at least one row?
Result<bool> any_row(SqlSession& s, const sql::Statement& statement);
// The store's clock now, in ms since the epoch (sql::store_clock_select),
// read on `s`: a lock's times are stamped and judged with it, never with
// the caller's clock.
Result<int64_t> store_clock_ms(SqlSession& s);

// Every row read by `read` (RowView -> Result<T>).
template <typename T, typename Read>
Result<std::vector<T>> select_rows(SqlSession& s, const sql::Statement& statement, Read&& read) {
  std::vector<T> rows;
  auto done = query(s, statement, [&](const sql::RowView& row) -> Result<void> {
    auto value = read(row);
    if (!value) return fail(std::move(value.error()));
    rows.push_back(std::move(*value));
    return {};
  });
  if (!done) return fail(std::move(done.error()));
  return rows;
}

}  // namespace tarvon::sqlstore
