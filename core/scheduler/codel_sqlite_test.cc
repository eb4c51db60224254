// CoDel shedding in poll rounds against a real SQLite store: with target
// 100 ms and interval 1000 ms and every job waiting far longer, the first
// shed comes one interval after the watch starts and the next ones 1000,
// 707, 577 and 500 ms apart; shed jobs land in the dead-letter queue marked
// as shed, and the others are dispatched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/put_back.h"
#include "core/testing/sqlite_scheduler.h"

namespace tarvon {
namespace {

using testing::SqliteScheduler;

TEST(CodelSqlite, ShedsAtTheControlLawsIntervals) {
  SqliteScheduler s({}, 64);
  s.state.codel().configure("emails", 100, 1000);
  const int64_t due = s.t0 - 5000;
  for (int i = 0; i < 20; ++i) s.add("j" + std::to_string(100 + i), "send", "emails", due);

  struct Step {
    int64_t at;  // ms after t0
    bool shed;
  };
  const Step steps[] = {
      {0, false},    {500, false},  {999, false},  {1000, true},  {1500, false}, {1999, false},
      {2000, true},  {2706, false}, {2707, true},  {3283, false}, {3284, true},  {3783, false},
      {3784, true},
  };
  int64_t shed = 0;
  int64_t dispatched = 0;
  for (const Step& step : steps) {
    s.clock.advance(s.t0 + step.at - s.clock.now_ms());
    const bool worked = s.poll();
    if (step.shed) {
      ++shed;
      EXPECT_FALSE(worked) << step.at;
      const std::string sojourn = std::to_string(5000 + step.at);
      EXPECT_EQ(s.count("dead_letter", "error = 'codel: sojourn " + sojourn +
                                            "ms exceeded target 100ms under sustained overload'"),
                1)
          << step.at;
    } else {
      ++dispatched;
      EXPECT_TRUE(worked) << step.at;
    }
    EXPECT_EQ(s.count("dead_letter"), shed) << step.at;
    EXPECT_EQ(static_cast<int64_t>(s.channel->size()), dispatched) << step.at;
  }
  EXPECT_EQ(s.count("dead_letter", R"(metadata = '{"codel":true}' AND shed = 1)"), shed);
  EXPECT_EQ(s.count("jobs", "status = 1"), dispatched);
  EXPECT_EQ(s.count("execution_claims"), dispatched);  // shed jobs never took one

  // A job waiting less than the target ends the dropping state.
  Job fresh = testing::pending_job("fresh", "emails", s.clock.now_ms(), 10);
  fresh.task_name = "send";
  s.db.put_job(fresh);
  EXPECT_TRUE(s.poll());
  EXPECT_FALSE(s.state.codel().state("emails").dropping);
  EXPECT_EQ(s.state.codel().state("emails").first_above_ms, 0);
}

// A claimed job the round gives up before counting it (its shedding
// failed) goes back with the execution claim its claim took. When that
// claim cannot be cleared, the job must not be pending with it: its next
// claim would find the claim held, take the job to running without
// handing it to anyone, and no one would run it while this worker lives.
// Either the job is pending without a claim, or it stays this worker's to
// put back later, and once the store works again it is run.
TEST(CodelSqlite, AJobWhoseClaimCannotBeClearedIsNotPendingWithIt) {
  SqliteScheduler s;
  s.add("a");
  auto claimed = s.db.store().claim_due_jobs({"emails"}, s.t0, std::nullopt, 1, {}, std::string(testing::kWorkerId));
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  ASSERT_EQ(s.claims("a"), 1);
  s.db.exec("CREATE TRIGGER refuse_clear BEFORE DELETE ON execution_claims "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  PollContext ctx = s.poll_context();
  const bool back = put_back_uncounted(ctx, "a", claimed->claimed[0].retry_count, claimed->epochs[0], s.t0);
  const std::vector<UnreturnedJob> unreturned = s.state.take_unreturned();
  if (back) {
    EXPECT_EQ(s.claims("a"), 0) << "pending again, yet still claimed";
    EXPECT_TRUE(unreturned.empty());
  } else {
    ASSERT_EQ(unreturned.size(), 1u);
    EXPECT_EQ(unreturned[0].id, "a");
  }
  s.db.exec("DROP TRIGGER refuse_clear");
  // What the worker's supervisor does with a job left to it.
  for (const UnreturnedJob& job : unreturned) {
    ASSERT_TRUE(s.db.store().put_back_claimed(job.id, job.fence, s.t0, std::nullopt));
  }
  s.clock.advance(1000);
  const std::vector<Job> sent = s.dispatch_all();
  ASSERT_EQ(sent.size(), 1u) << "job a was claimed again but handed to no one (status " << s.status("a") << ")";
  EXPECT_EQ(sent[0].id, "a");
}

}  // namespace
}  // namespace tarvon
