// The frame of the PostgreSQL store's own tests: a schema of the test
// server (TARVON_TEST_PG_URL) named for the test, dropped when it ends, and
// the store opened on it. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/migrations/test_support.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon::testing_support {

template <typename Base = ::testing::Test>
class PgStoreFixture : public Base {
 protected:
  // Names a fresh schema after `prefix` and opens the store on it,
  // migrated, with `pool_size` connections. Call from SetUp after
  // TARVON_REQUIRE_PG_URL(), inside ASSERT_NO_FATAL_FAILURE when SetUp goes
  // on after it.
  void open_store(const std::string& prefix, uint32_t pool_size) {
    schema_ = unique_schema_name(prefix);
    auto store = PostgresStorage::open(pg_test_url(), pool_size, schema_, true);
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    store_.reset();
    if (schema_.empty() || pg_test_url().empty()) return;
    auto conn = PgConn::connect(pg_test_url());
    if (conn) (void)conn->exec("DROP SCHEMA IF EXISTS " + quote_pg_identifier(schema_) + " CASCADE");
  }
  // `name` qualified with the test's schema, for SQL written by hand.
  std::string table(const std::string& name) const { return quote_pg_identifier(schema_) + "." + name; }
  // The first cell of `sql` on `conn`, as text ("" for none).
  static std::string value(PgConn& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->rows() == 0 || r->is_null(0, 0)) return "";
    return r->text_at(0, 0);
  }

  std::string schema_;
  std::optional<PostgresStorage> store_;
};

}  // namespace tarvon::testing_support
