// The frame of the PostgreSQL store's own tests: a database of its own on the
// test server (TARVON_TEST_PG_URL), copied from the migrated template and
// dropped when the test ends, and the store opened on its schema. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/migrations/test_support.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/testing/pg_test_database.h"

namespace tarvon::testing_support {

template <typename Base = ::testing::Test>
class PgStoreFixture : public Base {
 protected:
  // Opens the store, migrated, with `pool_size` connections on a fresh copy
  // of the migrated database. Call from SetUp after TARVON_REQUIRE_PG_URL(),
  // inside ASSERT_NO_FATAL_FAILURE when SetUp goes on after it.
  void open_store(uint32_t pool_size) {
    auto db = PgTestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    schema_ = db_->schema();
    auto store = PostgresStorage::open(db_->url(), pool_size, schema_, false);
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
  }
  // The URL of the test's database, for more connections and stores on it.
  const std::string& url() const { return db_->url(); }
  // `name` qualified with the test's schema, for SQL written by hand.
  std::string table(const std::string& name) const { return quote_pg_identifier(schema_) + "." + name; }
  // The first cell of `sql` on `conn`, as text ("" for none).
  static std::string value(PgConn& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->rows() == 0 || r->is_null(0, 0)) return "";
    return r->text_at(0, 0);
  }

  std::optional<PgTestDatabase> db_;
  std::string schema_;
  std::optional<PostgresStorage> store_;
};

}  // namespace tarvon::testing_support
