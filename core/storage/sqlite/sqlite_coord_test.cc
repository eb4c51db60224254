// What the coordination operations leave in SQLite's rows (bucket columns,
// pause instants, setting stamps), what only raw rows can set up, and the
// pool running dry. Their behaviour is asserted on every store by the
// conformance suite.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

// ---------------------------------------------------------------------------
// Token buckets.

class TokenBucketTest : public CoordStoreTest {
 protected:
  bool take_at(int64_t now, double max_tokens, double rate, uint32_t cost, const std::string& key = "k") {
    auto r = store().with_immediate_transaction(
        [&](PooledConn& c) { return SqliteStorage::take_tokens_tx(c, key, max_tokens, rate, now, cost); });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  std::optional<double> column(const std::string& col, const std::string& key = "k") {
    return number("SELECT " + col + " FROM rate_limits WHERE key = ?", {key});
  }
};

TEST_F(TokenBucketTest, NewBucketStartsFullAndTakesTheCost) {
  EXPECT_TRUE(take_at(1000, 10, 1, 1));
  EXPECT_EQ(column("tokens"), 9);
  EXPECT_EQ(column("max_tokens"), 10);
  EXPECT_EQ(column("refill_rate"), 1);
  EXPECT_EQ(column("last_refill"), 1000);
}

TEST_F(TokenBucketTest, NotANumberLevelNeverGrants) {
  // SQLite stores a NaN as NULL, which the tokens column refuses: the call
  // fails and the transaction leaves no row behind.
  auto r = store().with_immediate_transaction([&](PooledConn& c) {
    return SqliteStorage::take_tokens_tx(c, "nan", std::nan(""), 0, 0, 0);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(count("rate_limits"), 0);
  // A NaN rate on a stored bucket: the capacity wins over the NaN level.
  ASSERT_TRUE(take_at(0, 2, 0, 2));
  EXPECT_TRUE(take_at(10, 2, std::nan(""), 1));
  EXPECT_EQ(column("tokens"), 1);
}

TEST_F(TokenBucketTest, LaterCallsKeepTheStoredCapacityAndRate) {
  ASSERT_TRUE(take_at(0, 10, 3, 0));
  EXPECT_TRUE(take_at(5, 2, 7, 1));
  EXPECT_EQ(column("tokens"), 1);
  EXPECT_EQ(column("max_tokens"), 10);
  EXPECT_EQ(column("refill_rate"), 3);
  EXPECT_EQ(column("last_refill"), 5);
}

TEST_F(TokenBucketTest, PublicOperationUsesTheWallClock) {
  const int64_t before = now_unix_ms();
  EXPECT_EQ(store().take_tokens("wall", 10, 1, 1), true);
  EXPECT_GE(column("last_refill", "wall").value_or(0), static_cast<double>(before));
  EXPECT_LE(column("tokens", "wall").value_or(99), 10);
}

// ---------------------------------------------------------------------------
// Queue pause.

class QueuePauseTest : public CoordStoreTest {};

TEST_F(QueuePauseTest, PausingAgainRefreshesPausedAtInOneRow) {
  auto pause_at = [&](int64_t now) {
    return store().with_immediate_transaction(
        [&](PooledConn& c) { return SqliteStorage::pause_queue_tx(c, "q", std::string("ns"), now); });
  };
  ASSERT_TRUE(pause_at(100));
  ASSERT_TRUE(pause_at(200));
  EXPECT_EQ(count("queue_state"), 1);
  EXPECT_EQ(number("SELECT paused_at FROM queue_state"), 200);
  EXPECT_EQ(number("SELECT paused FROM queue_state"), 1);
}

TEST_F(QueuePauseTest, UnpausedRowIsNotListed) {
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', 0, 1)");
  EXPECT_EQ(store().list_paused_queues(std::nullopt), std::vector<std::string>{});
  ASSERT_TRUE(store().pause_queue("idle", std::nullopt));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(count("queue_state"), 1);
}

// ---------------------------------------------------------------------------
// Settings.

class SettingsTest : public CoordStoreTest {};

TEST_F(SettingsTest, WritesStampUpdatedAt) {
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(store().set_setting_if("k", std::nullopt, "v"));
  EXPECT_GE(number("SELECT updated_at FROM dashboard_settings WHERE key = 'k'").value_or(0),
            static_cast<double>(before));
}

// ---------------------------------------------------------------------------
// The worker registry.

class WorkerRegistryTest : public CoordStoreTest {};

TEST_F(WorkerRegistryTest, OnlyExactDrainingStatusCountsAsDrain) {
  WorkerRegistration w;
  w.worker_id = "w";
  w.queues = "default";
  w.threads = 1;
  ASSERT_TRUE(store().register_worker(w));
  exec("UPDATE workers SET status = 'Draining' WHERE worker_id = 'w'");
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt).value(), std::optional<bool>(false));
  exec("UPDATE workers SET status = 'draining' WHERE worker_id = 'w'");
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt).value(), std::optional<bool>(true));
}

// ---------------------------------------------------------------------------
// No connection: nothing runs.

TEST(CoordPoolTest, ExhaustedPoolGivesPoolErrorAndWritesNothing) {
  testing_support::TempDir dir;
  SqlitePoolOptions options = SqliteStorage::pool_options(dir.file("one.db"), 1);
  options.connection_timeout = std::chrono::milliseconds(50);
  auto opened = SqliteStorage::open_with(options, true);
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
