/*
 * Exercises durable steps: a running job commits its run and sleep steps by position and key, and
 * a later attempt replays them. Each commit passes a fence that checks the job and its claim, then
 * the record already stored, then the limits on count and bytes. The tests mostly build a claimed
 * job j1, commit through the store, and read the tables directly to see what was or was not
 * written. A sleep also parks the job and drops its claim, so a test that goes on afterwards has
 * to set the job running again.
 */
#include "core/storage/sqlstore/steps.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::RunStore;
using testing::running_job;

// Worker, attempt, epoch and namespace, in that order. An empty epoch or namespace is not
// compared, which is why this fence passes on a claim with epoch 7.
const StepFence kOwner{"w1", 0, std::nullopt, std::nullopt};

// Leaves the result unset when none is given, so that tests can tell an absent result from an
// empty one.
StepWrite run_write(const std::string& key, int32_t seq, const std::optional<std::string>& result) {
  StepWrite w{"j1", key, std::nullopt, seq, StepKind::Run};
  if (result) w.result = *result;
  return w;
}

StepWrite sleep_write(const std::string& key, int32_t seq) { return StepWrite{"j1", key, std::nullopt, seq, StepKind::Sleep}; }

// A running job j1 on attempt 0 claimed by w1.
RunStore& claimed(RunStore& s, int32_t attempt = 0) {
  s.insert(running_job("j1", 1000, attempt));
  // The last argument is the claim's epoch, which the fence cases below mismatch on purpose with
  // 8.
  s.claim_row("j1", "w1", 1000, 7);
  return s;
}

// `n` run rows at positions 0..n-1 ("k0", "k1", ...), each counted as
// `bytes` result bytes.
void record_runs(const RunStore& s, int n, int64_t bytes) {
  // Writes result_len without any result, so the byte limits can be reached without storing
  // megabytes. The recursion starts from one row, so n must be at least 1.
  s.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
         ") INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
         "SELECT 'row' || i, 'j1', 'k' || i, i, 'run', " + std::to_string(bytes) + ", 1 FROM n");
}

// Yields false when the step is newly stored and true when the same step was already there.
Result<bool> run(const RunStore& s, const std::string& key, int32_t seq, const std::optional<std::string>& result,
                 const StepFence& fence = kOwner) {
  return s.store().commit_run_step(run_write(key, seq, result), fence, StepLimits{});
}

TEST(SqliteSteps, RunStepsCommitInOrderAndReplayByteForByte) {
  RunStore s;
  claimed(s);
  for (int i = 0; i < 3; ++i) {
    auto r = run(s, "k" + std::to_string(i), i, "v" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps WHERE job_id = 'j1' AND kind = 'run' AND result_len = 2"), 3);
  // Committing the same key, position and bytes again is a replay: it reports true, and the row
  // count stays at 3.
  EXPECT_EQ(run(s, "k1", 1, "v1"), true);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 3);

  auto loaded = s.store().load_job_steps("j1", std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[2].step_key, "k2");
  EXPECT_EQ((*loaded)[2].seq, 2);
  EXPECT_EQ((*loaded)[2].result, "v2");
  EXPECT_EQ((*loaded)[2].kind, StepKind::Run);
}

TEST(SqliteSteps, ARunWithoutResultReplaysAsTheSameStep) {
  RunStore s;
  claimed(s);
  EXPECT_EQ(run(s, "k0", 0, std::nullopt), false);
  EXPECT_EQ(run(s, "k0", 0, std::nullopt), true);
  EXPECT_EQ(run(s, "k0", 0, ""), true);  // an empty result and none are the same bytes
}

// One commit that contradicts the record, with the exact message it must give.
struct DivergenceCase {
  const char* what;
  std::string key;
  int32_t seq;
  std::string result;
  std::string message;
};

// Each case starts with k0 and k1 stored at positions 0 and 1, so the only position open for a new
// step is 2. The first case skips it, the next two contradict a stored step, and the last has the
// right position but a key already used.
TEST(SqliteSteps, CommitsThatBreakTheRecordDivergeAndWriteNothing) {
  const DivergenceCase cases[] = {
      {"a gap", "k3", 3, "x", "step divergence on job j1 at position 3: expected position 2, found position 3"},
      {"other bytes", "k0", 0, "changed",
       "step divergence on job j1 at position 0: expected the stored result of 'k0', found a different result for "
       "the same step"},
      {"another key at a recorded position", "other", 1, "v1",
       "step divergence on job j1 at position 1: expected a run step 'k1', found a run step 'other'"},
      {"a recorded key at a new position", "k0", 2, "v0",
       "step divergence on job j1 at position 2: expected an unused step key, found 'k0', already committed at "
       "position 0"},
  };
  for (const DivergenceCase& c : cases) {
    RunStore s;
    claimed(s);
    ASSERT_TRUE(run(s, "k0", 0, "v0"));
    ASSERT_TRUE(run(s, "k1", 1, "v1"));
    auto r = run(s, c.key, c.seq, c.result);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::StepDivergence) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // Still the two original rows: a diverging commit neither adds a step nor replaces one.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 2) << c.what;
  }
}

TEST(SqliteSteps, ARunAtAPositionRecordedAsASleepNamesBoth) {
  RunStore s;
  claimed(s);
  ASSERT_TRUE(s.store().commit_sleep_step(sleep_write("nap", 0), kOwner, 5000, StepLimits{}));
  // The sleep left the job pending, and the fence would refuse the commit before the record was
  // compared. Status 1 is running. The claim went too, so this commit takes a new one.
  s.exec("UPDATE jobs SET status = 1");
  auto r = run(s, "nap", 0, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "step divergence on job j1 at position 0: expected a sleep step 'nap', found a run step 'nap'");
}

// Rows recorded beforehand, the bytes each counts for, and the size of the one new result.
struct LimitCase {
  const char* what;
  int recorded;
  int64_t recorded_bytes;  // per row
  size_t result_bytes;
  std::string error;  // empty: committed
};

TEST(SqliteSteps, StepCountAndTotalBytesLimits) {
  // The byte cases sit on the edge: 16 rows of 262143 bytes make 4194288, so 16 more reach exactly
  // 4194304 and pass, while 17 more give 4194305 and fail. The count works the same way: after 999
  // rows one more is allowed, after 1000 it is not.
  const LimitCase cases[] = {
      {"the thousandth step", 999, 0, 1, ""},
      {"the step after a thousand", 1000, 0, 1, "step 'new' exceeds the step count limit: 1001 > 1000"},
      {"exactly the total", 16, 262143, 16, ""},
      {"one byte past the total", 16, 262143, 17, "step 'new' exceeds the total bytes limit: 4194305 > 4194304"},
  };
  for (const LimitCase& c : cases) {
    RunStore s;
    claimed(s);
    record_runs(s, c.recorded, c.recorded_bytes);
    // Uses the next free position, as any other would fail as a divergence before showing the
    // limit.
    auto r = run(s, "new", c.recorded, std::string(c.result_bytes, 'x'));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), c.recorded + 1) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::StepLimitExceeded) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), c.recorded) << c.what;
    }
  }
  // The thousand-and-first step is refused for a sleep too.
  RunStore s;
  claimed(s);
  record_runs(s, 1000, 0);
  auto nap = s.store().commit_sleep_step(sleep_write("nap", 1000), kOwner, 5000, StepLimits{});
  ASSERT_FALSE(nap);
  EXPECT_EQ(nap.error().message(), "step 'nap' exceeds the step count limit: 1001 > 1000");
  // The refused sleep did not park the job, which is still running.
  EXPECT_EQ(s.count("SELECT status FROM jobs"), 1);
}

// The result is one byte over the limit. Getting the size error, and not a lost claim, shows which
// check runs first.
TEST(SqliteSteps, AnOversizedResultIsRefusedBeforeTheDatabase) {
  RunStore s;  // no job at all: the fence would refuse, but the size check comes first
  auto r = run(s, "big", 0, std::string(262145, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "step 'big' exceeds the step bytes limit: 262145 > 262144");
}

// One way to lose the claim: a change to the tables after claiming, a fence that does not match,
// or both.
struct FenceCase {
  const char* what;
  std::string setup;  // SQL run after the job is claimed
  StepFence fence;
};

// Every mismatch gives the same lost-claim error for run and sleep steps alike, so a stale worker
// can tell only that the job is no longer its own.
TEST(SqliteSteps, CommitsFromAnAttemptThatLostItsClaimWriteNothing) {
  const FenceCase cases[] = {
      {"retried past this attempt", "UPDATE jobs SET retry_count = 2", StepFence{"w1", 1, std::nullopt, std::nullopt}},
      {"another attempt number", "", StepFence{"w1", 3, std::nullopt, std::nullopt}},
      {"claimed by another worker", "UPDATE execution_claims SET worker_id = 'w2'", kOwner},
      {"another epoch", "", StepFence{"w1", 0, 8, std::nullopt}},
      {"not running", "UPDATE jobs SET status = 0", kOwner},
      {"gone", "DELETE FROM jobs", kOwner},
      {"another namespace", "", StepFence{"w1", 0, std::nullopt, "elsewhere"}},
  };
  for (const FenceCase& c : cases) {
    RunStore s;
    // Only the first case starts on attempt 1, so that its fence would match until the setup moves
    // the job on to attempt 2. The others start on attempt 0.
    claimed(s, c.fence.attempt == 1 ? 1 : 0);
    if (!c.setup.empty()) s.exec(c.setup);
    auto r = run(s, "k0", 0, "v", c.fence);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), CoreError::claim_lost("j1")) << c.what;
    auto nap = s.store().commit_sleep_step(sleep_write("nap", 0), c.fence, 5000, StepLimits{});
    ASSERT_FALSE(nap) << c.what;
    EXPECT_EQ(nap.error().kind(), CoreError::Kind::ClaimLost) << c.what;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 0) << c.what;
  }
}

// With no claim row the first commit creates one for its worker. That claim then binds: w2 is
// refused although its attempt number matches.
TEST(SqliteSteps, ACommitWithoutAClaimRowAdoptsTheJobForItsOwner) {
  RunStore s;
  s.insert(running_job("j1", 1000, 0));
  ASSERT_TRUE(run(s, "k0", 0, "v"));
  EXPECT_EQ(s.text("SELECT worker_id FROM execution_claims WHERE job_id = 'j1'"), "w1");
  EXPECT_EQ(run(s, "k1", 1, "v", StepFence{"w2", 0, std::nullopt, std::nullopt}).error(), CoreError::claim_lost("j1"));
}

TEST(SqliteSteps, ASleepParksTheJobAndAReplayKeepsTheFirstDeadline) {
  RunStore s;
  claimed(s);
  auto first = s.store().commit_sleep_step(sleep_write("nap", 0), kOwner, 5000, StepLimits{});
  ASSERT_TRUE(first) << first.error().message();
  // The pair holds whether this was a replay and the deadline in force.
  EXPECT_EQ(*first, (SleepCommitResult{false, 5000}));
  auto parked = s.live("j1");
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->status, JobStatus::Pending);
  EXPECT_EQ(parked->scheduled_at, 5000);
  EXPECT_FALSE(parked->started_at);
  // Parking releases the claim, so another worker can take the job once it is due.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(s.count("SELECT wake_at FROM job_steps WHERE kind = 'sleep' AND result IS NULL AND result_len = 0"), 5000);

  // The next attempt runs it again under a new claim: the stored deadline holds.
  s.exec("UPDATE jobs SET status = 1, started_at = 6000");
  s.claim_row("j1", "w2", 6000, 9);
  // Asks for a wake time of 99999, but the sleep is already on record, so 5000 is returned and
  // scheduled again. Without this each retry would push the deadline further out.
  auto again = s.store().commit_sleep_step(sleep_write("nap", 0), StepFence{"w2", 0, std::nullopt, std::nullopt},
                                           99999, StepLimits{});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (SleepCommitResult{true, 5000}));
  EXPECT_EQ(s.live("j1")->scheduled_at, 5000);
  EXPECT_EQ(s.live("j1")->status, JobStatus::Pending);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 1);
}

// A pending job has no claim to adopt either: the refused sleep leaves no claim row behind, and
// the schedule stays at 1000.
TEST(SqliteSteps, ASleepOnAJobThatIsNotRunningFailsAndWritesNoRow) {
  RunStore s;
  s.insert(testing::pending_job("j1"));
  auto r = s.store().commit_sleep_step(sleep_write("nap", 0), kOwner, 5000, StepLimits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::claim_lost("j1"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims"), 0);
  EXPECT_EQ(s.live("j1")->scheduled_at, 1000);
}

TEST(SqliteSteps, LoadingWithANamespaceSeesOnlyItsRows) {
  RunStore s;
  Job job = running_job("j1", 1000, 0);
  job.ns = "tenant";
  s.insert(job);
  ASSERT_TRUE(run(s, "k0", 0, "v", StepFence{"w1", 0, std::nullopt, "tenant"}));
  // This row is given no namespace, so the scoped load below skips it and the load without a
  // namespace returns it.
  s.exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
         "VALUES ('x', 'j1', 'stray', 1, 'Sleep', 0, 1)");
  auto scoped = s.store().load_job_steps("j1", std::string("tenant"));
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 1u);
  EXPECT_EQ(s.text("SELECT namespace FROM job_steps WHERE seq = 0"), "tenant");
  auto all = s.store().load_job_steps("j1", std::nullopt);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].kind, StepKind::Run);  // only exactly "sleep" is a sleep
}

}  // namespace
}  // namespace tarvon
