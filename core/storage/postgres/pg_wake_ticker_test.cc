// The PostgreSQL wake ticker: it calls back again and again until destroyed,
// and destroying it does not wait out the tick.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/storage/postgres/pg_wake_ticker.h"

namespace tarvon {
namespace {

TEST(PgWakeTicker, TicksRepeatUntilDestroyed) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  auto ticker = PgWakeTicker::start(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        ++ticks;
        cv.notify_all();
      },
      std::chrono::milliseconds(5));
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return ticks >= 3; }));
  }
}

TEST(PgWakeTicker, StoppingDoesNotWaitOutTheTick) {
  bool ticked = false;
  // An hour-long tick: were the destructor to sleep it out, the test would hang.
  auto ticker = PgWakeTicker::start([&] { ticked = true; }, std::chrono::hours(1));
  ticker.reset();
  EXPECT_FALSE(ticked);
}

}  // namespace
}  // namespace tarvon
