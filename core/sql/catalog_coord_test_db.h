// Test helper: a real SQLite database file in a fresh temporary directory,
// migrated to the job store's schema, on which the catalogue tests run the
// statements they render, so the tests check which rows a statement selects
// on the real tables, not only its text.
//
// rows() renders a statement for SQLite, binds its values in placeholder
// order and returns every row as texts (SQL NULL as "NULL"). A failure of
// SQLite fails the calling test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/migrations/job_migrations.h"
#include "core/migrations/runner.h"
#include "core/sql/render.h"
#include "core/db/sqlite/sqlite_session.h"

namespace tarvon::sql::testing {

using Rows = std::vector<std::vector<std::string>>;

class CatalogTestDb {
 public:
  CatalogTestDb() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvon-catalog-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    EXPECT_FALSE(dir_.empty());
    auto conn = SqliteConn::open(dir_ + "/store.db");
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return;
    conn_.emplace(std::move(*conn));
    const auto migrations = list_migrations();
    auto applied = run_migrations(*conn_, "schema_migrations", migrations);
    EXPECT_TRUE(applied) << applied.error().message();
    db_ = conn_->conn.raw();
  }
  ~CatalogTestDb() {
    conn_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  CatalogTestDb(const CatalogTestDb&) = delete;
  CatalogTestDb& operator=(const CatalogTestDb&) = delete;

  // Runs fixed SQL (table definitions, sample rows).
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << (err ? err : "sqlite3_exec failed") << "\n" << sql;
      sqlite3_free(err);
    }
  }

  Rows rows(const Statement& statement) { return run(render(statement, Dialect::Sqlite)); }

  // The migrated connection, for tests that read rows through the store's
  // own binding and row view.
  SqliteConn& conn() { return conn_->conn; }

  // The first column of every row.
  std::vector<std::string> column(const Statement& statement) {
    std::vector<std::string> out;
    for (auto& row : rows(statement)) out.push_back(row.empty() ? "" : row[0]);
    return out;
  }

  Rows run(const Rendered& r) {
    Rows out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, r.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << r.sql;
      return out;
    }
    for (size_t i = 0; i < r.binds.size(); ++i) bind(stmt, static_cast<int>(i + 1), r.binds[i]);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        row.push_back(sqlite3_column_type(stmt, c) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
      }
      out.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_) << "\n" << r.sql;
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  static void bind(sqlite3_stmt* stmt, int i, const Bind& b) {
    if (b.is_null()) {
      sqlite3_bind_null(stmt, i);
      return;
    }
    switch (b.type()) {
      case BindType::Text:
        sqlite3_bind_text(stmt, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        break;
      case BindType::Bytes:
        sqlite3_bind_blob(stmt, i, b.as_string().data(), static_cast<int>(b.as_string().size()), SQLITE_TRANSIENT);
        break;
      case BindType::Int64:
        sqlite3_bind_int64(stmt, i, b.as_int64());
        break;
      case BindType::Int32:
        sqlite3_bind_int(stmt, i, b.as_int32());
        break;
      case BindType::Bool:
        sqlite3_bind_int(stmt, i, b.as_bool() ? 1 : 0);
        break;
      case BindType::Double:
        sqlite3_bind_double(stmt, i, b.as_double());
        break;
      default:
        ADD_FAILURE() << "an array bind reached SQLite";
    }
  }

  std::string dir_;
  std::optional<PooledConn> conn_;
  sqlite3* db_ = nullptr;
};

}  // namespace tarvon::sql::testing
