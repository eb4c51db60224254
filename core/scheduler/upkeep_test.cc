// The upkeep thread: when it runs a pass, how a capped pass goes on, its
// stop.
#include "core/scheduler/upkeep.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/storage/purge_loop.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// A pass that records when it ran and answers the scripted outcomes in
// turn (nothing deleted once they run out); a test may hold it at its start.
struct ScriptedPasses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RetentionPassOutcome> outcomes;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> runs;
  bool held = false;
  bool inside = false;
  milliseconds takes{0};

  Upkeep::Pass pass() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu);
      const auto start = Steady::now();
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      inside = false;
      if (takes.count() > 0) std::this_thread::sleep_for(takes);
      const RetentionPassOutcome out = runs.size() < outcomes.size() ? outcomes[runs.size()] : RetentionPassOutcome{};
      runs.emplace_back(start, Steady::now());
      cv.notify_all();
      return out;
    };
  }
  void wait_runs(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return runs.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.size();
  }
};

constexpr RetentionPassOutcome kCapped{500, true};
constexpr RetentionPassOutcome kDeleted{20, false};
constexpr RetentionPassOutcome kNothing{0, false};

UpkeepOptions pauses(milliseconds catch_up, milliseconds follow_up) {
  UpkeepOptions o;
  o.catch_up_pause = catch_up;
  o.follow_up_pause = follow_up;
  return o;
}

TEST(Upkeep, RunsOnePassPerRequestAndRequestsDuringAPassCountAsOne) {
  ScriptedPasses s;
  s.held = true;
  Upkeep upkeep(s.pass(), std::make_shared<CallDeadline>());
  upkeep.request();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.inside; });
  }
  for (int i = 0; i < 3; ++i) upkeep.request();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.held = false;
  }
  s.cv.notify_all();
  s.wait_runs(2);
  upkeep.request_stop();
  upkeep.join();
  EXPECT_EQ(s.count(), 2u);
}

// Passes go on by themselves while they find work, until one finds none.
TEST(Upkeep, PassesGoOnWithoutARequestUntilAPassDeletesNothing) {
  ScriptedPasses s;
  s.outcomes = {kCapped, kCapped, kDeleted, kCapped, kNothing};
  Upkeep upkeep(s.pass(), std::make_shared<CallDeadline>(), pauses(milliseconds(5), milliseconds(5)));
  upkeep.request();
  s.wait_runs(5);
  // None after the pass that found nothing, until asked.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(s.count(), 5u);
  upkeep.request();
  s.wait_runs(6);
  upkeep.request_stop();
  upkeep.join();
  EXPECT_EQ(s.count(), 6u);
  const UpkeepPassCounts counts = upkeep.counts();
  EXPECT_EQ(counts.requested, 2u);
  EXPECT_EQ(counts.catch_up, 3u);
  EXPECT_EQ(counts.follow_up, 1u);
  EXPECT_EQ(counts.behind, 0u);
}

// The rest after a pass lasts as long as the pass, or its pause (the
// catch-up's after a capped pass, the follow-up's after one that deleted
// rows) when that is longer: lower bounds, which no load can break.
TEST(Upkeep, TheRestIsAsLongAsThePassAndAtLeastItsPause) {
  struct Case {
    RetentionPassOutcome first;
    milliseconds catch_up;
    milliseconds follow_up;
    milliseconds takes;
    milliseconds pause;
  };
  const milliseconds none{0};
  const milliseconds some{40};
  const milliseconds long_one{600'000};
  for (const Case& c : {Case{kCapped, some, long_one, none, some}, Case{kCapped, none, long_one, some, none},
                        Case{kDeleted, long_one, some, none, some}, Case{kDeleted, long_one, none, some, none}}) {
    ScriptedPasses s;
    s.outcomes = {c.first, kNothing};
    s.takes = c.takes;
    Upkeep upkeep(s.pass(), std::make_shared<CallDeadline>(), pauses(c.catch_up, c.follow_up));
    upkeep.request();
    s.wait_runs(2);
    upkeep.request_stop();
    upkeep.join();
    std::lock_guard<std::mutex> lock(s.mu);
    const auto pass = s.runs[0].second - s.runs[0].first;
    EXPECT_GE(s.runs[1].first - s.runs[0].second, std::max<Steady::duration>(pass, c.pause)) << c.takes.count();
  }
}

// The thread's purges are paced: after each batch, a pause at least as long
// as the batch took (a lower bound, which no load can break).
TEST(Upkeep, ThePurgesOfItsPassesArePaced) {
  std::vector<std::pair<Steady::time_point, Steady::time_point>> spans;
  std::mutex mu;
  std::condition_variable cv;
  Upkeep upkeep(
      [&] {
        int64_t left = 3 * kPurgeBatchRows - 1;
        auto deleted = purge_in_batches([&]() -> Result<uint64_t> {
          const auto start = Steady::now();
          std::this_thread::sleep_for(milliseconds(30));
          const int64_t n = std::min(left, kPurgeBatchRows);
          left -= n;
          std::lock_guard<std::mutex> lock(mu);
          spans.emplace_back(start, Steady::now());
          cv.notify_all();
          return static_cast<uint64_t>(n);
        });
        return RetentionPassOutcome{deleted ? *deleted : 0, false};
      },
      std::make_shared<CallDeadline>());
  upkeep.request();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return spans.size() >= 3; });
  }
  upkeep.request_stop();
  upkeep.join();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(spans[i].first - spans[i - 1].second, spans[i - 1].second - spans[i - 1].first) << i;
  }
}

TEST(Upkeep, AStopDuringTheRestEndsTheThreadWithoutTheNextPass) {
  ScriptedPasses s;
  s.outcomes = {kCapped, kCapped};
  Upkeep upkeep(s.pass(), std::make_shared<CallDeadline>(), pauses(milliseconds(600'000), milliseconds(600'000)));
  upkeep.request();
  s.wait_runs(1);
  upkeep.request();
  upkeep.request_stop();
  upkeep.join();
  EXPECT_EQ(s.count(), 1u);
}

// A purge of three full batches of 20 ms and one short one per pass; each
// pass notes the time the upkeep's purges had paused before it began.
// Waits until `done` holds, for at most `bound`: a bound far past any
// load's, so that a broken upkeep fails its test instead of hanging it.
bool await_upkeep(const std::function<bool()>& done, milliseconds bound = milliseconds(120000)) {
  const auto end = Steady::now() + bound;
  while (!done()) {
    if (Steady::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

struct PacedPass {
  std::vector<RetentionPassOutcome> outcomes;
  const Upkeep* upkeep = nullptr;
  std::mutex mu;
  std::vector<Steady::duration> paused_before;
  Upkeep::Pass pass() {
    return [this] {
      const Steady::duration before = upkeep->counts().paused;
      int64_t left = 3 * kPurgeBatchRows + 1;
      auto deleted = purge_in_batches([&]() -> Result<uint64_t> {
        std::this_thread::sleep_for(milliseconds(20));
        const int64_t n = std::min(left, kPurgeBatchRows);
        left -= n;
        return static_cast<uint64_t>(n);
      });
      std::lock_guard<std::mutex> lock(mu);
      const size_t n = paused_before.size();
      paused_before.push_back(before);
      RetentionPassOutcome out = n < outcomes.size() ? outcomes[n] : RetentionPassOutcome{};
      out.deleted = deleted ? *deleted : 0;
      return out;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return paused_before.size();
  }
};

// A purge that has not caught up for behind_after is behind: its passes run
// their batches back to back and follow each other after the catch-up
// pause alone, until a pass ends under its caps; the next pass paces again.
// A paced pass pauses at least as long as each batch took, a lower bound no
// load can break; a behind one, given no yield, does not pause at all.
TEST(Upkeep, ABehindPurgeRunsBackToBackUntilAPassCatchesUpThenPaces) {
  PacedPass p;
  // Capped, then caught up (it deleted rows under its caps: a follow-up
  // pass comes), then paced; the pass after it finds nothing.
  p.outcomes = {{0, true}, {0, false}, {0, false}};
  UpkeepOptions o = pauses(milliseconds(5), milliseconds(5));
  o.behind_after = std::chrono::minutes(10);
  o.caught_up_at = Steady::now() - std::chrono::hours(1);
  o.purge.yield = std::chrono::microseconds(0);
  Upkeep upkeep(p.pass(), std::make_shared<CallDeadline>(), o);
  p.upkeep = &upkeep;
  upkeep.request();
  const bool three = await_upkeep([&] { return p.count() >= 3; });
  if (!three) upkeep.request_stop();
  ASSERT_TRUE(three) << "passes run: " << p.count();
  upkeep.request_stop();
  upkeep.join();
  std::lock_guard<std::mutex> lock(p.mu);
  const UpkeepPassCounts counts = upkeep.counts();
  // The first two began behind and paused not at all.
  EXPECT_EQ(counts.behind, 2u);
  EXPECT_EQ(p.paused_before[2], Steady::duration::zero());
  // The third followed the pass that caught up, and paced: three pauses of
  // at least 20 ms.
  EXPECT_EQ(counts.requested, 1u);
  EXPECT_EQ(counts.catch_up, 1u);
  EXPECT_GE(counts.follow_up, 1u);
  EXPECT_GE(counts.paused, milliseconds(3 * 20));
}

// The store's answers to `headroom`, in turn; the last one once they run
// out.
struct ScriptedHeadroom {
  std::mutex mu;
  std::vector<milliseconds> answers;
  size_t asked = 0;
  std::function<std::optional<milliseconds>()> headroom() {
    return [this]() -> std::optional<milliseconds> {
      std::lock_guard<std::mutex> lock(mu);
      const milliseconds answer = answers[std::min(asked, answers.size() - 1)];
      ++asked;
      return answer;
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return asked;
  }
};

constexpr RetentionPassOutcome kElectedUnderCaps{0, false, true};

// Passes that each end under their caps while the store keeps finished
// jobs past its windows plus behind_after, long before behind_after has
// gone by since a pass caught up: the purge is behind all the same. The
// pass after the store said so runs its batches back to back; once the
// store keeps no more than that, the next pass paces again.
TEST(Upkeep, AStoreKeepingFinishedJobsPastTheBoundPutsThePurgeBehindUntilItIsWithin) {
  PacedPass p;
  p.outcomes = {kElectedUnderCaps, kElectedUnderCaps, kElectedUnderCaps, kElectedUnderCaps};
  ScriptedHeadroom h;
  // After the first pass and before the second: past the bound; after the
  // second and from then on: within it.
  h.answers = {milliseconds(-1000), milliseconds(-1000), std::chrono::hours(1)};
  UpkeepOptions o = pauses(milliseconds(5), milliseconds(5));
  o.behind_after = std::chrono::minutes(10);
  o.caught_up_at = Steady::now();
  o.purge.yield = std::chrono::microseconds(0);
  o.headroom = h.headroom();
  Upkeep upkeep(p.pass(), std::make_shared<CallDeadline>(), o);
  p.upkeep = &upkeep;
  upkeep.request();
  const bool three = await_upkeep([&] { return p.count() >= 3; });
  if (!three) upkeep.request_stop();
  ASSERT_TRUE(three) << "passes run: " << p.count();
  // The third pass has begun: it was asked about before it.
  upkeep.request_stop();
  upkeep.join();
  std::lock_guard<std::mutex> lock(p.mu);
  const UpkeepPassCounts counts = upkeep.counts();
  EXPECT_EQ(counts.behind, 1u);
  // The first paced (three batches of 20 ms), the second did not pause, the
  // third paced again.
  EXPECT_GE(p.paused_before[1], milliseconds(3 * 20));
  EXPECT_EQ(p.paused_before[2], p.paused_before[1]);
  EXPECT_GE(counts.paused, p.paused_before[2] + milliseconds(3 * 20));
  EXPECT_GE(h.count(), 4u);
}

// Within the bound, the next pass comes no later than when the store would
// keep its windows plus half of behind_after, however long the rest after a
// pass that deleted rows would have been.
TEST(Upkeep, TheNextPassComesBeforeTheStoreKeepsHalfOfBehindAfterPastItsWindows) {
  ScriptedPasses s;
  s.outcomes = {{20, false, true}, {20, false, true}};
  ScriptedHeadroom h;
  h.answers = {std::chrono::minutes(5)};
  UpkeepOptions o = pauses(milliseconds(5), std::chrono::hours(1));
  o.behind_after = std::chrono::minutes(10);
  o.caught_up_at = Steady::now();
  o.headroom = h.headroom();
  Upkeep upkeep(s.pass(), std::make_shared<CallDeadline>(), o);
  upkeep.request();
  s.wait_runs(2);
  upkeep.request_stop();
  upkeep.join();
  EXPECT_EQ(upkeep.counts().requested, 1u);
  EXPECT_GE(upkeep.counts().follow_up, 1u);
  EXPECT_EQ(upkeep.counts().behind, 0u);
}

TEST(Upkeep, RetentionIsBehindAfterHalfItsShortestWindowAndAtLeastTheFloor) {
  struct Case {
    RetentionWindows windows;
    std::optional<milliseconds> behind_after;
  };
  const int64_t day = 86'400'000;
  for (const Case& c : {
           Case{{7 * day, 30 * day, 3 * day, 7 * day, 7 * day}, milliseconds(3 * day / 2)},
           Case{{60'000, 60'000, 60'000, 60'000, 60'000}, kRetentionBehindFloor},
           Case{{300'000, std::nullopt, -1, std::nullopt, std::nullopt}, milliseconds(150'000)},
           Case{{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, kRetentionBehindFloor},
           Case{{std::nullopt, std::nullopt, -5, std::nullopt, std::nullopt}, std::nullopt},
       }) {
    EXPECT_EQ(retention_behind_after(c.windows), c.behind_after) << c.windows.serialize();
  }
}

// The stop gives the election up once, after the last pass, when a pass
// of the thread held it; a thread never elected leaves it alone.
TEST(Upkeep, AStopGivesTheElectionUpWhenAPassWasElected) {
  for (const bool elected : {true, false}) {
    std::atomic<int> left{0};
    std::atomic<int> passes{0};
    Upkeep upkeep(
        [&] {
          ++passes;
          return RetentionPassOutcome{0, false, elected};
        },
        std::make_shared<CallDeadline>(), {}, [&] { ++left; });
    upkeep.request();
    const bool ran = await_upkeep([&] { return passes.load() > 0; });
    if (!ran) upkeep.request_stop();
    ASSERT_TRUE(ran);
    EXPECT_EQ(left.load(), 0);
    upkeep.request_stop();
    upkeep.join();
    EXPECT_EQ(left.load(), elected ? 1 : 0);
  }
}

TEST(Upkeep, ItsThreadIsNamed) {
  ScriptedPasses s;
  std::string name;
  Upkeep upkeep(
      [&] {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        return s.pass()();
      },
      std::make_shared<CallDeadline>());
  upkeep.request();
  s.wait_runs(1);
  upkeep.request_stop();
  upkeep.join();
  EXPECT_EQ(name, "tarvon-upkeep");
}

}  // namespace
}  // namespace tarvon
