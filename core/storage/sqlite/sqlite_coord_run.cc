#include "core/storage/sqlite/sqlite_coord_run.h"

#include <string>

#include "core/storage/sql/render.h"

namespace tarvon {
namespace {

Result<void> bind_one(SqliteStmt& stmt, int index, const sql::Bind& b) {
  using sql::BindType;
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
  return fail(CoreError::storage("an array value cannot be bound on SQLite: " + sql::describe_bind(b)));
}

}  // namespace

Result<SqliteStmt> prepare_bound(SqliteConn& conn, std::string_view sql, const std::vector<sql::Bind>& binds) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  for (size_t i = 0; i < binds.size(); ++i) {
    if (auto r = bind_one(*stmt, static_cast<int>(i + 1), binds[i]); !r) return fail(std::move(r.error()));
  }
  return std::move(*stmt);
}

Result<SqliteStmt> prepare_statement(SqliteConn& conn, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, sql::Dialect::Sqlite);
  return prepare_bound(conn, r.sql, r.binds);
}

Result<int64_t> execute_statement(SqliteConn& conn, const sql::Statement& statement) {
  auto stmt = prepare_statement(conn, statement);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->step(); !r) return fail(std::move(r.error()));
  return conn.changes();
}

}  // namespace tarvon
