// The PostgreSQL wake ticker: it calls back again and again until destroyed,
// and destroying it does not wait out the tick.
#include <gtest/gtest.h>

#include <chrono>

#include "core/storage/postgres/pg_wake_ticker.h"
#include "core/testing/call_counter.h"

namespace tarvon {
namespace {

TEST(PgWakeTicker, TicksRepeatUntilDestroyed) {
  testing_support::CallCounter ticks;
  auto ticker = PgWakeTicker::start(ticks.callback(), std::chrono::milliseconds(5));
  ASSERT_TRUE(ticks.wait_for(3, std::chrono::seconds(30)));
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
