/*
 * Checks the bucket arithmetic at hand-picked times instead of the wall clock. Each test builds
 * its own store, spends from the one key "k" and reads the row back to see what was saved.
 */
#include "core/storage/sqlite/sqlite_token_bucket.h"

#include <gtest/gtest.h>

#include "core/testing/enqueue_store.h"

namespace tarvon {
namespace {

using testing::EnqueueStore;

Result<bool> take_at(const EnqueueStore& s, int64_t now, double max, double rate, uint32_t count) {
  return s.sqlite().with_immediate_transaction(
      [&](PooledConn& c) { return take_bucket_tokens_tx(c, "k", max, rate, now, count); });
}

// Negative results mark a failed read: -1 for no row or a failed step, -2 when the connection or
// the prepare failed.
double tokens(const EnqueueStore& s) {
  auto r = s.sqlite().with_connection([](PooledConn& c) -> Result<double> {
    auto st = c.conn.prepare("SELECT tokens FROM rate_limits WHERE key = 'k'");
    if (!st) return fail(st.error());
    if (auto row = st->step(); !row || !*row) return -1.0;
    return st->column_double(0);
  });
  return r.value_or(-2);
}

TEST(SqliteTokenBucketTest, NewBucketStartsFull) {
  EnqueueStore s;
  EXPECT_EQ(take_at(s, 1000, 10, 1, 1), Result<bool>(true));
  EXPECT_DOUBLE_EQ(tokens(s), 9);
}

TEST(SqliteTokenBucketTest, PartialRefillRefusesAndStillAdvances) {
  EnqueueStore s;
  ASSERT_EQ(take_at(s, 1000, 1, 2, 1), Result<bool>(true));
  // 250 ms at 2 per second adds 0.5 to the emptied bucket, short of the 1 asked.
  EXPECT_EQ(take_at(s, 1250, 1, 2, 1), Result<bool>(false));
  EXPECT_DOUBLE_EQ(tokens(s), 0.5);
  EXPECT_EQ(s.query_int("SELECT last_refill FROM rate_limits"), 1250);
}

TEST(SqliteTokenBucketTest, ClockSteppedBackRefillsNothing) {
  EnqueueStore s;
  ASSERT_EQ(take_at(s, 5000, 2, 100, 2), Result<bool>(true));
  // Time goes from 5000 back to 1000, so elapsed is floored at 0 and the bucket stays empty.
  EXPECT_EQ(take_at(s, 1000, 2, 100, 1), Result<bool>(false));
  EXPECT_DOUBLE_EQ(tokens(s), 0);
}

TEST(SqliteTokenBucketTest, CostAboveTheMaximumIsNeverTaken) {
  EnqueueStore s;
  EXPECT_EQ(take_at(s, 0, 10, 10, 20), Result<bool>(false));
  EXPECT_DOUBLE_EQ(tokens(s), 10);
}

TEST(SqliteTokenBucketTest, LargerGivenMaximumCapsButKeepsTheStoredOne) {
  EnqueueStore s;
  ASSERT_EQ(take_at(s, 0, 2, 1, 1), Result<bool>(true));
  // The 1 left plus 100 earned is 101, capped to the given 50; taking 1 leaves 49.
  EXPECT_EQ(take_at(s, 100'000, 50, 1, 1), Result<bool>(true));
  EXPECT_DOUBLE_EQ(tokens(s), 49);
  EXPECT_EQ(s.query_int("SELECT CAST(max_tokens AS INTEGER) FROM rate_limits"), 2);
}

}  // namespace
}  // namespace tarvon
