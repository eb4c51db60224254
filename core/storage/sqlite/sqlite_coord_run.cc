/*
 * Turns a catalogue statement into a SQLite statement ready to step, or returns the first prepare
 * or bind error.
 */
#include "core/storage/sqlite/sqlite_coord_run.h"

#include "core/db/sqlite/sqlite_session.h"
#include "core/storage/sql/render.h"

namespace tarvon {

Result<SqliteStmt> prepare_statement(SqliteConn& conn, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  // Only text the renderer marks cacheable goes through the connection's statement cache.
  auto stmt = r.cacheable ? conn.prepare_cached(r.sql) : conn.prepare(r.sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto b = bind_sqlite(*stmt, r.binds); !b) return fail(std::move(b.error()));
  return std::move(*stmt);
}

}  // namespace tarvon
