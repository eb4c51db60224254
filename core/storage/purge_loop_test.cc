// The batched purge loop: batch sizes asked, where it stops, the cap warning.
#include "core/storage/purge_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

constexpr const char* kCapWarning =
    "purge sweep stopped at the 200-batch cap after 100000 rows; the backlog resumes next tick";

// A backlog of `rows` that each batch eats into, recording what it was asked.
struct Backlog {
  int64_t rows = 0;
  std::vector<int64_t> asked = {};
  uint64_t take(int64_t n) {
    asked.push_back(n);
    const int64_t got = std::min(n, rows);
    rows -= got;
    return static_cast<uint64_t>(got);
  }
};

TEST(PurgeLoop, OpenLoopRunsUntilABatchIsNotFull) {
  struct Case {
    int64_t backlog;
    std::vector<int64_t> deleted_per_batch;
  };
  for (const Case& c : {Case{1200, {500, 500, 200}}, Case{500, {500, 0}}, Case{0, {0}}}) {
    testing::LogCapture logs;
    Backlog b{c.backlog};
    std::vector<int64_t> deleted;
    auto total = purge_in_batches([&]() -> Result<uint64_t> {
      const uint64_t n = b.take(kPurgeBatchRows);
      deleted.push_back(static_cast<int64_t>(n));
      return n;
    });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, static_cast<uint64_t>(c.backlog));
    EXPECT_EQ(deleted, c.deleted_per_batch) << c.backlog;
    EXPECT_FALSE(logs.contains("batch cap"));
  }
}

TEST(PurgeLoop, OpenLoopStopsAtTheCapWithAWarningAndTheNextCallResumes) {
  testing::LogCapture logs;
  Backlog b{150000};
  auto first = purge_in_batches([&]() -> Result<uint64_t> { return b.take(kPurgeBatchRows); });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 100000u);
  EXPECT_EQ(b.asked.size(), 200u);
  EXPECT_TRUE(logs.contains(kCapWarning));
  auto second = purge_in_batches([&]() -> Result<uint64_t> { return b.take(kPurgeBatchRows); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 50000u);
}

TEST(PurgeLoop, LimitedLoopAsksForTheRemainderAndNothingForANonPositiveLimit) {
  struct Case {
    int64_t limit;
    std::vector<int64_t> asked;
  };
  for (const Case& c : {Case{1200, {500, 500, 200}}, Case{0, {}}, Case{-5, {}}, Case{1000, {500, 500}}}) {
    Backlog b{5000};
    auto total = purge_in_batches_limited(c.limit, [&](int64_t n) -> Result<uint64_t> { return b.take(n); });
    ASSERT_TRUE(total);
    EXPECT_EQ(b.asked, c.asked) << c.limit;
    EXPECT_EQ(*total, static_cast<uint64_t>(std::max<int64_t>(c.limit, 0)));
  }
}

TEST(PurgeLoop, LimitedLoopWarnsAtTheCapOnlyWhenRowsOfTheBudgetAreLeft) {
  struct Case {
    int64_t limit;
    uint64_t deleted;
    bool warned;
  };
  // 200 batches of 500 use up a budget of exactly 100,000.
  for (const Case& c : {Case{100000, 100000, false}, Case{100001, 100000, true}, Case{99999, 99999, false}}) {
    testing::LogCapture logs;
    Backlog b{150000};
    auto total = purge_in_batches_limited(c.limit, [&](int64_t n) -> Result<uint64_t> { return b.take(n); });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, c.deleted) << c.limit;
    EXPECT_EQ(logs.contains(kCapWarning), c.warned) << c.limit;
  }
}

TEST(PurgeLoop, AFailingBatchEndsTheLoopWithItsError) {
  int calls = 0;
  auto r = purge_in_batches([&]() -> Result<uint64_t> {
    if (++calls == 3) return fail(CoreError::storage("disk I/O error"));
    return static_cast<uint64_t>(kPurgeBatchRows);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tarvon
