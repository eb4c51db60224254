// Test helper: an in-memory SQLite database on which catalogue statements
// run as the SQLite backend would send them (rendered for SQLite, binds
// bound by position). Tables are created from the catalogue's own select
// lists, untyped, so each statement meets the columns it names.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/render.h"
#include "core/sql/row_view.h"

namespace tarvon::sql::testing {

// A stepped statement seen as a RowView.
class SqliteStepRow final : public RowView {
 public:
  explicit SqliteStepRow(sqlite3_stmt* st) : st_(st) {}
  int column_count() const override { return sqlite3_column_count(st_); }
  std::string column_name(int i) const override { return sqlite3_column_name(st_, i); }
  bool is_null(int i) const override { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  Result<int64_t> int64_at(int i) const override {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return fail(CoreError::storage("not an integer"));
    return sqlite3_column_int64(st_, i);
  }
  Result<int32_t> int32_at(int i) const override {
    auto v = int64_at(i);
    if (!v) return fail(v.error());
    return static_cast<int32_t>(*v);
  }
  Result<bool> bool_at(int i) const override {
    auto v = int64_at(i);
    if (!v) return fail(v.error());
    return *v != 0;
  }
  Result<double> double_at(int i) const override { return sqlite3_column_double(st_, i); }
  Result<std::string> text_at(int i) const override {
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return fail(CoreError::storage("not a text"));
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st_, i)), sqlite3_column_bytes(st_, i));
  }
  Result<std::string> bytes_at(int i) const override {
    const void* p = sqlite3_column_blob(st_, i);
    return std::string(static_cast<const char*>(p), sqlite3_column_bytes(st_, i));
  }

 private:
  sqlite3_stmt* st_;
};

class TestDb {
 public:
  TestDb() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

  // CREATE TABLE named after the columns' table, one untyped column each.
  void create_table(const std::vector<Expr>& columns) {
    std::string sql = "CREATE TABLE ";
    sql += table_name(columns.front().node().column.table());
    sql += " (";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += columns[i].node().column.name();
    }
    exec(sql + ")");
  }

  // Runs `statement` and hands each row to `on_row`. Returns the number of
  // rows, or -1 when preparing or stepping failed.
  template <typename OnRow>
  int run(const Statement& statement, OnRow on_row) {
    const Rendered r = render(statement, Dialect::Sqlite);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, r.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << r.sql;
      return -1;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    EXPECT_EQ(sqlite3_bind_parameter_count(st), static_cast<int>(r.binds.size())) << r.sql;
    for (size_t i = 0; i < r.binds.size(); ++i) bind(st, static_cast<int>(i + 1), r.binds[i]);
    int rows = 0;
    for (int rc = sqlite3_step(st);; rc = sqlite3_step(st)) {
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) {
        ADD_FAILURE() << sqlite3_errmsg(db_) << ": " << r.sql;
        return -1;
      }
      ++rows;
      const SqliteStepRow row(st);
      on_row(row);
    }
  }

  int run(const Statement& statement) {
    return run(statement, [](const RowView&) {});
  }

  // The first column of every row as text (integers in decimal, NULL as "NULL").
  std::vector<std::string> column(const Statement& statement) {
    std::vector<std::string> out;
    run(statement, [&out](const RowView& row) {
      if (row.is_null(0)) {
        out.push_back("NULL");
      } else if (auto t = row.text_at(0)) {
        out.push_back(*t);
      } else {
        out.push_back(std::to_string(*row.int64_at(0)));
      }
    });
    return out;
  }

  int64_t count(const Statement& statement) {
    int64_t n = -1;
    run(statement, [&n](const RowView& row) { n = *row.int64_at(0); });
    return n;
  }

  int changes() const { return sqlite3_changes(db_); }

  // The first column of the first row of SQL text, as text ("NULL" for
  // NULL, "<no row>" when there is none).
  std::string query(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    if (sqlite3_step(st) != SQLITE_ROW) return "<no row>";
    if (sqlite3_column_type(st, 0) == SQLITE_NULL) return "NULL";
    return reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }

 private:
  static void bind(sqlite3_stmt* st, int i, const Bind& b) {
    if (b.is_null()) {
      sqlite3_bind_null(st, i);
      return;
    }
    switch (b.type()) {
      case BindType::Text:
        sqlite3_bind_text(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        return;
      case BindType::Bytes:
        sqlite3_bind_blob(st, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        return;
      case BindType::Int64:
        sqlite3_bind_int64(st, i, b.as_int64());
        return;
      case BindType::Int32:
        sqlite3_bind_int(st, i, b.as_int32());
        return;
      case BindType::Bool:
        sqlite3_bind_int(st, i, b.as_bool() ? 1 : 0);
        return;
      case BindType::Double:
        sqlite3_bind_double(st, i, b.as_double());
        return;
      case BindType::TextArray:
      case BindType::Int32Array:
        ADD_FAILURE() << "an array reached a SQLite bind";
        return;
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace tarvon::sql::testing
