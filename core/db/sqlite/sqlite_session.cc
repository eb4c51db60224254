/*
 * Runs SqlQuery values on one SQLite connection. prepare_bound prepares the statement, from the
 * cache when the query allows it, and binds its values; run_exec and run_query then step it, the
 * first returning the connection's change count and the second passing each row to a sink.
 * begin_sql picks the statement that opens a write transaction, and fault_error builds the errors
 * reported for injected faults.
 */
#include "core/db/sqlite/sqlite_session.h"

#include <sqlite3.h>

#include "core/db/fault_plan.h"

namespace tarvon {
namespace {

Result<void> bind_one(SqliteStmt& stmt, int index, const db::Bind& b) {
  using db::BindType;
  // Tested before the type, so a null of a list type binds as NULL instead of reaching the error
  // at the end.
  if (b.is_null()) return stmt.bind_null(index);
  switch (b.type()) {
    case BindType::Text:
      return stmt.bind_text(index, b.as_string());
    case BindType::Bytes:
      return stmt.bind_blob(index, b.as_string());
    case BindType::Int64:
      return stmt.bind_int64(index, b.as_int64());
    case BindType::Int32:
      return stmt.bind_int64(index, b.as_int32());
    case BindType::Bool:
      return stmt.bind_int64(index, b.as_bool() ? 1 : 0);
    case BindType::Double:
      return stmt.bind_double(index, b.as_double());
    case BindType::TextArray:
    case BindType::Int32Array:
      break;
  }
  return fail(CoreError::storage("a list value cannot be bound to one SQLite parameter"));
}

Result<SqliteStmt> prepare_bound(SqliteConn& conn, const SqlQuery& q) {
  auto stmt = q.cacheable ? conn.prepare_cached(q.sql) : conn.prepare(q.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = bind_sqlite(*stmt, q.binds); !b) return fail(std::move(b.error()));
  if (q.lent_bytes) {
    auto at = lent_bytes_index(q.binds);
    if (!at) return fail(std::move(at.error()));
    // This comes after the ordinary binds, so the lent bytes replace whatever was bound at that
    // parameter. The position found counts from 0 and parameters count from 1: position 2 is
    // parameter 3.
    if (auto b = stmt->bind_blob_in_place(static_cast<int>(*at) + 1, *q.lent_bytes); !b) {
      return fail(std::move(b.error()));
    }
  }
  return std::move(*stmt);
}

}  // namespace

Result<void> bind_sqlite(SqliteStmt& stmt, std::span<const db::Bind> binds) {
  for (size_t i = 0; i < binds.size(); ++i) {
    if (auto r = bind_one(stmt, static_cast<int>(i + 1), binds[i]); !r) return r;
  }
  return {};
}

Result<int32_t> SqliteRowView::int32_at(int i) const { return db::narrow_int32(stmt_.column_int64(i)); }

Result<void> PooledConn::run_script(std::string_view sql) {
  if (sql == "COMMIT" || sql == "ROLLBACK" || sql == "BEGIN IMMEDIATE" || sql == "BEGIN EXCLUSIVE") {
    return conn.exec_prepared(sql);
  }
  return conn.exec(sql);
}

Result<int64_t> PooledConn::run_exec(const SqlQuery& q) {
  auto stmt = prepare_bound(conn, q);
  if (!stmt) return fail(std::move(stmt.error()));
  // Steps to the end even if the statement yields rows, as one with RETURNING does; the rows are
  // dropped.
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
  }
  return conn.changes();
}

Result<void> PooledConn::run_query(const SqlQuery& q, const RowSink& on_row) {
  auto stmt = prepare_bound(conn, q);
  if (!stmt) return fail(std::move(stmt.error()));
  // The view refers to stmt and reads its current row, so what the sink sees through it holds only
  // until the next step.
  const SqliteRowView view(*stmt);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    // An error from the sink ends the query early and is returned unchanged; the remaining rows
    // are not stepped.
    if (auto r = on_row(view); !r) return r;
  }
}

std::string_view PooledConn::begin_sql(WriteLock lock) const {
  return lock == WriteLock::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE";
}

// The begin is where a busy database shows; nothing has run yet, so it is
// simply tried again, for up to kBusyWaitTotal in all.
Result<void> PooledConn::take_write_lock(WriteLock lock) {
  BusyWait busy;
  auto begun = exec_script(begin_sql(lock));
  while (!begun && busy.again(begun.error().driver_code())) begun = exec_script(begin_sql(lock));
  return begun;
}

CoreError PooledConn::fault_error(Fault fault) const {
  // Built with SQLITE_BUSY, so that code judging by the driver code takes an injected lock for a
  // real one.
  if (fault == Fault::Busy) return sqlite_error("database is locked", SQLITE_BUSY);
  // A lost connection and a failed write read alike on SQLite: the seam's
  // mark (connection_broke), not the text, tells them apart.
  return sqlite_error("disk I/O error", SQLITE_IOERR);
}

}  // namespace tarvon
