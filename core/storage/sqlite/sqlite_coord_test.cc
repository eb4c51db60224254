#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/storage/circuit_breaker.h"
#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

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

TEST_F(TokenBucketTest, DrainsThenRefusesWithoutRefill) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take_at(5000, 3, 0, 1)) << i;
  EXPECT_FALSE(take_at(5000, 3, 0, 1));
  EXPECT_EQ(column("tokens"), 0);
  EXPECT_EQ(count("rate_limits"), 1);
}

TEST_F(TokenBucketTest, RefillsAtItsRateAndARefusalStillAdvances) {
  ASSERT_TRUE(take_at(1000, 1, 2, 1));  // empty now
  EXPECT_FALSE(take_at(1250, 1, 2, 1));  // 0.5 refilled
  EXPECT_EQ(column("tokens"), 0.5);
  EXPECT_EQ(column("last_refill"), 1250);
  EXPECT_TRUE(take_at(1500, 1, 2, 1));  // 0.5 more
  EXPECT_EQ(column("tokens"), 0);
}

TEST_F(TokenBucketTest, FifteenHundredMillisAtTwoPerSecondAddThree) {
  ASSERT_TRUE(take_at(0, 10, 2, 10));
  EXPECT_TRUE(take_at(1500, 10, 2, 0));
  EXPECT_EQ(column("tokens"), 3);
  // A long wait fills only up to the capacity.
  EXPECT_TRUE(take_at(1'000'000, 10, 2, 0));
  EXPECT_EQ(column("tokens"), 10);
}

TEST_F(TokenBucketTest, ClockSteppedBackRefillsNothing) {
  ASSERT_TRUE(take_at(10'000, 5, 100, 5));
  EXPECT_FALSE(take_at(9'000, 5, 100, 1));
  EXPECT_EQ(column("tokens"), 0);
  EXPECT_EQ(column("last_refill"), 9000);
  // Far apart instants do not overflow the elapsed time.
  EXPECT_TRUE(take_at(std::numeric_limits<int64_t>::max(), 5, 100, 5));
  EXPECT_FALSE(take_at(std::numeric_limits<int64_t>::min(), 5, 100, 1));
}

TEST_F(TokenBucketTest, CostAboveCapacityNeverGrantedButRowRewritten) {
  EXPECT_FALSE(take_at(100, 4, 1, 5));
  EXPECT_EQ(column("tokens"), 4);
  EXPECT_FALSE(take_at(100'000, 4, 1, 5));
  EXPECT_EQ(column("tokens"), 4);
  EXPECT_EQ(column("last_refill"), 100'000);
}

TEST_F(TokenBucketTest, CostZeroGrantsUnlessLevelNegativeOrNotANumber) {
  EXPECT_TRUE(take_at(0, 0, 0, 0, "zero"));
  EXPECT_FALSE(take_at(0, -1, 0, 0, "negative"));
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

TEST_F(TokenBucketTest, OtherCapacityCapsAtOnceButKeepsStoredOne) {
  ASSERT_TRUE(take_at(0, 10, 0, 0));
  EXPECT_TRUE(take_at(0, 2, 0, 1));
  EXPECT_EQ(column("tokens"), 1);
  EXPECT_EQ(column("max_tokens"), 10);
  // A larger capacity does not add tokens by itself.
  EXPECT_TRUE(take_at(0, 50, 0, 1));
  EXPECT_EQ(column("tokens"), 0);
}

TEST_F(TokenBucketTest, KeysAreSeparateBuckets) {
  EXPECT_TRUE(take_at(0, 1, 0, 1, "a"));
  EXPECT_FALSE(take_at(0, 1, 0, 1, "a"));
  EXPECT_TRUE(take_at(0, 1, 0, 1, "b"));
}

TEST_F(TokenBucketTest, ConcurrentTakersNeitherLoseNorDoubleAGrant) {
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = store().take_tokens("shared", 20, 0, 1);
        ASSERT_TRUE(r) << r.error().message();
        if (*r) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 20);
  EXPECT_EQ(column("tokens", "shared"), 0);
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

TEST_F(QueuePauseTest, PausedQueuesAreListedPerNamespace) {
  const std::optional<std::string> acme = "acme";
  ASSERT_TRUE(store().pause_queue("q", std::nullopt));
  ASSERT_TRUE(store().pause_queue("q", acme));
  ASSERT_TRUE(store().pause_queue("r", acme));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), (std::vector<std::string>{"q"}));
  EXPECT_EQ(sorted(store().list_paused_queues(acme).value()), (std::vector<std::string>{"q", "r"}));
  EXPECT_EQ(store().list_paused_queues(std::string()), std::vector<std::string>{});

  ASSERT_TRUE(store().resume_queue("q", acme));
  EXPECT_EQ(store().list_paused_queues(acme), (std::vector<std::string>{"r"}));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), (std::vector<std::string>{"q"}));
  ASSERT_TRUE(store().resume_queue("q", std::nullopt));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), std::vector<std::string>{});
}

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

TEST_F(QueuePauseTest, ResumingARunningQueueChangesNothing) {
  ASSERT_TRUE(store().pause_queue("other", std::nullopt));
  EXPECT_TRUE(store().resume_queue("q", std::nullopt));
  EXPECT_TRUE(store().resume_queue("other", std::string("acme")));
  EXPECT_EQ(count("queue_state"), 1);
}

TEST_F(QueuePauseTest, UnpausedRowIsNotListed) {
  exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', 0, 1)");
  EXPECT_EQ(store().list_paused_queues(std::nullopt), std::vector<std::string>{});
  ASSERT_TRUE(store().pause_queue("idle", std::nullopt));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(count("queue_state"), 1);
}

// ---------------------------------------------------------------------------
// Circuit breakers.

class BreakerStoreTest : public CoordStoreTest {};

CircuitBreakerState every_field() {
  CircuitBreakerState s;
  s.task_name = "mail.send";
  s.state = 2;
  s.failure_count = 7;
  s.last_failure_at = 1'700'000'000'001;
  s.opened_at = 1'700'000'000'002;
  s.half_open_at = std::numeric_limits<int64_t>::max();
  s.threshold = 4;
  s.window_ms = 61'000;
  s.cooldown_ms = 301'000;
  s.half_open_max_probes = 6;
  s.half_open_success_rate = 0.65;
  s.half_open_probe_count = 3;
  s.half_open_success_count = 2;
  s.half_open_failure_count = 1;
  return s;
}

TEST_F(BreakerStoreTest, FourteenColumnsRoundTrip) {
  ASSERT_TRUE(store().save_circuit_breaker(every_field()));
  EXPECT_EQ(store().get_circuit_breaker("mail.send").value(), std::optional<CircuitBreakerState>(every_field()));
  EXPECT_EQ(store().get_circuit_breaker("other").value(), std::optional<CircuitBreakerState>());
}

TEST_F(BreakerStoreTest, AbsentInstantsReplaceStoredOnesWithNull) {
  ASSERT_TRUE(store().save_circuit_breaker(every_field()));
  CircuitBreakerState closed = every_field();
  closed.state = 0;
  closed.last_failure_at.reset();
  closed.opened_at.reset();
  closed.half_open_at.reset();
  ASSERT_TRUE(store().save_circuit_breaker(closed));
  EXPECT_EQ(store().get_circuit_breaker("mail.send").value(), std::optional<CircuitBreakerState>(closed));
  EXPECT_EQ(number("SELECT COUNT(*) FROM circuit_breakers WHERE opened_at IS NULL AND half_open_at IS NULL"), 1);
  EXPECT_EQ(count("circuit_breakers"), 1);
}

TEST_F(BreakerStoreTest, ListsEveryBreaker) {
  CircuitBreakerState a = every_field();
  CircuitBreakerState b = every_field();
  b.task_name = "b";
  ASSERT_TRUE(store().save_circuit_breaker(a));
  ASSERT_TRUE(store().save_circuit_breaker(b));
  auto all = store().list_circuit_breakers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  std::sort(all->begin(), all->end(), [](auto& x, auto& y) { return x.task_name < y.task_name; });
  EXPECT_EQ((*all)[0], b);
  EXPECT_EQ((*all)[1], a);
}

TEST_F(BreakerStoreTest, BreakerTransitionsRunOnTheStore) {
  BreakerSettings settings;
  settings.threshold = 2;
  settings.cooldown_ms = 1000;
  ManualClock clock(10'000);
  ASSERT_TRUE(register_breaker(store(), "t", settings));
  EXPECT_EQ(allow_through_breaker(store(), "t", clock), true);
  ASSERT_TRUE(record_breaker_failure(store(), "t", clock));
  ASSERT_TRUE(record_breaker_failure(store(), "t", clock));
  EXPECT_EQ(store().get_circuit_breaker("t")->value().state, 1);
  EXPECT_EQ(allow_through_breaker(store(), "t", clock), false);
  clock.advance(1000);
  EXPECT_EQ(allow_through_breaker(store(), "t", clock), true);
  EXPECT_EQ(store().get_circuit_breaker("t")->value().half_open_at, 11'000);
  ASSERT_TRUE(record_breaker_success(store(), "t", clock));
  EXPECT_EQ(store().get_circuit_breaker("t")->value().half_open_success_count, 1);
  EXPECT_EQ(allow_through_breaker(store(), "absent", clock), true);
  EXPECT_EQ(count("circuit_breakers"), 1);
}

// ---------------------------------------------------------------------------
// Settings.

class SettingsTest : public CoordStoreTest {};

TEST_F(SettingsTest, GetSetListDelete) {
  EXPECT_EQ(store().get_setting("a").value(), std::optional<std::string>());
  ASSERT_TRUE(store().set_setting("a", "1"));
  ASSERT_TRUE(store().set_setting("b", "2"));
  ASSERT_TRUE(store().set_setting("a", "3"));
  EXPECT_EQ(store().get_setting("a").value(), std::optional<std::string>("3"));
  auto all = store().list_settings();
  ASSERT_TRUE(all);
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(store().delete_setting("a"), true);
  EXPECT_EQ(store().delete_setting("a"), false);
  EXPECT_EQ(store().get_setting("a").value(), std::optional<std::string>());
}

TEST_F(SettingsTest, CompareAndSetWithExpectedValue) {
  EXPECT_EQ(store().set_setting_if("k", std::string("x"), "y"), false);  // missing key
  EXPECT_EQ(count("dashboard_settings"), 0);
  ASSERT_TRUE(store().set_setting("k", "x"));
  EXPECT_EQ(store().set_setting_if("k", std::string("X"), "y"), false);
  EXPECT_EQ(store().set_setting_if("k", std::string("x "), "y"), false);
  EXPECT_EQ(store().get_setting("k").value(), std::optional<std::string>("x"));
  EXPECT_EQ(store().set_setting_if("k", std::string("x"), "y"), true);
  EXPECT_EQ(store().get_setting("k").value(), std::optional<std::string>("y"));
  EXPECT_EQ(store().set_setting_if("k", std::string("x"), "z"), false);
}

TEST_F(SettingsTest, CompareAndSetOnUnsetKey) {
  EXPECT_EQ(store().set_setting_if("k", std::nullopt, "v"), true);
  EXPECT_EQ(store().get_setting("k").value(), std::optional<std::string>("v"));
  // The key exists now: refused even with the very same value.
  EXPECT_EQ(store().set_setting_if("k", std::nullopt, "v"), false);
  EXPECT_EQ(store().set_setting_if("k", std::nullopt, "w"), false);
  EXPECT_EQ(store().get_setting("k").value(), std::optional<std::string>("v"));
}

TEST_F(SettingsTest, WritesStampUpdatedAt) {
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(store().set_setting_if("k", std::nullopt, "v"));
  EXPECT_GE(number("SELECT updated_at FROM dashboard_settings WHERE key = 'k'").value_or(0),
            static_cast<double>(before));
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
