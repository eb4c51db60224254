// Test fixture of the coordination tests: a migrated store in a fresh
// SQLite file and a few direct reads of its tables. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/migrations/test_support.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon::testing_support {

class CoordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStorage::open(dir_.file("coord.db"), 8, true);
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  const SqliteStorage& store() const { return *store_; }

  // The single value of a one-row, one-column query with text binds;
  // nullopt for no row or NULL.
  std::optional<double> number(const std::string& sql, const std::vector<std::string>& binds = {}) const {
    auto r = store().with_connection([&](PooledConn& c) -> Result<std::optional<double>> {
      auto stmt = c.conn.prepare(sql);
      if (!stmt) return fail(stmt.error());
      for (size_t i = 0; i < binds.size(); ++i) {
        if (auto b = stmt->bind_text(static_cast<int>(i + 1), binds[i]); !b) return fail(b.error());
      }
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row || stmt->is_null(0)) return std::optional<double>();
      return std::optional<double>(stmt->column_double(0));
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r.value_or(std::nullopt);
  }

  int64_t count(const std::string& table) const {
    return static_cast<int64_t>(number("SELECT COUNT(*) FROM " + table).value_or(-1));
  }

  void exec(const std::string& sql) const {
    auto r = store().with_connection([&](PooledConn& c) { return c.conn.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

 private:
  TempDir dir_;
  std::optional<SqliteStorage> store_;
};

}  // namespace tarvon::testing_support
