// PooledConn: the SQLite session, one pooled connection of the SQLite store.
//
// It runs statements through the connection's statement cache (a cacheable
// text stays prepared for its next call), binds values by their SQL type
// (int4 and bool as integers, bytea as a blob) and hands each stepped row to
// the sink as a RowView. Writers begin with "BEGIN IMMEDIATE" (the lock
// acquisition of the coordination locks with "BEGIN EXCLUSIVE"). Every
// failure is CoreError::Storage with SQLite's message and extended code.
//
// Not thread-safe: one thread uses a PooledConn at a time.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/db/sql_session.h"
#include "core/db/sqlite/sqlite_conn.h"

namespace tarvon {

class PooledConn final : public SqlSession {
 public:
  explicit PooledConn(SqliteConn c) : conn(std::move(c)) {}

  db::Dialect dialect() const override { return db::Dialect::Sqlite; }
  bool in_transaction() const override { return conn.in_transaction(); }
  int last_driver_code() const override { return conn.last_extended_code(); }

  SqliteConn conn;

 private:
  Result<void> run_script(std::string_view sql) override { return conn.exec(sql); }
  Result<int64_t> run_exec(const SqlQuery& q) override;
  Result<void> run_query(const SqlQuery& q, const RowSink& on_row) override;
  std::string_view begin_sql(WriteLock lock) const override;
  CoreError fault_error(Fault fault) const override;
};

// Binds `binds` to parameters 1..n of `stmt`.
Result<void> bind_sqlite(SqliteStmt& stmt, std::span<const db::Bind> binds);

// The current row of a stepped statement.
class SqliteRowView final : public db::RowView {
 public:
  explicit SqliteRowView(const SqliteStmt& stmt) : stmt_(stmt) {}
  int column_count() const override { return stmt_.column_count(); }
  std::string column_name(int i) const override { return stmt_.column_name(i); }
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

}  // namespace tarvon
