// The batched purge loop: batch sizes asked, where it stops, the cap warning.
#include "core/storage/purge_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

constexpr const char* kCapWarning =
    "purge sweep stopped at the 200-batch cap after 100000 rows; the backlog resumes in the next purge";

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

// A thread's scope: told of a cap, its words in the warning, its stop
// before the next batch; gone with the scope.
TEST(PurgeLoop, AScopeLearnsOfTheCapNamesTheResumptionAndStopsTheLoop) {
  struct Case {
    int64_t backlog;
    bool stop_after_two;
    uint64_t deleted;
    bool capped;
  };
  for (const Case& c : {Case{150000, false, 100000, true}, Case{1200, false, 1200, false},
                        Case{150000, true, 1000, false}}) {
    testing::LogCapture logs;
    std::atomic<bool> stop{false};
    Backlog b{c.backlog};
    const PurgeScope scope("the next pass, in 5ms", &stop);
    auto total = purge_in_batches([&]() -> Result<uint64_t> {
      const uint64_t n = b.take(kPurgeBatchRows);
      if (c.stop_after_two && b.asked.size() == 2) stop.store(true);
      return n;
    });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, c.deleted) << c.backlog;
    EXPECT_EQ(scope.capped(), c.capped) << c.backlog;
    EXPECT_EQ(logs.contains("purge sweep stopped at the 200-batch cap after 100000 rows; the backlog resumes in "
                            "the next pass, in 5ms"),
              c.capped);
  }
  testing::LogCapture logs;
  Backlog b{150000};
  ASSERT_TRUE(purge_in_batches([&]() -> Result<uint64_t> { return b.take(kPurgeBatchRows); }));
  EXPECT_TRUE(logs.contains(kCapWarning));
}

TEST(PurgeLoop, TheCapKnobLimitsTheBatchesOfBothForms) {
  set_purge_batch_cap(2);
  Backlog open{5000};
  auto first = purge_in_batches([&]() -> Result<uint64_t> { return open.take(kPurgeBatchRows); });
  Backlog limited{5000};
  auto second = purge_in_batches_limited(4000, [&](int64_t n) -> Result<uint64_t> { return limited.take(n); });
  set_purge_batch_cap(kPurgeBatchCap);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, 1000u);
  EXPECT_EQ(*second, 1000u);
}

TEST(PurgeLoop, AHeldLoopWaitsBeforeItsBatchUntilLetGoOrStopped) {
  for (bool stop_it : {false, true}) {
    set_purge_hold(true);
    std::atomic<bool> stop{false};
    Backlog b{700};
    Result<uint64_t> total = 0;
    std::thread loop([&] {
      const PurgeScope scope("later", &stop);
      total = purge_in_batches([&]() -> Result<uint64_t> { return b.take(kPurgeBatchRows); });
    });
    while (purge_hold_waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(b.asked.empty());
    if (stop_it) {
      stop.store(true);
    } else {
      set_purge_hold(false);
    }
    loop.join();
    set_purge_hold(false);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, stop_it ? 0u : 700u);
    EXPECT_EQ(purge_hold_waiters(), 0);
  }
}

}  // namespace
}  // namespace tarvon
