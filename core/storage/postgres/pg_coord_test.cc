// Eight connections racing for one named lock on PostgreSQL, round after
// round: exactly one of them takes it, whether the name is new (the insert
// path) or its row has expired (the takeover path); and taking and
// releasing it over and over, no two of them hold it at once; a first pause
// that loses its insert to a concurrent one is retried. The shared lock and
// pause behaviours are asserted in the conformance suite. Needs TARVON_TEST_PG_URL;
// skips without it, except where servers are required.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_support.h"
#include "core/testing/store_fixture.h"
#include "core/storage/postgres/postgres_storage.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using testing::PgStoreFixture;

constexpr int kCoordRacers = 8;
constexpr int kCoordRounds = 60;

using PgCoordRaceTest = PgStoreFixture<::testing::Test, 1>;

TEST_F(PgCoordRaceTest, EightConnectionsRacingForOneLockLeaveExactlyOneHolderEachRound) {
  // Odd rounds start from an expired row left by an owner that is gone, so
  // the racers meet on the takeover rather than on the insert.
  auto setup = PgConn::connect(url());
  ASSERT_TRUE(setup) << setup.error().message();
  for (int round = 1; round < kCoordRounds; round += 2) {
    auto r = setup->exec("INSERT INTO " + table("distributed_locks") +
                         " (lock_name, owner_id, acquired_at, expires_at) VALUES ('lock-" + std::to_string(round) +
                         "', 'gone', 0, 1)");
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<PostgresStorage> stores;
  for (int i = 0; i < kCoordRacers; ++i) {
    auto s = PostgresStorage::open(url(), 1, schema_, false);
    ASSERT_TRUE(s) << s.error().message();
    stores.push_back(std::move(*s));
  }

  std::vector<std::atomic<int>> winners(kCoordRounds);
  std::vector<std::atomic<int>> errors(kCoordRounds);
  std::barrier start(kCoordRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kCoordRacers; ++i) {
    racers.emplace_back([&, i] {
      const std::string owner = "owner-" + std::to_string(i);
      for (int round = 0; round < kCoordRounds; ++round) {
        start.arrive_and_wait();
        auto got = stores[static_cast<size_t>(i)].acquire_lock("lock-" + std::to_string(round), owner, 600000);
        if (!got) {
          errors[static_cast<size_t>(round)].fetch_add(1);
        } else if (*got) {
          winners[static_cast<size_t>(round)].fetch_add(1);
        }
      }
    });
  }
  for (auto& t : racers) t.join();

  for (int round = 0; round < kCoordRounds; ++round) {
    EXPECT_EQ(errors[static_cast<size_t>(round)].load(), 0) << "round " << round;
    EXPECT_EQ(winners[static_cast<size_t>(round)].load(), 1) << "round " << round;
    // The row names the one racer that was told it won.
    auto owner = setup->exec("SELECT owner_id FROM " + table("distributed_locks") + " WHERE lock_name = 'lock-" +
                             std::to_string(round) + "'");
    ASSERT_TRUE(owner) << owner.error().message();
    ASSERT_EQ(owner->rows(), 1);
    EXPECT_NE(owner->text_at(0, 0), "gone") << "round " << round;
  }
}

TEST_F(PgCoordRaceTest, EightConnectionsTakingAndReleasingOneLockNeverHoldItTogether) {
  std::vector<PostgresStorage> stores;
  for (int i = 0; i < kCoordRacers; ++i) {
    auto s = PostgresStorage::open(url(), 1, schema_, false);
    ASSERT_TRUE(s) << s.error().message();
    stores.push_back(std::move(*s));
  }
  std::atomic<int> holders{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> taken{0};
  std::atomic<int> errors{0};
  std::barrier start(kCoordRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kCoordRacers; ++i) {
    racers.emplace_back([&, i] {
      const PostgresStorage& store = stores[static_cast<size_t>(i)];
      const std::string owner = "owner-" + std::to_string(i);
      start.arrive_and_wait();
      for (int attempt = 0; attempt < kCoordRounds; ++attempt) {
        auto got = store.acquire_lock("one", owner, 600000);
        if (!got) {
          errors.fetch_add(1);
          continue;
        }
        if (!*got) continue;
        const int now_holding = holders.fetch_add(1) + 1;
        int seen = most_at_once.load();
        while (now_holding > seen && !most_at_once.compare_exchange_weak(seen, now_holding)) {
        }
        taken.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
        auto released = store.release_lock("one", owner);
        if (!released || !*released) errors.fetch_add(1);
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(most_at_once.load(), 1);
}

// The first pause of a queue meets another first pause that inserted the
// same row and has not committed: its insert waits, then fails on the unique
// index once the other commits. The front tries once more, finds the row and
// refreshes it, so the caller sees a paused queue and no error.
TEST_F(PgCoordRaceTest, APauseThatLosesTheFirstInsertIsRetriedByTheFront) {
  auto holder = PgConn::connect(url());
  ASSERT_TRUE(holder) << holder.error().message();
  const std::string queue_state = table("queue_state");
  ASSERT_TRUE(holder->exec("BEGIN"));
  ASSERT_TRUE(holder->exec("INSERT INTO " + queue_state +
                           " (queue_name, paused, paused_at, namespace) VALUES ('emails', true, 1, 'acme')"));

  const Storage front = postgres_front(*store_);
  auto paused = std::async(std::launch::async, [&] { return front.pause_queue("emails", std::string("acme")); });
  // The pause's insert now waits for the holder's row.
  ASSERT_TRUE(another_session_waits_on(*holder));
  ASSERT_TRUE(holder->exec("COMMIT"));

  auto done = paused.get();
  EXPECT_TRUE(done) << done.error().message();
  auto listed = front.list_paused_queues(std::string("acme"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{"emails"});
  // One row, refreshed by the retry.
  auto rows = holder->exec("SELECT paused_at FROM " + queue_state);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows(), 1);
  EXPECT_NE(rows->text_at(0, 0), "1");
}

}  // namespace
}  // namespace tarvon
