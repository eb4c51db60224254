// SQLite's own in the coordination operations: a NaN, which SQLite keeps as
// NULL, and the pool running dry. Their behaviour is asserted on every store
// by the conformance suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sqlite/sqlite_storage.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

// SQLite stores a NaN as NULL, which the tokens column refuses: the call
// fails and the transaction leaves no row behind.
TEST(SqliteTokenBucket, NotANumberLevelNeverGrants) {
  testing::SqliteTestStore s;
  auto take_at = [&](const std::string& key, int64_t now, double max_tokens, double rate, uint32_t cost) {
    return s.sqlite().with_immediate_transaction(
        [&](PooledConn& c) { return SqliteStorage::take_tokens_tx(c, key, max_tokens, rate, now, cost); });
  };
  auto r = take_at("nan", 0, std::nan(""), 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM rate_limits"), 0);
  // A NaN rate on a stored bucket: the capacity wins over the NaN level.
  ASSERT_TRUE(take_at("k", 0, 2, 0, 2).value_or(false));
  EXPECT_TRUE(take_at("k", 10, 2, std::nan(""), 1).value_or(false));
  EXPECT_EQ(s.count("SELECT tokens FROM rate_limits WHERE key = 'k'"), 1);
}

// ---------------------------------------------------------------------------
// No connection: nothing runs.

TEST(CoordPoolTest, ExhaustedPoolGivesPoolErrorAndWritesNothing) {
  testing_support::TempDir dir;
  auto opened = testing::open_single_connection_store(dir.file("one.db"), std::chrono::milliseconds(50));
  ASSERT_TRUE(opened) << opened.error().message();
  const SqliteStorage& store = *opened;
  auto held = store.with_connection([&](PooledConn& c) -> Result<int64_t> {
    std::vector<CoreError> errors;
    if (auto r = store.take_tokens("k", 1, 1, 1); !r) errors.push_back(r.error());
    if (auto r = store.pause_queue("q", std::nullopt); !r) errors.push_back(r.error());
    if (auto r = store.acquire_lock("L", "a", 1000); !r) errors.push_back(r.error());
    if (auto r = store.set_setting_if("s", std::nullopt, "v"); !r) errors.push_back(r.error());
    EXPECT_EQ(errors.size(), 4u);
    for (const CoreError& e : errors) EXPECT_EQ(e.kind(), CoreError::Kind::Pool) << e.message();
    auto stmt = c.conn.prepare(
        "SELECT (SELECT COUNT(*) FROM rate_limits) + (SELECT COUNT(*) FROM queue_state) + "
        "(SELECT COUNT(*) FROM distributed_locks) + (SELECT COUNT(*) FROM dashboard_settings)");
    if (!stmt) return fail(stmt.error());
    if (auto row = stmt->step(); !row) return fail(row.error());
    return stmt->column_int64(0);
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, 0);
}

}  // namespace
}  // namespace tarvon
