// The glue between rendered statements and the two connection wrappers:
// binding a Rendered's values to a prepared SQLite statement, turning them
// into binary PostgreSQL parameters (arrays included), and reading a result
// row of either store through RowView.
//
// SQLite: int4 and bool bind as integers (bool as 0/1), bytea as a blob,
// float8 as a double; the renderer has already expanded id lists into one
// bind per element. PostgreSQL: every value travels in binary form with its
// type OID; text[] and int4[] become one-dimensional arrays (an empty list
// an empty array).
#pragma once

#include <vector>

#include "core/base/core_error.h"
#include "core/storage/postgres/pg_conn.h"
#include "core/storage/sql/bind.h"
#include "core/storage/sql/row_view.h"
#include "core/storage/sqlite/sqlite_conn.h"

namespace tarvon::sql {

// Binds `binds` to parameters 1..n of `stmt`.
Result<void> bind_sqlite(SqliteStmt& stmt, const std::vector<Bind>& binds);

std::vector<PgParam> pg_params(const std::vector<Bind>& binds);

// The current row of a stepped statement.
class SqliteRowView : public RowView {
 public:
  explicit SqliteRowView(const SqliteStmt& stmt) : stmt_(stmt) {}
  int column_count() const override { return stmt_.column_count(); }
  bool is_null(int i) const override { return stmt_.is_null(i); }
  Result<int64_t> int64_at(int i) const override { return stmt_.column_int64(i); }
  Result<int32_t> int32_at(int i) const override;
  Result<bool> bool_at(int i) const override { return stmt_.column_int64(i) != 0; }
  Result<double> double_at(int i) const override { return stmt_.column_double(i); }
  Result<std::string> text_at(int i) const override { return stmt_.column_text(i); }
  Result<std::string> bytes_at(int i) const override { return stmt_.column_blob(i); }

 private:
  const SqliteStmt& stmt_;
};

// One row of a PostgreSQL result (text or binary form).
class PgRowView : public RowView {
 public:
  PgRowView(const PgResult& result, int row) : result_(result), row_(row) {}
  int column_count() const override { return result_.columns(); }
  bool is_null(int i) const override { return result_.is_null(row_, i); }
  Result<int64_t> int64_at(int i) const override { return result_.int64_at(row_, i); }
  Result<int32_t> int32_at(int i) const override;
  // A boolean column, or an integer column holding 0/1 (jobs.cancel_requested).
  Result<bool> bool_at(int i) const override;
  Result<double> double_at(int i) const override;
  Result<std::string> text_at(int i) const override { return result_.text_at(row_, i); }
  Result<std::string> bytes_at(int i) const override { return result_.bytes_at(row_, i); }

 private:
  const PgResult& result_;
  int row_;
};

}  // namespace tarvon::sql
