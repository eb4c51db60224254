#include "core/storage/sqlite/sqlite_road_sql.h"

#include <utility>

#include "core/storage/sql/backend_binds.h"
#include "core/storage/sql/job_rows.h"
#include "core/storage/sql/render.h"

namespace tarvon::sqlite_road {
namespace {

Result<SqliteStmt> prepare_bound(PooledConn& c, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  auto stmt = r.cacheable ? c.conn.prepare_cached(r.sql) : c.conn.prepare(r.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = sql::bind_sqlite(*stmt, r.binds); !b) return fail(std::move(b.error()));
  return std::move(*stmt);
}

}  // namespace

Result<int64_t> exec(PooledConn& c, const sql::Statement& statement) {
  auto stmt = prepare_bound(c, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
  }
  return c.conn.changes();
}

Result<void> query(PooledConn& c, const sql::Statement& statement, const OnRow& on_row) {
  auto stmt = prepare_bound(c, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  const sql::SqliteRowView view(*stmt);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto r = on_row(view); !r) return r;
  }
}

namespace {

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
