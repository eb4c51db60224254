// The watch a run keeps on the registry entry of its own worker id before
// it registers, on a real SQLite store with the system clock and a short
// liveness window (heartbeats every 100 ms, a watch of 250 ms).
#include "core/scheduler/predecessor_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/testing/sample_records.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

constexpr int64_t kWatchWindow = 600;
constexpr const char* kWatchedId = "worker-1";

struct WatchResult {
  Predecessor found;
  int64_t took_ms;
};

WatchResult watch(const Storage& store, const std::function<bool()>& stopped = {}) {
  const int64_t start = monotonic_now_ms();
  const Predecessor found = watch_predecessor(store, kWatchedId, std::nullopt, system_clock(), kWatchWindow, stopped);
  return {found, monotonic_now_ms() - start};
}

TEST(PredecessorWatchTest, NoEntryOrAnOldOneIsGoneAtOnce) {
  testing::SqliteTestStore db;
  WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_LT(w.took_ms, 100);
  ASSERT_TRUE(db.store().backend().register_worker_at(testing::bare_worker_registration(kWatchedId), now_unix_ms() - kWatchWindow));
  w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_LT(w.took_ms, 100);
}

TEST(PredecessorWatchTest, AYoungEntryThatStandsStillIsGoneAfterTheWatch) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(testing::bare_worker_registration(kWatchedId)));
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_GE(w.took_ms, 250);
}

TEST(PredecessorWatchTest, AnEntryThatLeavesDuringTheWatchIsGone) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(testing::bare_worker_registration(kWatchedId)));
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(db.store().deregister_worker(kWatchedId, std::nullopt));
  });
  const WatchResult w = watch(db.store());
  leaver.join();
  EXPECT_EQ(w.found, Predecessor::Gone);
}

// A live twin beats on its period: the watch sees the value change.
TEST(PredecessorWatchTest, AnEntryThatBeatsIsALiveTwin) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(testing::bare_worker_registration(kWatchedId)));
  std::atomic<bool> done{false};
  std::thread twin([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(db.store().worker_heartbeat(kWatchedId, std::nullopt, std::nullopt));
    }
  });
  const WatchResult w = watch(db.store());
  done.store(true);
  twin.join();
  EXPECT_EQ(w.found, Predecessor::Live);
}

TEST(PredecessorWatchTest, AStopDuringTheWatchHandsNothingBack) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(testing::bare_worker_registration(kWatchedId)));
  const WatchResult w = watch(db.store(), [] { return true; });
  EXPECT_EQ(w.found, Predecessor::Live);
  EXPECT_LT(w.took_ms, 250);
}

}  // namespace
}  // namespace tarvon
