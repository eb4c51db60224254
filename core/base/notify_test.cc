#include "core/base/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/testing/joined_threads.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing_support::JoinedThreads;
using SteadyClock = std::chrono::steady_clock;

TEST(NotifyTest, WaitTimesOutWithoutPermit) {
  Notify n;
  const auto start = SteadyClock::now();
  EXPECT_FALSE(n.wait_for(milliseconds(30)));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(30));
  EXPECT_FALSE(n.wait_until(SteadyClock::now() - milliseconds(1)));
}

TEST(NotifyTest, PermitIsStoredOnceAndConsumed) {
  Notify n;
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait_for(milliseconds(0)));
  EXPECT_FALSE(n.wait_for(milliseconds(10)));  // repeated notifies stored one permit
  n.notify();
  EXPECT_TRUE(n.wait_until(SteadyClock::now()));
}

TEST(NotifyTest, WakesAWaitingThread) {
  Notify n;
  std::atomic<bool> woke{false};
  const auto start = SteadyClock::now();
  std::thread waiter([&] { woke = n.wait_for(milliseconds::max()); });
  std::this_thread::sleep_for(milliseconds(20));
  n.notify();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_LT(SteadyClock::now() - start, milliseconds(10'000));
}

// Each notify wakes one waiter, whether it finds the waiters already
// waiting or leaves its permit to the first that comes: the test waits for
// each wake before the next notify, and the waiter no notify was for is
// still waiting after the others woke.
TEST(NotifyTest, NotifyWakesOneWaiterPerCall) {
  Notify n;
  std::atomic<int> woke{0};
  std::atomic<int> gave_up{0};
  JoinedThreads waiters([&] {
    while (woke.load() + gave_up.load() < 3) {
      n.notify();
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  for (int i = 0; i < 3; ++i) {
    waiters.start([&] {
      if (n.wait_for(milliseconds(120'000))) {
        ++woke;
      } else {
        ++gave_up;
      }
    });
  }
  const auto woken = [&](int count) {
    const auto deadline = SteadyClock::now() + milliseconds(60'000);
    while (woke.load() < count && SteadyClock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    return woke.load() == count;
  };
  n.notify();
  ASSERT_TRUE(woken(1));
  n.notify();
  ASSERT_TRUE(woken(2));
  // The second notify woke no other waiter.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(woke.load(), 2);
  n.notify();
  ASSERT_TRUE(woken(3));
  waiters.join_all();
  EXPECT_EQ(gave_up.load(), 0);
  // A notify that went to a waiter leaves no permit behind.
  EXPECT_FALSE(n.wait_for(milliseconds(0)));
}

TEST(NotifyTest, NoWakeupIsLostUnderContention) {
  // Each notify is answered by the waiter before the next one is sent, so
  // every round must complete.
  Notify ping;
  Notify pong;
  constexpr int kRounds = 2000;
  std::atomic<bool> stopped{false};
  // A round that failed leaves the echo waiting for a ping that never comes.
  JoinedThreads echo([&] {
    stopped = true;
    ping.notify();
  });
  echo.start([&] {
    for (int i = 0; i < kRounds && !stopped; ++i) {
      ASSERT_TRUE(ping.wait_for(milliseconds(60'000)));
      pong.notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.notify();
    ASSERT_TRUE(pong.wait_for(milliseconds(60'000))) << "round " << i;
  }
  echo.join_all();
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

TEST(NotifyWatcherTest, EveryNotifyPokesTheLiveWatchersAgainAndAgain) {
  Notify a;
  Notify b;
  auto watcher = std::make_shared<Notify>();
  a.add_watcher(watcher);
  b.add_watcher(watcher);
  EXPECT_FALSE(watcher->wait_for(std::chrono::milliseconds(0)));
  for (int round = 0; round < 3; ++round) {
    a.notify();
    EXPECT_TRUE(watcher->wait_for(std::chrono::milliseconds(0))) << round;
    // The source keeps its own permit: the watcher only learns that it came.
    EXPECT_TRUE(a.wait_for(std::chrono::milliseconds(0))) << round;
    b.notify();
    EXPECT_TRUE(watcher->wait_for(std::chrono::milliseconds(0))) << round;
    EXPECT_TRUE(b.wait_for(std::chrono::milliseconds(0))) << round;
  }
}

TEST(NotifyWatcherTest, AWatcherThatIsGoneIsDroppedAndTheRestStay) {
  Notify source;
  auto kept_first = std::make_shared<Notify>();
  std::weak_ptr<Notify> gone;
  auto kept_last = std::make_shared<Notify>();
  source.add_watcher(kept_first);
  {
    auto temporary = std::make_shared<Notify>();
    gone = temporary;
    source.add_watcher(temporary);
  }
  source.add_watcher(kept_last);
  for (int round = 0; round < 3; ++round) {
    source.notify();
    EXPECT_TRUE(kept_first->wait_for(std::chrono::milliseconds(0))) << round;
    EXPECT_TRUE(kept_last->wait_for(std::chrono::milliseconds(0))) << round;
  }
  EXPECT_TRUE(gone.expired());
}

TEST(NotifyWatcherTest, AWaiterOnTheWatcherWakesWhenASourceIsNotified) {
  Notify source;
  auto watcher = std::make_shared<Notify>();
  source.add_watcher(watcher);
  std::thread t([&] { source.notify(); });
  EXPECT_TRUE(watcher->wait_for(std::chrono::milliseconds(60000)));
  t.join();
}

}  // namespace
}  // namespace tarvon
