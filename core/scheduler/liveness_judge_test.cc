#include "core/scheduler/liveness_judge.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarvon {
namespace {

constexpr int64_t kWindow = 30'000;

// Each worker as "<namespace>/<id>", or its id alone in the default one.
std::vector<std::string> ids(const std::vector<WorkerBeat>& beats) {
  std::vector<std::string> out;
  for (const WorkerBeat& b : beats) out.push_back(b.ns ? *b.ns + "/" + b.worker_id : b.worker_id);
  return out;
}

// One look: at monotonic `at`, what the judge is shown (the registry's
// values, or the other workers' overdue runs); the ids it judges then
// (the workers it takes for dead, the runs it takes for overdue).
template <class Seen>
struct Look {
  int64_t at;
  std::vector<Seen> seen;
  std::vector<std::string> judged;
};

template <class Seen>
struct JudgeCase {
  const char* name;
  std::vector<Look<Seen>> looks;
};

// Each case on a judge of its own, look after look: `judged(judge, look)`
// must name the look's ids.
template <class Seen, size_t N, class Judged>
void expect_judged(const JudgeCase<Seen> (&cases)[N], Judged judged) {
  for (const JudgeCase<Seen>& c : cases) {
    LivenessJudge judge;
    for (const Look<Seen>& look : c.looks) {
      EXPECT_EQ(judged(judge, look), look.judged) << c.name << " at " << look.at;
    }
  }
}

// Two heartbeat periods for the window below.
constexpr int64_t kConfirm = 10'000;

// The store's clock says old (the age), and the judge saw the value stand
// still for two heartbeat periods: dead. Either alone is not enough.
TEST(LivenessJudgeTest, AWorkerIsDeadWhenTheStoresClockSaysOldAndTheJudgeSawItStandStill) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const JudgeCase<WorkerBeat> cases[] = {
      {"a new judge decides on an old stamp after two heartbeat periods",
       {{1000, {{"old", 5, kWindow}}, {}}, {1000 + kConfirm - 1, {{"old", 5, kWindow + kConfirm - 1}}, {}},
        {1000 + kConfirm, {{"old", 5, kWindow + kConfirm}}, {"old"}}}},
      {"a stamp one millisecond younger than the window is live",
       {{0, {{"w", 5, kWindow - kConfirm - 1}}, {}}, {kConfirm, {{"w", 5, kWindow - 1}}, {}},
        {kConfirm + 1, {{"w", 5, kWindow}}, {"w"}}}},
      {"a store clock that jumped ahead: old stamps are live while they change",
       {{0, {{"w", 100, 3'600'000}}, {}}, {5000, {{"w", 101, 3'600'000}}, {}}, {14'999, {{"w", 101, 3'609'999}}, {}},
        {15'000, {{"w", 101, 3'610'000}}, {"w"}}}},
      {"a store clock set back: the judge's own window still decides",
       {{0, {{"w", 100, -60'000}}, {}}, {kWindow - 1, {{"w", 100, -30'001}}, {}},
        {kWindow, {{"w", 100, -30'000}}, {"w"}}}},
      {"an unreadable heartbeat is old on every clock",
       {{0, {{"blank", std::numeric_limits<int64_t>::min(), kMax}}, {}},
        {kConfirm, {{"blank", std::numeric_limits<int64_t>::min(), kMax}}, {"blank"}}}},
      {"one id in two namespaces is two workers: one's beats keep only it live",
       {{0, {{"h1", 5, kWindow, "x"}, {"h1", 5, kWindow, "y"}, {"h1", 5, kWindow}}, {}},
        {kConfirm, {{"h1", 5, kWindow + kConfirm, "x"}, {"h1", 6, 0, "y"}, {"h1", 5, kWindow + kConfirm}},
         {"x/h1", "h1"}}}},
  };
  expect_judged(cases, [](LivenessJudge& judge, const Look<WorkerBeat>& look) {
    return ids(judge.judge_workers(look.seen, look.at, kWindow));
  });
}

// With every age 0 (a store clock that never calls a stamp old), only what
// the judge itself saw stand still for the whole window is dead.
TEST(LivenessJudgeTest, AWorkerIsDeadOnceItsValueStoodStillForTheWindowOnTheJudgesClock) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const JudgeCase<WorkerBeat> cases[] = {
      // The values are never read as times: one far ahead or behind the
      // judge's clock counts only by whether it changes.
      {"a new judge watches a whole window first",
       {{1000, {{"old", 5}}, {}}, {1000 + kWindow - 1, {{"old", 5}}, {}}, {1000 + kWindow, {{"old", 5}}, {"old"}}}},
      {"a value that changes keeps the worker live",
       {{0, {{"w", 100}}, {}}, {20'000, {{"w", 101}}, {}}, {40'000, {{"w", 101}}, {}},
        {50'000, {{"w", 101}}, {"w"}}}},
      {"a value that goes back is a change too",
       {{0, {{"w", 100}}, {}}, {29'000, {{"w", 99}}, {}}, {58'999, {{"w", 99}}, {}}, {59'000, {{"w", 99}}, {"w"}}}},
      {"stamps far ahead or behind mean nothing",
       {{0, {{"ahead", 1'000'000'000'000}, {"behind", 1}}, {}},
        {15'000, {{"ahead", 1'000'000'000'001}, {"behind", 1}}, {}},
        {30'000, {{"ahead", 1'000'000'000'001}, {"behind", 1}}, {"behind"}}}},
      {"an unreadable heartbeat is a value like any other",
       {{0, {{"blank", kMin}}, {}}, {kWindow, {{"blank", kMin}}, {"blank"}}}},
      {"a worker gone from the registry is forgotten and watched anew when it comes back",
       {{0, {{"w", 7}}, {}}, {20'000, {}, {}}, {40'000, {{"w", 7}}, {}}, {69'999, {{"w", 7}}, {}},
        {70'000, {{"w", 7}}, {"w"}}}},
      {"a dead worker stays dead until its value changes",
       {{0, {{"w", 7}, {"x", 1}}, {}}, {kWindow, {{"w", 7}, {"x", 1}}, {"w", "x"}},
        {kWindow + 1, {{"w", 8}, {"x", 1}}, {"x"}}}},
  };
  expect_judged(cases, [](LivenessJudge& judge, const Look<WorkerBeat>& look) {
    return ids(judge.judge_workers(look.seen, look.at, kWindow));
  });
}

TEST(LivenessJudgeTest, ARunIsOverdueOnceWatchedForItsWholeTimeOut) {
  const JudgeCase<RunSighting> cases[] = {
      {"watched from its first sighting",
       {{0, {{"j", 100, 0, 5000}}, {}}, {4999, {{"j", 100, 0, 5000}}, {}}, {5000, {{"j", 100, 0, 5000}}, {"j"}}}},
      {"a new start stamp is a new run",
       {{0, {{"j", 100, 0, 5000}}, {}}, {3000, {{"j", 200, 0, 5000}}, {}}, {7999, {{"j", 200, 0, 5000}}, {}},
        {8000, {{"j", 200, 0, 5000}}, {"j"}}}},
      {"a new attempt is a new run",
       {{0, {{"j", 100, 0, 5000}}, {}}, {3000, {{"j", 100, 1, 5000}}, {}}, {8000, {{"j", 100, 1, 5000}}, {"j"}}}},
      {"a run no longer listed is forgotten",
       {{0, {{"j", 100, 0, 5000}}, {}}, {3000, {}, {}}, {6000, {{"j", 100, 0, 5000}}, {}},
        {11'000, {{"j", 100, 0, 5000}}, {"j"}}}},
      {"no time-out, never overdue", {{0, {{"j", 100, 0, 0}}, {}}, {1'000'000, {{"j", 100, 0, 0}}, {}}}},
      {"each run by its own time-out",
       {{0, {{"short", 1, 0, 1000}, {"long", 1, 0, 9000}}, {}},
        {1000, {{"short", 1, 0, 1000}, {"long", 1, 0, 9000}}, {"short"}},
        {9000, {{"long", 1, 0, 9000}}, {"long"}}}},
  };
  expect_judged(cases, [](LivenessJudge& judge, const Look<RunSighting>& look) {
    return judge.judge_runs(look.seen, look.at);
  });
}

// A running job without a claim is handed back once it was seen so,
// unchanged, for a whole liveness window; its own time-out plays no part.
TEST(LivenessJudgeTest, AJobWithoutAClaimIsAnOrphanOnceSeenSoForTheWindow) {
  const JudgeCase<RunSighting> cases[] = {
      {"watched for the window from its first sighting",
       {{0, {{"j", 100, 0, 0}}, {}}, {kWindow - 1, {{"j", 100, 0, 0}}, {}}, {kWindow, {{"j", 100, 0, 0}}, {"j"}}}},
      {"a new attempt is watched afresh",
       {{0, {{"j", 100, 0, 0}}, {}}, {kWindow / 2, {{"j", 100, 1, 0}}, {}}, {kWindow, {{"j", 100, 1, 0}}, {}},
        {kWindow * 3 / 2, {{"j", 100, 1, 0}}, {"j"}}}},
      {"one that took a claim meanwhile is forgotten",
       {{0, {{"j", 100, 0, 0}}, {}}, {kWindow / 2, {}, {}}, {kWindow, {{"j", 100, 0, 0}}, {}}}},
  };
  expect_judged(cases, [](LivenessJudge& judge, const Look<RunSighting>& look) {
    return judge.judge_claimless(look.seen, look.at, kWindow);
  });
}

// The worker registry and the runs are remembered apart: looking at one
// leaves the other's memory as it was.
TEST(LivenessJudgeTest, WorkersAndRunsAreJudgedApart) {
  LivenessJudge judge;
  EXPECT_TRUE(judge.judge_workers({{"w", 1}}, 0, kWindow).empty());
  EXPECT_TRUE(judge.judge_runs({{"j", 1, 0, 1000}}, 0).empty());
  EXPECT_TRUE(judge.judge_claimless({{"c", 1, 0, 0}}, 0, kWindow).empty());
  EXPECT_EQ(judge.judge_runs({{"j", 1, 0, 1000}}, 1000), std::vector<std::string>{"j"});
  EXPECT_EQ(judge.judge_claimless({{"c", 1, 0, 0}}, kWindow, kWindow), std::vector<std::string>{"c"});
  EXPECT_EQ(ids(judge.judge_workers({{"w", 1}}, kWindow, kWindow)), std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace tarvon
