// The batched purge loop: batch sizes asked, where it stops, the cap warning.
#include "core/storage/purge_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/joined_threads.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

constexpr const char* kCapWarning =
    "purge sweep stopped at the 200-batch cap after 100000 rows; the backlog resumes in the next purge";

// Options with `set` applied to the defaults.
template <typename Set>
PurgeOptions options(Set set) {
  PurgeOptions o;
  set(o);
  return o;
}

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

TEST(PurgeLoop, AScopesCapLimitsTheBatchesOfBothForms) {
  testing::LogCapture logs;
  const PurgeScope scope("later", nullptr, options([](PurgeOptions& o) { o.batch_cap = 2; }));
  Backlog open{5000};
  auto first = purge_in_batches([&]() -> Result<uint64_t> { return open.take(kPurgeBatchRows); });
  Backlog limited{5000};
  auto second = purge_in_batches_limited(4000, [&](int64_t n) -> Result<uint64_t> { return limited.take(n); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, 1000u);
  EXPECT_EQ(*second, 1000u);
  EXPECT_TRUE(scope.capped());
  EXPECT_TRUE(logs.contains("purge sweep stopped at the 2-batch cap after 1000 rows; the backlog resumes in later"));
}

// A hold reaches only the loops of the scopes it was given to.
TEST(PurgeLoop, AHeldLoopWaitsBeforeItsBatchUntilLetGoOrStopped) {
  for (bool stop_it : {false, true}) {
    auto hold = std::make_shared<PurgeHold>();
    hold->set(true);
    std::atomic<bool> stop{false};
    Backlog b{700};
    Result<uint64_t> total = 0;
    testing_support::JoinedThreads loop([&] { hold->set(false); });
    loop.start([&] {
      const PurgeScope scope("later", &stop, options([&](PurgeOptions& o) { o.hold = hold; }));
      total = purge_in_batches([&]() -> Result<uint64_t> { return b.take(kPurgeBatchRows); });
    });
    while (hold->waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Another thread's loop, in no scope or in one without the hold, goes on.
    Backlog other{700};
    ASSERT_TRUE(purge_in_batches([&]() -> Result<uint64_t> { return other.take(kPurgeBatchRows); }));
    EXPECT_EQ(other.rows, 0);
    EXPECT_TRUE(b.asked.empty());
    if (stop_it) {
      stop.store(true);
    } else {
      hold->set(false);
    }
    loop.join_all();
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, stop_it ? 0u : 700u);
    EXPECT_EQ(hold->waiters(), 0);
  }
}

// Batches that each take `each`, recording when they began and ended.
struct TimedBatches {
  using Steady = std::chrono::steady_clock;
  Backlog backlog;
  std::chrono::milliseconds each;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> spans = {};
  Result<uint64_t> operator()(int64_t n) {
    const auto start = Steady::now();
    std::this_thread::sleep_for(each);
    const uint64_t got = backlog.take(n);
    spans.emplace_back(start, Steady::now());
    return got;
  }
};

// A paced scope leaves the store alone after each batch for at least as long
// as the batch took, and counts those pauses; a full-pace one pauses only
// for the yield. Lower bounds, which no load can break.
TEST(PurgeLoop, APacedScopePausesAfterEachBatchAsLongAsItTook) {
  for (const bool paced : {true, false}) {
    std::atomic<bool> stop{false};
    const PurgeScope scope("later", &stop, options([&](PurgeOptions& o) { o.paced = paced; }));
    TimedBatches open{Backlog{1200}, std::chrono::milliseconds(30)};
    ASSERT_TRUE(purge_in_batches([&] { return open(kPurgeBatchRows); }));
    TimedBatches limited{Backlog{5000}, std::chrono::milliseconds(30)};
    ASSERT_TRUE(purge_in_batches_limited(1200, [&](int64_t n) { return limited(n); }));
    for (const TimedBatches* t : {&open, &limited}) {
      ASSERT_EQ(t->spans.size(), 3u);
      for (size_t i = 1; i < t->spans.size(); ++i) {
        const auto batch = t->spans[i - 1].second - t->spans[i - 1].first;
        const auto gap = t->spans[i].first - t->spans[i - 1].second;
        if (paced) {
          EXPECT_GE(gap, batch) << i;
        }
        EXPECT_GE(gap, kPurgeYield) << i;
      }
    }
    if (paced) {
      // Two pauses of each loop (none after its last batch), each at least 30 ms.
      EXPECT_GE(scope.paused(), std::chrono::milliseconds(4 * 30));
    }
  }
}

// A full-pace scope, and a paced one from its behind_from instant on, runs
// its batches back to back (with no yield given, it pauses not at all);
// a paced one before that instant paces. What pauses not at all counts
// no pause, exactly, however loaded the machine.
TEST(PurgeLoop, AFullPaceScopeAndAPacedScopeThatIsBehindRunTheirBatchesBackToBack) {
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool paced;
    bool behind;
    bool pauses;
  };
  for (const Case& c : {Case{"full pace", false, false, false}, Case{"paced, behind", true, true, false},
                        Case{"paced, not behind", true, false, true}}) {
    const PurgeScope scope("later", nullptr,
                           options([&](PurgeOptions& o) {
                             o.paced = c.paced;
                             o.behind_from = c.behind ? Steady::now() : Steady::time_point::max();
                             o.yield = std::chrono::microseconds(0);
                           }));
    TimedBatches open{Backlog{1200}, std::chrono::milliseconds(20)};
    ASSERT_TRUE(purge_in_batches([&] { return open(kPurgeBatchRows); })) << c.name;
    ASSERT_EQ(open.spans.size(), 3u) << c.name;
    if (c.pauses) {
      EXPECT_GE(scope.paused(), std::chrono::milliseconds(2 * 20)) << c.name;
    } else {
      EXPECT_EQ(scope.paused(), Steady::duration::zero()) << c.name;
    }
  }
}

TEST(PurgeLoop, AStopCutsAPauseShort) {
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  Result<uint64_t> total = 0;
  std::thread loop([&] {
    const PurgeScope scope("later", &stop, options([](PurgeOptions& o) {
                             o.paced = true;
                             o.yield = std::chrono::minutes(10);
                           }));
    total = purge_in_batches([&]() -> Result<uint64_t> {
      ++batches;
      return static_cast<uint64_t>(kPurgeBatchRows);
    });
  });
  while (batches.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  loop.join();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 500u);
}

}  // namespace
}  // namespace tarvon
