/*
 * Runs built SQL statements on a SQLite connection. Each read helper prepares its select, steps it
 * and decodes what it needs, while the runner for writes keeps its last prepared statement for the
 * next call. The first error from preparing, binding, stepping or decoding is returned at once, so
 * a caller does not get a partial list.
 */
#include "core/storage/sqlite/sqlite_enqueue_sql.h"

#include <utility>

#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/sql/render.h"
#include "core/storage/sqlite/sqlite_coord_run.h"

namespace tarvon::enqueue_sql {

// Re-prepares only when the rendered SQL differs from the previous call, so a run of same-shaped
// inserts costs one prepare.
Result<int64_t> StatementRunner::execute(const sql::Statement& statement) {
  sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  if (!stmt_ || r.sql != sql_) {
    stmt_.reset();
    auto fresh = r.cacheable ? conn_.prepare_cached(r.sql) : conn_.prepare(r.sql);
    if (!fresh) return fail(std::move(fresh.error()));
    stmt_.emplace(std::move(*fresh));
    // sql_ is updated only after a successful prepare. After a failure stmt_ is empty, which
    // forces a fresh prepare whatever sql_ holds.
    sql_ = std::move(r.sql);
  } else if (auto reset = stmt_->reset(); !reset) {
    return fail(std::move(reset.error()));
  }
  // SQLite refuses new bindings on a stepped statement until it is reset, hence the reset on the
  // reuse path.
  if (auto bound = bind_sqlite(*stmt_, r.binds); !bound) return fail(std::move(bound.error()));
  if (auto done = stmt_->step(); !done) return fail(std::move(done.error()));
  return conn_.changes();
}

Result<int64_t> count(SqliteConn& conn, const sql::Select& select) {
  auto stmt = prepare_statement(conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // A null result, such as SUM over no rows, counts as 0.
  if (!*row || stmt->is_null(0)) return 0;
  return stmt->column_int64(0);
}

// Rows after the first are ignored, so the select's ordering decides which job is returned.
Result<std::optional<Job>> first_job(SqliteConn& conn, const sql::Select& select, JobReader reader) {
  auto stmt = prepare_statement(conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Job>();
  auto job = reader(SqliteRowView(*stmt));
  if (!job) return fail(std::move(job.error()));
  return std::optional<Job>(std::move(*job));
}

Result<std::vector<Job>> all_jobs(SqliteConn& conn, const sql::Select& select, JobReader reader) {
  auto stmt = prepare_statement(conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<Job> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    // The row view reads from the live statement, so the job is decoded before the next step.
    auto job = reader(SqliteRowView(*stmt));
    if (!job) return fail(std::move(job.error()));
    out.push_back(std::move(*job));
  }
}

Result<std::vector<std::string>> texts(SqliteConn& conn, const sql::Select& select) {
  auto stmt = prepare_statement(conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    out.push_back(stmt->column_text(0));
  }
}

Result<bool> any_row(SqliteConn& conn, const sql::Select& select) {
  auto stmt = prepare_statement(conn, select);
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->step();
}

}  // namespace tarvon::enqueue_sql
