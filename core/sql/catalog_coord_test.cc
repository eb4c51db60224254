/*
 * Checks the coordination statements from two sides. The reads run against a migrated SQLite
 * database holding a few sample rows, so what is tested is which rows and columns come back. The
 * fixed PostgreSQL texts cannot be run there, so their SQL and binds are compared literally
 * instead.
 */
#include "core/sql/catalog_coord.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/test_db.h"
#include "core/testing/test_support.h"

namespace tarvon::sql {
namespace {

using testing_support::sorted;
using testing_support::SqliteTestDb;
using Rows = testing_support::TextRows;
using Ids = std::vector<std::string>;

// GoogleTest constructs the fixture anew for each test, so every test opens its own db object and
// inserts the rows it needs.
class CatalogCoordTest : public ::testing::Test {
 protected:
  SqliteTestDb db{SqliteTestDb::Schema::Migrated};
};

TEST_F(CatalogCoordTest, LockRowIsReturnedWhetherOrNotItExpired) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES "
      "('tarvon:reaper', 'w1', 10, 20)"));
  // The statement takes no clock value, so a row that expired at 20 is still found; judging the
  // expiry is left to the caller.
  EXPECT_EQ(db.rows(distributed_locks_by_name_select("tarvon:reaper")), (Rows{{"tarvon:reaper", "w1", "10", "20"}}));
  EXPECT_TRUE(db.rows(distributed_locks_by_name_select("tarvon:retention")).empty());
}

TEST_F(CatalogCoordTest, SettingsByKeyAndAll) {
  // The second row has an empty value, which must come back as empty text and not as NULL.
  EXPECT_TRUE(db.exec("INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('theme', 'dark', 5), ('empty', '', 6)"));
  EXPECT_EQ(db.rows(dashboard_settings_by_key_select("theme")), (Rows{{"theme", "dark", "5"}}));
  EXPECT_TRUE(db.rows(dashboard_settings_by_key_select("missing")).empty());
  // The select has no ORDER BY, so the rows are sorted before they are compared.
  EXPECT_EQ(sorted(db.rows(dashboard_settings_all_select())), (Rows{{"empty", "", "6"}, {"theme", "dark", "5"}}));
}

TEST_F(CatalogCoordTest, BreakerOfOneTaskReadsFourteenColumns) {
  EXPECT_TRUE(db.exec(
      "INSERT INTO circuit_breakers (task_name, state, failure_count, last_failure_at, opened_at, half_open_at, "
      "threshold, window_ms, cooldown_ms, half_open_max_probes, half_open_success_rate, half_open_probe_count, "
      "half_open_success_count, half_open_failure_count) VALUES "
      "('send', 1, 3, 100, 110, NULL, 5, 60000, 30000, 2, 0.5, 0, 0, 0)"));
  const Rows rows = db.rows(circuit_breakers_by_task_select("send"));
  // These two are assertions because the lines below index into the row, which would be out of
  // bounds if it were missing or short.
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 14u);
  EXPECT_EQ(rows[0][7], "60000");  // window_ms before cooldown_ms
  EXPECT_EQ(rows[0][8], "30000");
  // half_open_at was inserted as NULL and must stay distinct from an instant of 0.
  EXPECT_EQ(rows[0][5], "NULL");
  EXPECT_TRUE(db.rows(circuit_breakers_by_task_select("fetch")).empty());
  EXPECT_EQ(db.rows(circuit_breakers_all_select()).size(), 1u);
}

// Needs no database, hence no fixture. The expected SQL is spelled out rather than taken from the
// header constants, so an edit to a constant fails here.
TEST(CatalogCoordTextTest, FixedPostgresTextsStandAsWrittenWithTheirValues) {
  const Rendered insert = pg_rate_limits_ensure_bucket("api", 10.0, 2.5, 1700000000000);
  EXPECT_EQ(insert.sql,
            "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, $2, $3, $4) "
            "ON CONFLICT (key) DO NOTHING");
  // The order is key, capacity, refill rate, instant, matching $1 to $4; capacity appears once
  // although it fills two columns.
  EXPECT_EQ(insert.binds, (std::vector<Bind>{Bind::text("api"), Bind::float64(10.0), Bind::float64(2.5),
                                             Bind::int64(1700000000000)}));
  const Rendered bucket = pg_rate_limits_lock_bucket("api");
  EXPECT_EQ(bucket.sql,
            "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR UPDATE");
  EXPECT_EQ(bucket.binds, (std::vector<Bind>{Bind::text("api")}));
  const Rendered lock = pg_distributed_locks_lock_row("tarvon:reaper");
  EXPECT_EQ(lock.sql,
            "SELECT lock_name, owner_id, acquired_at, expires_at FROM distributed_locks WHERE lock_name = $1 FOR "
            "UPDATE");
  EXPECT_EQ(lock.binds, (std::vector<Bind>{Bind::text("tarvon:reaper")}));
  const Rendered advisory = pg_advisory_xact_lock(-42);
  EXPECT_EQ(advisory.sql, "SELECT pg_advisory_xact_lock($1)");
  EXPECT_EQ(advisory.binds, (std::vector<Bind>{Bind::int64(-42)}));
}

}  // namespace
}  // namespace tarvon::sql
