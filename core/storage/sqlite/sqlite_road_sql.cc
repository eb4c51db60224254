/*
 * Takes catalogue statements to rows or change counts on one connection. Each call first gets a
 * bound statement from prepare_bound and then steps it. query holds the row loop that the job,
 * text and count readers share, while exec and query_due_candidates step for themselves, the one
 * to return a change count and the other to find its columns before the first row. Nothing here
 * opens a transaction, so several calls are atomic only when the caller has begun one on the same
 * connection.
 */
#include "core/storage/sqlite/sqlite_road_sql.h"

#include <utility>

#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/sql/job_rows.h"
#include "core/storage/sql/render.h"

namespace tarvon::sqlite_road {
namespace {

// Rendering yields the SQL text and its binds together, and also decides whether the prepared
// statement may come from the connection's cache. The returned statement is bound but not yet
// stepped.
Result<SqliteStmt> prepare_bound(PooledConn& c, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  auto stmt = r.cacheable ? c.conn.prepare_cached(r.sql) : c.conn.prepare(r.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = bind_sqlite(*stmt, r.binds); !b) return fail(std::move(b.error()));
  return std::move(*stmt);
}

// Column positions for one result set, looked up once so that rows are read by index. -1 marks a
// column not found.
struct CandidateColumns {
  int id = -1;
  int expires_at = -1;
  int has_deps = -1;
};

// Found by name in the statement's own select list.
Result<CandidateColumns> candidate_columns(const SqliteStmt& stmt) {
  CandidateColumns cols;
  for (int i = 0; i < stmt.column_count(); ++i) {
    const std::string name = stmt.column_name(i);
    if (name == "id") cols.id = i;
    if (name == "expires_at") cols.expires_at = i;
    if (name == "has_deps") cols.has_deps = i;
  }
  // Checked before any row is read, so a select without one of these columns fails even when it
  // would return nothing.
  if (cols.id < 0 || cols.expires_at < 0 || cols.has_deps < 0) {
    return fail(CoreError::storage("due-job row lacks id, expires_at or has_deps"));
  }
  return cols;
}

Result<DueCandidate> read_candidate(const sql::RowView& row, const CandidateColumns& cols) {
  DueCandidate cand;
  auto id = row.text_at(cols.id);
  if (!id) return fail(std::move(id.error()));
  cand.id = std::move(*id);
  // A NULL expiry leaves the field empty, which keeps a job without an expiry apart from one that
  // expires at 0.
  if (!row.is_null(cols.expires_at)) {
    auto expires = row.int64_at(cols.expires_at);
    if (!expires) return fail(std::move(expires.error()));
    cand.expires_at = *expires;
  }
  auto deps = row.bool_at(cols.has_deps);
  if (!deps) return fail(std::move(deps.error()));
  cand.has_deps = *deps;
  return cand;
}

}  // namespace

Result<std::vector<DueCandidate>> query_due_candidates(PooledConn& c, const sql::Statement& statement) {
  auto stmt = prepare_bound(c, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  auto cols = candidate_columns(*stmt);
  if (!cols) return fail(std::move(cols.error()));
  // One view serves the whole loop: it reads whichever row the statement currently stands on, so
  // values must be taken out before the next step.
  const SqliteRowView view(*stmt);
  std::vector<DueCandidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto cand = read_candidate(view, *cols);
    if (!cand) return fail(std::move(cand.error()));
    out.push_back(std::move(*cand));
  }
}

Result<int64_t> exec(PooledConn& c, const sql::Statement& statement) {
  auto stmt = prepare_bound(c, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  // Steps to the end, not just once, so a statement that does yield rows is still run to
  // completion.
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
  }
  // Must be read before anything else writes on this connection, because SQLite keeps only the
  // count of the latest completed write.
  return c.conn.changes();
}

// Rows already handed to on_row are not taken back when a later step fails, so a caller that
// collects them has to drop them itself, as the readers below do.
Result<void> query(PooledConn& c, const sql::Statement& statement, const OnRow& on_row) {
  auto stmt = prepare_bound(c, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  const SqliteRowView view(*stmt);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto r = on_row(view); !r) return r;
  }
}

namespace {

// The reader has to match the statement's select list: whole-job rows and dispatch rows have
// different columns. One row that fails to decode fails the whole read.
Result<std::vector<Job>> read_jobs(PooledConn& c, const sql::Statement& statement,
                                   Result<Job> (*reader)(const sql::RowView&)) {
  std::vector<Job> out;
  auto r = query(c, statement, [&out, reader](const sql::RowView& row) -> Result<void> {
    auto job = reader(row);
    if (!job) return fail(std::move(job.error()));
    out.push_back(std::move(*job));
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

Result<std::vector<Job>> query_jobs(PooledConn& c, const sql::Statement& statement) {
  return read_jobs(c, statement, sql::job_from_select_row);
}

Result<std::vector<Job>> query_dispatch_jobs(PooledConn& c, const sql::Statement& statement) {
  return read_jobs(c, statement, sql::job_from_dispatch_row);
}

// Reads and decodes every row before keeping the first, so the statement should select at most
// one. A bad later row would fail the call too.
Result<std::optional<Job>> query_job(PooledConn& c, const sql::Statement& statement) {
  auto jobs = query_jobs(c, statement);
  if (!jobs) return fail(std::move(jobs.error()));
  if (jobs->empty()) return std::optional<Job>();
  return std::optional<Job>(std::move(jobs->front()));
}

Result<std::vector<std::string>> query_texts(PooledConn& c, const sql::Statement& statement) {
  std::vector<std::string> out;
  auto r = query(c, statement, [&out](const sql::RowView& row) -> Result<void> {
    auto t = row.text_at(0);
    if (!t) return fail(std::move(t.error()));
    out.push_back(std::move(*t));
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Stays 0 when the query returns no row. With several rows the last one would win.
Result<int64_t> query_count(PooledConn& c, const sql::Statement& statement) {
  int64_t count = 0;
  auto r = query(c, statement, [&count](const sql::RowView& row) -> Result<void> {
    auto n = row.int64_at(0);
    if (!n) return fail(std::move(n.error()));
    count = *n;
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return count;
}

}  // namespace tarvon::sqlite_road
