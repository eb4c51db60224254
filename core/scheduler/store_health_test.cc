#include "core/scheduler/store_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/base/backoff.h"
#include "core/base/call_deadline.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using Verdict = StoreHealth::Verdict;

// Errors as the drivers make them: the condition is their judgement (their
// own tests say which codes and texts get which).
CoreError storage_error(const char* text, StoreCondition condition) {
  return CoreError::storage(text).with_store_condition(condition);
}

constexpr StoreCondition kLasting{.lasting = true};
constexpr StoreCondition kAway{.unavailable = true};

const CoreError kCorrupt = storage_error("database disk image is malformed", kLasting);
const CoreError kRefused = CoreError::pool("timed out waiting for connection: connection refused");

// A failure lasts only when its driver said so; nothing else is read.
TEST(StoreFailureTest, ClassifiesWhatPassesAndWhatLasts) {
  struct Case {
    CoreError error;
    StoreFailure expected;
  };
  const Case cases[] = {
      {kCorrupt, StoreFailure::Lasting},
      {storage_error("relation \"jobs\" does not exist", kLasting), StoreFailure::Lasting},
      {storage_error("connection to server failed: database \"x\" does not exist", {true, true}),
       StoreFailure::Lasting},
      {storage_error("database is locked", kAway), StoreFailure::Passing},
      {storage_error("string or blob too big", {}), StoreFailure::Passing},
      // No driver's judgement: whatever the text says, waiting may help.
      {CoreError::storage("no such table: jobs"), StoreFailure::Passing},
      {CoreError::redis("I/O error: Connection refused").with_store_condition(kAway), StoreFailure::Passing},
      {kRefused, StoreFailure::Passing},
      {CoreError::job_not_found("j1"), StoreFailure::Passing},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_store_failure(c.error), c.expected) << c.error.message();
}

// What a failed write of an outcome leaves to be written again: any error
// of the store itself, the Redis store's connections that could not be
// opened among them; not an answer about the job or its document. And what
// says the store as a whole cannot take work now, so that a batch is not
// taken apart for it: a pool's timeout, or what the driver marked so.
TEST(StoreFailureTest, TellsTheWritesToTryAgainAndTheStoreThatIsAway) {
  struct Case {
    CoreError error;
    bool passes;
    bool unavailable;
  };
  const Case cases[] = {
      {storage_error("database is locked", kAway), true, true},
      {storage_error("server closed the connection unexpectedly", kAway), true, true},
      {kRefused, true, true},
      {CoreError::redis("LOADING Redis is loading the dataset in memory").with_store_condition(kAway), true, true},
      {CoreError::other("Redis connection error: I/O error: Connection refused").with_store_condition(kAway), true,
       true},
      {storage_error("string or blob too big", {}), true, false},
      {CoreError::storage("duplicate key value violates unique constraint"), true, false},
      {CoreError::redis("ERR user_script:1: bad argument"), true, false},
      {CoreError::timeout("j1"), true, false},
      {kCorrupt, true, false},
      // An error no store marked is the job's or the caller's, not the store's.
      {CoreError::other("Redis connection error: I/O error: Connection refused"), false, false},
      {CoreError::job_not_found("j1"), false, false},
      {CoreError::json("expected a value at line 1 column 1"), false, false},
      {CoreError::claim_lost("j1"), false, false},
      {CoreError::other("progress must be between 0 and 100"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_failure_passes(c.error), c.passes) << c.error.message();
    EXPECT_EQ(store_unavailable(c.error), c.unavailable) << c.error.message();
  }
}

// An outage is reported when it starts, every minute it lasts and when it
// ends, and never stops the run.
TEST(StoreHealthTest, AnOutageIsReportedAndRiddenOut) {
  StoreHealth h;
  EXPECT_EQ(h.note_failure(kRefused, 0, 0, 0), Verdict::OutageStarts);
  EXPECT_EQ(h.note_failure(kRefused, 1000, 0, 1000), Verdict::OutageGoesOn);
  const int64_t minute = kOutageReportEvery.count();
  EXPECT_EQ(h.note_failure(kRefused, minute, 0, minute), Verdict::OutageReport);
  for (int64_t t = 61000; t < 3600000; t += 5000) EXPECT_NE(h.note_failure(kRefused, t, 0, t), Verdict::Stop);
  EXPECT_FALSE(h.gave_up());
  EXPECT_EQ(h.note_success(3600000), 3600000);
  EXPECT_EQ(h.note_success(3600001), std::nullopt);  // no outage to end
  EXPECT_EQ(h.note_failure(kRefused, 3700000, 0, 3700000), Verdict::OutageStarts);
}

// Another thread's failed call (a beat, the upkeep) speaks through the same
// health: an outage it meets first starts there with the one WARNING, the
// poller's later failures add none, a minute on one report follows, and the
// poller's success ends it once. One that only other threads met ends with
// their next call that gets through. A failure that is no outage's is left
// to its caller, and moves nothing.
TEST(StoreHealthTest, AnOutageMetByAnotherThreadIsToldOnce) {
  testing::LogCapture logs;
  StoreHealth h;
  EXPECT_FALSE(h.note_outside_failure(kCorrupt, 0, 0));
  EXPECT_FALSE(h.note_outside_failure(CoreError::job_not_found("j1"), 0, 0));
  EXPECT_TRUE(h.note_outside_failure(kRefused, 0, 0));
  EXPECT_TRUE(h.note_outside_failure(kRefused, 500, 500));
  EXPECT_EQ(h.note_failure(kRefused, 1000, 0, 1000), Verdict::OutageGoesOn);
  EXPECT_TRUE(h.may_try(1000 + 5000));  // the poll's backoff is the poller's own
  EXPECT_TRUE(h.note_outside_failure(kRefused, kOutageReportEvery.count(), kOutageReportEvery.count()));
  const int64_t past_minute = kOutageReportEvery.count() + 1000;
  EXPECT_EQ(h.note_failure(kRefused, past_minute, 0, past_minute), Verdict::OutageGoesOn);
  EXPECT_EQ(h.note_success(kOutageReportEvery.count() + 2000), kOutageReportEvery.count() + 2000);
  EXPECT_EQ(h.note_success(kOutageReportEvery.count() + 3000), std::nullopt);
  // A round that met no failure of its own (it may not have reached the
  // store) ends no outage another thread met; a call that reached it does.
  EXPECT_TRUE(h.note_outside_failure(kRefused, 100000, 100000));
  EXPECT_EQ(h.note_success(101000), std::nullopt);
  EXPECT_EQ(h.note_outside_success(102000), 2000);
  EXPECT_EQ(h.note_outside_success(103000), std::nullopt);
  std::vector<std::string> lines;
  for (const LogRecord& r : logs.records()) {
    if (r.target == "tarvon_core::scheduler") lines.push_back(r.message.substr(0, 48));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[tarvon] the store is unavailable; retrying with",
                                             "[tarvon] the store is still unavailable after 60",
                                             "[tarvon] the store is unavailable; retrying with"}));
  EXPECT_FALSE(h.gave_up());
}

// An outage counts from the first call that went unanswered: the start of
// the earliest wait the failing thread's own bound cut (unanswered_since),
// not the moment the bound ran out; a failure with no wait cut counts from
// itself.
TEST(StoreHealthTest, AnOutageCountsFromTheFirstWaitThatWentUnanswered) {
  using Steady = std::chrono::steady_clock;
  StoreHealth h;
  {
    const auto now = Steady::now();
    const ScopedCallDeadline round(now - std::chrono::milliseconds(1));
    ASSERT_TRUE(call_deadline::wait_over(now - std::chrono::seconds(8), now));
    EXPECT_EQ(h.note_failure(kRefused, 100000, 0, unanswered_since(100000)), Verdict::OutageStarts);
  }
  const auto ended = h.note_success(112000);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(*ended, 20000);
  EXPECT_LT(*ended, 21000);  // the few milliseconds since the wait was cut
  {
    const auto now = Steady::now();
    const ScopedCallDeadline tick(now - std::chrono::milliseconds(1));
    ASSERT_TRUE(call_deadline::wait_over(now - std::chrono::seconds(3), now));
    EXPECT_TRUE(h.note_loop_failure(kRefused, 200000, unanswered_since(200000)));
  }
  EXPECT_EQ(h.note_failure(kRefused, 201000, 0, 201000), Verdict::OutageGoesOn);
  const auto again = h.note_success(205000);
  ASSERT_TRUE(again.has_value());
  EXPECT_GE(*again, 8000);
  EXPECT_LT(*again, 9000);
  EXPECT_TRUE(h.note_outside_failure(kRefused, 300000, 300000));
  EXPECT_EQ(h.note_outside_success(304000), 4000);
}

// One outage, one length, whichever thread noted it first: a beat that
// began at 9 s and failed at 10 s starts it, and the poll round whose wait
// for the store began 10 s before its failure at 10.5 s moves its start to
// then. A call that began before that outage ended and failed after it
// belongs to the next one, which counts from no earlier than the end. The
// minute's report tells the same length as the end.
TEST(StoreHealthTest, AnOutageCountsFromTheEarliestUnansweredCallOfAnyThread) {
  using Steady = std::chrono::steady_clock;
  StoreHealth h;
  EXPECT_TRUE(h.note_outside_failure(kRefused, 10000, 9000));
  EXPECT_EQ(h.outage_ms(10000), 1000);
  {
    const auto now = Steady::now();
    const ScopedCallDeadline round(now - std::chrono::milliseconds(1));
    ASSERT_TRUE(call_deadline::wait_over(now - std::chrono::seconds(10), now));
    EXPECT_EQ(h.note_failure(kRefused, 10500, 0, unanswered_since(10500)), Verdict::OutageGoesOn);
  }
  EXPECT_GE(h.outage_ms(10500), 10000);
  EXPECT_LT(h.outage_ms(10500), 11000);
  // A later failure that began later moves nothing.
  EXPECT_TRUE(h.note_outside_failure(kRefused, 12000, 11000));
  EXPECT_EQ(h.note_failure(kRefused, 70100, 0, 70100), Verdict::OutageReport);
  EXPECT_GE(h.outage_ms(70100), 69600);
  EXPECT_LT(h.outage_ms(70100), 70600);
  const auto ended = h.note_success(80500);
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(*ended, 80000);
  EXPECT_LT(*ended, 81000);
  EXPECT_TRUE(h.note_outside_failure(kRefused, 81000, 70000));
  EXPECT_EQ(h.note_outside_success(82000), 1500);
}

// An outage the poll loop met (a round, or its tick) is ended by the loop's
// next round that succeeds, not by another thread's call that got through
// meanwhile (a beat of a table no one holds while the loop's table is
// locked): the end is told once, when the worker can claim again.
TEST(StoreHealthTest, AnOutageThePollLoopMetEndsOnlyWithItsRound) {
  for (const bool by_tick : {false, true}) {
    SCOPED_TRACE(by_tick);
    StoreHealth h;
    if (by_tick) {
      EXPECT_TRUE(h.note_loop_failure(kRefused, 0, 0));
    } else {
      EXPECT_EQ(h.note_failure(kRefused, 0, 0, 0), Verdict::OutageStarts);
    }
    EXPECT_TRUE(h.note_outside_failure(kRefused, 1000, 500));
    EXPECT_EQ(h.note_outside_success(12000), std::nullopt);
    EXPECT_EQ(h.outage_ms(15000), 15000) << "the outage still runs";
    EXPECT_EQ(h.note_success(15000), 15000);
    EXPECT_EQ(h.note_outside_success(16000), std::nullopt);
  }
}

// A failure on a thread whose stop has come (its call deadline's shared
// instant passed, which is what cut its call) begins no outage: nothing is
// logged, the outside caller logs its own line at DEBUG, and there is no
// outage to end after.
TEST(StoreHealthTest, ACallTheWorkersOwnStopCutIsNoOutage) {
  testing::LogCapture logs;
  StoreHealth h;
  {
    auto stop = std::make_shared<CallDeadline>();
    stop->set_at_most(std::chrono::steady_clock::now());
    const ScopedCallDeadline bounded(stop);
    EXPECT_EQ(h.note_failure(kRefused, 0, 0, 0), Verdict::OutageGoesOn);
    EXPECT_TRUE(h.note_outside_failure(kRefused, 10, 10));
    EXPECT_TRUE(h.note_loop_failure(kRefused, 20, 20));
    EXPECT_FALSE(h.note_outside_failure(CoreError::job_not_found("j1"), 30, 30));
  }
  EXPECT_TRUE(h.may_try(40));
  EXPECT_EQ(h.note_success(50), std::nullopt);
  EXPECT_EQ(h.note_outside_success(60), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

// A failure the poll loop's own thread met outside a round (its maintenance
// tick) is ended by the loop's next round that succeeds, as a failed round
// is; another thread's is not (that round may not have reached the store).
TEST(StoreHealthTest, AnOutageTheLoopsTickMetEndsWithTheNextRound) {
  StoreHealth h;
  EXPECT_TRUE(h.note_loop_failure(kRefused, 0, 0));
  EXPECT_TRUE(h.note_outside_failure(kRefused, 100, 100));
  EXPECT_EQ(h.note_success(20000), 20000);
  EXPECT_TRUE(h.note_outside_failure(kRefused, 30000, 30000));
  EXPECT_EQ(h.note_success(31000), std::nullopt);
  EXPECT_TRUE(h.note_loop_failure(kRefused, 32000, 32000));
  EXPECT_EQ(h.note_success(33000), 3000);
}

// The rounds of a failing store wait out a pause that doubles with every
// failure; a success lets the next round run at once.
TEST(StoreHealthTest, RoundsBackOffUntilASuccess) {
  StoreHealth h;
  EXPECT_TRUE(h.may_try(0));
  h.note_failure(kRefused, 0, 0, 0);  // 50..100 ms; the lowest with random 0
  EXPECT_FALSE(h.may_try(49));
  EXPECT_TRUE(h.may_try(50));
  h.note_failure(kRefused, 50, 0, 50);  // 100..200 ms
  EXPECT_FALSE(h.may_try(149));
  EXPECT_TRUE(h.may_try(150));
  // At the cap, a random number of half the cap jitters the pause to the whole cap.
  for (int i = 0; i < 20; ++i) h.note_failure(kRefused, 1000, kOutageMaxPause.count() / 2, 1000);
  EXPECT_FALSE(h.may_try(1000 + kOutageMaxPause.count() - 1));
  EXPECT_TRUE(h.may_try(1000 + kOutageMaxPause.count()));
  h.note_success(1001);
  EXPECT_TRUE(h.may_try(1001));
}

// An error the store will keep giving stops the run after a bounded number
// of rounds in a row, once; a passing failure between them starts the count
// again.
TEST(StoreHealthTest, ALastingErrorStopsTheRunAfterBoundedRounds) {
  StoreHealth h;
  for (uint32_t i = 1; i < kLastingFailurePasses; ++i) EXPECT_EQ(h.note_failure(kCorrupt, i, 0, i), Verdict::Lasting);
  EXPECT_EQ(h.note_failure(kRefused, 100, 0, 100), Verdict::OutageStarts);
  for (uint32_t i = 1; i < kLastingFailurePasses; ++i) {
    EXPECT_EQ(h.note_failure(kCorrupt, 200, 0, 200), Verdict::Lasting);
  }
  EXPECT_FALSE(h.gave_up());
  EXPECT_EQ(h.note_failure(kCorrupt, 300, 0, 300), Verdict::Stop);
  ASSERT_TRUE(h.gave_up());
  EXPECT_EQ(h.gave_up()->message(), kCorrupt.message());
  EXPECT_NE(h.note_failure(kCorrupt, 400, 0, 400), Verdict::Stop);  // answered once
  h.note_success(500);                                        // too late: the run is stopping
  EXPECT_TRUE(h.gave_up());
}

}  // namespace
}  // namespace tarvon
