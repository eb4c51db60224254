#include "core/db/sqlite/sqlite_write_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvon {
namespace {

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
  gate.lock();
  std::vector<std::thread> writers;
  for (int who = 1; who <= 3; ++who) {
    writers.emplace_back([&, who] {
      std::lock_guard<SqliteWriteGate> turn(gate);
      note(who);
    });
    ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == static_cast<size_t>(who); }));
  }
  gate.unlock();
  // At once again, as a writer writing back to back would.
  {
    std::lock_guard<SqliteWriteGate> turn(gate);
    note(0);
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

// A writer whose wait ran out leaves the queue: the one behind it gets the
// turn once the holder lets go.
TEST(SqliteWriteGateTest, AWriterWhoseWaitRanOutLeavesTheQueue) {
  SqliteWriteGate gate;
  gate.lock();
  bool late = true;
  std::thread gives_up([&] {
    late = gate.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == 1; }));
  bool took = false;
  std::thread behind([&] {
    std::lock_guard<SqliteWriteGate> turn(gate);
    took = true;
  });
  gives_up.join();
  EXPECT_FALSE(late);
  ASSERT_TRUE(gate_wait_until([&] { return gate.waiting() == 1; }));
  gate.unlock();
  behind.join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(gate.try_lock());
  gate.unlock();
}

}  // namespace
}  // namespace tarvon
