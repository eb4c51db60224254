#include "core/storage/sqlite/sqlite_coord_run.h"

#include <algorithm>

#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/sql/render.h"

namespace tarvon {

namespace {

Result<SqliteStmt> prepare_rendered(SqliteConn& conn, const sql::Rendered& r) {
  auto stmt = r.cacheable ? conn.prepare_cached(r.sql) : conn.prepare(r.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = bind_sqlite(*stmt, r.binds); !b) return fail(std::move(b.error()));
  return std::move(*stmt);
}

}  // namespace

Result<SqliteStmt> prepare_statement(SqliteConn& conn, const sql::Statement& statement) {
  return prepare_rendered(conn, sql::render(statement, sql::Dialect::Sqlite));
}

Result<int64_t> execute_statement_with_bytes(SqliteConn& conn, const sql::Statement& statement,
                                             std::string_view bytes) {
  const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  auto stmt = prepare_rendered(conn, r);
  if (!stmt) return fail(std::move(stmt.error()));
  const auto at = std::find_if(r.binds.begin(), r.binds.end(),
                               [](const sql::Bind& b) { return b.type() == sql::BindType::Bytes; });
  if (at == r.binds.end()) return fail(CoreError::storage("the statement has no bytes placeholder"));
  if (auto b = stmt->bind_blob_in_place(static_cast<int>(at - r.binds.begin()) + 1, bytes); !b) {
    return fail(std::move(b.error()));
  }
  if (auto done = stmt->step(); !done) return fail(std::move(done.error()));
  return conn.changes();
}

}  // namespace tarvon
