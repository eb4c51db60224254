/*
 * Checks the CoDel shedding rules without a store or real time. The first tests call the free
 * functions directly, with a CodelState that is either fresh and driven through a timeline or set
 * by hand to reach one branch. The later ones run whole job lists through CodelShedder::filter
 * with a sink that records what it is given, then read the queue's state back. Instants are passed
 * in as arguments, so every boundary can be hit to the millisecond.
 */
#include "core/scheduler/codel.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/testing/log_capture.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

// Far from zero, so no deadline computed from it can equal the 0 that marks first_above_ms as not
// watching.
constexpr int64_t kStart = 1'700'000'000'000;

Job job_on(const std::string& id, const std::string& queue, int64_t scheduled_at) {
  Job j;
  j.id = id;
  j.queue = queue;
  j.task_name = "t";
  j.scheduled_at = scheduled_at;
  return j;
}

// Keeps ids and reasons in shed order, so index 0 of both lists is the same job. A job whose id
// equals fail_on gets an error and is not recorded.
class RecordingSink : public CodelShedSink {
 public:
  Result<void> shed(const Job& job, const std::string& reason) override {
    if (job.id == fail_on) return fail(CoreError::storage("disk full"));
    shed_ids.push_back(job.id);
    reasons.push_back(reason);
    return {};
  }
  std::vector<std::string> shed_ids;
  std::vector<std::string> reasons;
  std::string fail_on;
};

TEST(CodelTest, SojournIsClampedAtZeroAndSaturates) {
  EXPECT_EQ(codel_sojourn(1000, 850), 150);
  EXPECT_EQ(codel_sojourn(1000, 5000), 0);  // due in the future
  // The true difference is 10 above the int64 maximum, so plain subtraction would overflow.
  EXPECT_EQ(codel_sojourn(std::numeric_limits<int64_t>::max(), -10), std::numeric_limits<int64_t>::max());
}

TEST(CodelTest, GapFollowsTheSquareRootLaw) {
  struct Case {
    int64_t interval;
    uint32_t count;
    int64_t want;
  };
  // 1000 / sqrt(2) is 707.1 and is truncated to 707. In the last case the interval rounds up to
  // 2^63 as a double, which takes the upper bound's branch instead of the cast.
  const Case cases[] = {
      {1000, 1, 1000}, {1000, 2, 707}, {1000, 3, 577}, {1000, 4, 500}, {1000, 5, 447},
      {1, 9, 1},        // 0.33 raised to 1
      {0, 1, 1},        // 0 raised to 1
      {1000, 0, std::numeric_limits<int64_t>::max()},  // division by zero: infinite
      {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(codel_gap_ms(c.interval, c.count), c.want) << c.interval << "/" << c.count;
}

TEST(CodelTest, ReasonText) {
  EXPECT_EQ(codel_reason(812, 500), "codel: sojourn 812ms exceeded target 500ms under sustained overload");
}

// Every job waits 150 ms against target 100 / interval 1000: the watch starts,
// the first shed comes one interval later, then sheds follow 1000, 707, 577,
// 500 ms apart; a single short wait ends dropping, and the next overload
// re-enters at count - 2.
TEST(CodelTest, SustainedOverloadShedsAtTheControlLawIntervals) {
  const CodelSettings s{100, 1000};
  CodelState st;
  ManualClock clock(kStart);
  struct Step {
    int64_t at;  // offset from kStart
    int64_t sojourn;
    bool shed;
    uint32_t count;
    bool dropping;
  };
  // Pairs such as 2706 and 2707 sit on either side of a deadline. The shed at 3284 sets the next
  // drop to 3784, but the short wait at 3300 ends dropping and keeps count 4. The wait at 3400
  // starts a new watch that ends at 4400; that is 616 ms after 3784, well within 8 intervals, so
  // count resumes at 2 and the next shed is due at 4400 + 707 = 5107.
  const Step steps[] = {
      {0, 150, false, 0, false},     {500, 150, false, 0, false},  {999, 150, false, 0, false},
      {1000, 150, true, 1, true},    {1999, 150, false, 1, true},  {2000, 150, true, 2, true},
      {2706, 150, false, 2, true},   {2707, 150, true, 3, true},   {3283, 150, false, 3, true},
      {3284, 150, true, 4, true},    {3300, 99, false, 4, false},  {3400, 150, false, 4, false},
      {4399, 150, false, 4, false},  {4400, 150, true, 2, true},   {5106, 150, false, 2, true},
      {5107, 150, true, 3, true},
  };
  for (const auto& step : steps) {
    clock.set_now_ms(kStart + step.at);
    const bool shed = codel_should_shed(st, s, step.sojourn, clock.now_ms());
    EXPECT_EQ(shed, step.shed) << "at +" << step.at;
    EXPECT_EQ(st.count, step.count) << "at +" << step.at;
    EXPECT_EQ(st.dropping, step.dropping) << "at +" << step.at;
  }
  // The shed at 5107 raised count to 3, and 1000 / sqrt(3) truncates to 577.
  EXPECT_EQ(st.drop_next_ms, kStart + 5107 + 577);
}

TEST(CodelTest, ShortWaitResetsTheWatch) {
  const CodelSettings s{100, 1000};
  CodelState st;
  EXPECT_FALSE(codel_should_shed(st, s, 150, kStart));
  EXPECT_EQ(st.first_above_ms, kStart + 1000);
  EXPECT_FALSE(codel_should_shed(st, s, 99, kStart + 900));
  EXPECT_EQ(st.first_above_ms, 0);
  // The watch restarts from here, so the old deadline no longer sheds.
  EXPECT_FALSE(codel_should_shed(st, s, 150, kStart + 1000));
  EXPECT_EQ(st.first_above_ms, kStart + 2000);
  EXPECT_FALSE(codel_should_shed(st, s, 100, kStart + 1999));  // exactly the target counts as above
  EXPECT_TRUE(codel_should_shed(st, s, 100, kStart + 2000));
}

TEST(CodelTest, ReentryWithinEightIntervalsResumesAtCountMinusTwo) {
  const CodelSettings s{100, 1000};
  struct Case {
    int64_t after_drop_next;
    uint32_t count_before;
    uint32_t count_after;
  };
  const Case cases[] = {
      {3000, 5, 3},  // recent overload: resume faster
      {9000, 5, 1},  // long ago: start over
      {7999, 5, 3},  // just inside 8 intervals
      {8000, 5, 1},  // exactly 8 intervals is too late
      {1000, 2, 1},  // count below 3 always restarts
  };
  for (const auto& c : cases) {
    CodelState st;
    st.count = c.count_before;
    st.drop_next_ms = kStart;
    const int64_t now = kStart + c.after_drop_next;
    // Nonzero and already past, so the single call below skips the watch and goes straight to
    // entering the dropping state.
    st.first_above_ms = now - 1;  // watched for a full interval already
    EXPECT_TRUE(codel_should_shed(st, s, 150, now));
    EXPECT_EQ(st.count, c.count_after) << c.after_drop_next;
    EXPECT_EQ(st.drop_next_ms, now + codel_gap_ms(1000, c.count_after));
  }
}

TEST(CodelTest, CountSaturates) {
  const CodelSettings s{100, 1000};
  CodelState st;
  // Set by hand, as reaching this count through calls would take over four billion sheds.
  // first_above_ms must be nonzero, or the call would only start a watch, and drop_next_ms equals
  // now, so a shed is due.
  st.dropping = true;
  st.first_above_ms = 1;
  st.count = std::numeric_limits<uint32_t>::max();
  st.drop_next_ms = kStart;
  EXPECT_TRUE(codel_should_shed(st, s, 150, kStart));
  EXPECT_EQ(st.count, std::numeric_limits<uint32_t>::max());
}

TEST(CodelShedderTest, QueuesWithoutSettingsPassUntouched) {
  CodelShedder shedder;
  RecordingSink sink;
  std::vector<Job> jobs{job_on("a", "q", 0), job_on("b", "q", 0)};
  // filter takes the list by value, so jobs stays whole for the comparison and for the second
  // call.
  auto out = shedder.filter(jobs, kStart, sink);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, jobs);
  EXPECT_TRUE(shedder.empty());

  shedder.configure("other", 100, 1000);
  shedder.configure("bad", 0, 1000);   // a non-positive value gives no settings
  shedder.configure("bad2", 100, -1);
  // With settings for another queue present, filter no longer returns early but looks up each job,
  // and q still has none.
  out = shedder.filter(jobs, kStart, sink);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 2u);
  EXPECT_EQ(shedder.state("q"), CodelState{});  // no state made for an unconfigured queue
}

TEST(CodelShedderTest, ShedsThroughTheSinkAndKeepsOrder) {
  testing::LogCapture logs;
  CodelShedder shedder;
  shedder.configure("q", 100, 1000);
  RecordingSink sink;
  ManualClock clock(kStart);
  // Starts the watch.
  ASSERT_TRUE(shedder.filter({job_on("w", "q", kStart - 150)}, clock.now_ms(), sink).has_value());
  // The watch began at kStart, so its deadline is exactly this instant and the next job at or
  // above target is shed.
  clock.advance(1000);
  const int64_t now = clock.now_ms();
  // Job a waited 812 ms and is shed, which moves the next drop to now + 1000. Job b, at 200 ms, is
  // above target but comes before that drop. Job x is on a queue without settings and touches no
  // state.
  std::vector<Job> jobs{job_on("a", "q", now - 812), job_on("x", "free", now - 5000), job_on("b", "q", now - 200),
                        job_on("c", "q", now + 10)};
  auto out = shedder.filter(jobs, now, sink);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].id, "x");
  EXPECT_EQ((*out)[1].id, "b");  // before drop_next: passes
  EXPECT_EQ((*out)[2].id, "c");  // future job: sojourn 0, below target, ends dropping
  EXPECT_EQ(sink.shed_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(sink.reasons[0], "codel: sojourn 812ms exceeded target 100ms under sustained overload");
  EXPECT_TRUE(logs.contains("codel shed a on queue 'q' (sojourn 812ms)"));
  EXPECT_FALSE(shedder.state("q").dropping);
  // Leaving the dropping state keeps count, which a later overload may resume from.
  EXPECT_EQ(shedder.state("q").count, 1u);
}

TEST(CodelShedderTest, FailedShedEndsTheCallAndKeepsTheState) {
  CodelShedder shedder;
  shedder.configure("q", 100, 1000);
  RecordingSink sink;
  sink.fail_on = "a";
  ASSERT_TRUE(shedder.filter({job_on("w", "q", kStart - 150)}, kStart, sink).has_value());
  // Both jobs have waited 1000 ms, and the watch ends at this instant, so a is chosen for shedding
  // and the sink refuses it. The call ends there, before b is looked at.
  auto out = shedder.filter({job_on("a", "q", kStart), job_on("b", "q", kStart)}, kStart + 1000, sink);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), CoreError::storage("disk full").message());
  // dropping was set before the sink was asked, and the error does not undo it.
  EXPECT_TRUE(shedder.state("q").dropping);
  EXPECT_TRUE(sink.shed_ids.empty());
}

}  // namespace
}  // namespace tarvon
