#include "core/db/sqlite/sqlite_write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/joined_threads.h"

namespace tarvon {
namespace {

using testing_support::JoinedThreads;

template <typename Pred>
bool gate_wait_until(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The thread that holds the turn takes it again; nobody else does until it
// has let go as often.
TEST(SqliteWriteGateTest, TheHolderTakesItAgainAndOthersWaitUntilItLetsGoAsOften) {
  SqliteWriteGate gate;
  gate.lock();
  ASSERT_TRUE(gate.try_lock());
  auto other_takes = [&] {
    bool took = false;
    std::thread([&] {
      took = gate.try_lock();
      if (took) gate.unlock();
    }).join();
    return took;
  };
  EXPECT_FALSE(other_takes());
  gate.unlock();
  EXPECT_FALSE(other_takes());
  gate.unlock();
  EXPECT_TRUE(other_takes());
}

// Writers get the turn in the order they asked for it, and the one that
// has just let go queues behind those already waiting.
TEST(SqliteWriteGateTest, TheTurnGoesInTheOrderItWasAskedFor) {
  SqliteWriteGate gate;
  std::mutex order_mu;
  std::vector<int> order;
  auto note = [&](int who) {
    std::lock_guard<std::mutex> lock(order_mu);
    order.push_back(who);
  };
  JoinedThreads writers;
  std::unique_lock<SqliteWriteGate> holder(gate);
  for (int who = 1; who <= 3; ++who) {
    writers.start([&, who] {
      std::lock_guard<SqliteWriteGate> turn(gate);
      note(who);
    });
    ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == static_cast<size_t>(who); }));
  }
  holder.unlock();
  // At once again, as a writer writing back to back would.
  {
    std::lock_guard<SqliteWriteGate> turn(gate);
    note(0);
  }
  writers.join_all();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

// A writer whose wait ran out leaves the queue: the one behind it gets the
// turn once the holder lets go. The one that gives up must still be
// waiting when the one behind it queues; a machine too slow for its wait
// to see that (it gave up first) tries again with a wait twice as long.
TEST(SqliteWriteGateTest, AWriterWhoseWaitRanOutLeavesTheQueue) {
  bool queued_behind = false;
  for (auto wait = std::chrono::milliseconds(20); !queued_behind && wait <= std::chrono::seconds(40); wait *= 2) {
    SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " ms");
    SqliteWriteGate gate;
    JoinedThreads threads;
    std::unique_lock<SqliteWriteGate> holder(gate);
    std::atomic<bool> gave_up{false};
    bool late = true;
    std::thread& gives_up = threads.start([&] {
      late = gate.try_lock_until(std::chrono::steady_clock::now() + wait);
      gave_up = true;
    });
    ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == 1 || gave_up; }));
    bool took = false;
    std::thread& behind = threads.start([&] {
      std::lock_guard<SqliteWriteGate> turn(gate);
      took = true;
    });
    // Both queued at once: the holder keeps the turn, so nobody else waits.
    ASSERT_TRUE(gate_wait_until([&] {
      if (gate.waiting() == 2) queued_behind = true;
      return queued_behind || gave_up;
    }));
    gives_up.join();
    EXPECT_FALSE(late);
    ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == 1; })) << "the writer that gave up is still queued";
    holder.unlock();
    behind.join();
    EXPECT_TRUE(took);
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
  }
  EXPECT_TRUE(queued_behind) << "the writer behind never queued while the other still waited";
}

}  // namespace
}  // namespace tarvon
