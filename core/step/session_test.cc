/*
 * Drives a step session against an in-memory store: opening it from a recorded journal, deciding
 * whether a step is replayed or must run, and committing runs and sleeps. A test sets fields of a
 * shared MemoryStepState, lets the session act through a store built on that state, then reads the
 * state back to see what reached the store. The recorded steps are set before open(), because the
 * session loads them there. A new step takes two calls: begin_run returns a pending step, and that
 * same value goes to commit_pending_run_step, while sleep_step decides and commits in one call.
 */
#include "core/step/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/log_capture.h"
#include "core/testing/memory_step_store.h"

namespace tarvon {
namespace {

using testing::MemoryStepState;
using testing::MemoryStepStore;

Job job_with(std::optional<std::string> metadata = std::nullopt) {
  Job j;
  j.id = "job1";
  j.metadata = std::move(metadata);
  return j;
}

// Makes a journal with positions 0 to n-1 and keys s#0, s#1 and so on, so n calls of
// begin_run("s") without a key replay exactly these steps. result_bytes sets the size of each
// result and so the byte total the session starts from: runs(16, 262144) starts it at 4194304.
std::vector<RecordedStep> runs(size_t n, size_t result_bytes = 0) {
  std::vector<RecordedStep> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(RecordedStep{"job1", static_cast<int32_t>(i), "s#" + std::to_string(i), StepKind::Run,
                               std::string(result_bytes, 'x'), std::nullopt, 1});
  }
  return out;
}

// The session owns its store, but the state behind the store is shared with the fixture, so a test
// can change the store's answers and read its commits while the session is in use.
struct Fixture {
  std::shared_ptr<MemoryStepState> state = std::make_shared<MemoryStepState>();
  Result<StepSession> open(const Job& job = job_with(), StepLimits limits = StepLimits{}) {
    return StepSession::open(std::make_unique<MemoryStepStore>(state), job, limits);
  }
};

TEST(StepSession, OpeningRefusesAStoreWithoutStepsAndAJournalWithAHole) {
  Fixture f;
  f.state->supports = false;
  auto none = f.open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "config error: job job1 uses durable steps, which this storage backend does not implement");

  Fixture holed;
  holed.state->recorded = runs(3);
  // The positions now read 0, 1, 5. Index 2 is the first whose seq differs from its index, and the
  // message names both numbers.
  holed.state->recorded[2].seq = 5;
  auto hole = holed.open();
  ASSERT_FALSE(hole);
  EXPECT_EQ(hole.error().message(), "config error: job job1 has a hole in its step sequence: position 2 holds seq 5");

  Fixture broken;
  broken.state->load_error = CoreError::storage("disk I/O error");
  EXPECT_EQ(broken.open().error(), CoreError::storage("disk I/O error"));
}

TEST(StepSession, ANewStepRunsOnlyOnAClaimTheStoreConfirmed) {
  struct Case {
    const char* name;
    size_t recorded;  // steps the journal holds; the request is step 0
    bool claim_lost;
    std::optional<CoreError> claim_error;
    std::optional<CoreError> want_error;  // none: a decision
    // How often the store must have been asked about the claim after one begin_run.
    uint32_t checks;
  };
  const Case cases[] = {
      {"NewStepOnAHeldClaim", 0, false, std::nullopt, std::nullopt, 1},
      {"NewStepOnALostClaim", 0, true, std::nullopt, CoreError::claim_lost("job1"), 1},
      {"NewStepWhoseCheckFails", 0, false, CoreError::storage("database is locked"),
       CoreError::storage("database is locked"), 1},
      // A replay runs no body: its recorded result is no side effect.
      {"ReplayOnALostClaim", 1, true, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.state->recorded = runs(c.recorded);
    f.state->claim_lost = c.claim_lost;
    f.state->claim_error = c.claim_error;
    auto s = f.open();
    ASSERT_TRUE(s) << c.name;
    // With one recorded step this call replays s#0 and the claim is not asked about, so even a
    // lost claim does no harm. With an empty journal the same call checks the claim before it
    // hands out a pending step.
    auto d = s->begin_run("s", std::nullopt);
    EXPECT_EQ(f.state->claim_checks, c.checks) << c.name;
    if (c.want_error) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), *c.want_error) << c.name;
    } else {
      ASSERT_TRUE(d) << c.name;
      EXPECT_EQ(d->pending.has_value(), c.recorded == 0) << c.name;
    }
    // begin_run only decides. Nothing is written until the pending step is committed.
    EXPECT_TRUE(f.state->commits.empty()) << c.name;
  }
}

TEST(StepSession, RunKeyComesFromTheOriginMemberOnly) {
  // Metadata that is absent, not JSON or not an object, and a member that is missing, empty or not
  // a string, fall back to the job id. None of them is an error, so opening still succeeds.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "job1"},
      {"not json", "job1"},
      {"[1]", "job1"},
      {R"({"__origin_job_id":""})", "job1"},
      {R"({"__origin_job_id":7})", "job1"},
      {R"({"other":"x"})", "job1"},
      {R"({"__origin_job_id":"first"})", "first"},
  };
  for (const auto& [metadata, want] : cases) {
    Fixture f;
    auto s = f.open(job_with(metadata));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->run_key(), want) << metadata.value_or("(none)");
  }
  Fixture f;
  auto s = f.open(job_with(R"({"__origin_job_id":"first"})"));
  auto d = s->begin_run("charge", "a");
  ASSERT_TRUE(d);
  // The key is the run key, a colon and the step key: "first" and "charge:a" give
  // "first:charge:a". Since the run key is the origin's id here and not "job1", another job with
  // the same origin gets the same key for the same step.
  EXPECT_EQ(d->idempotency_key, "first:charge:a");
  EXPECT_EQ(s->idempotency_key("anything at all"), "first:anything at all");
}

TEST(StepSession, ReplayedStepsComeFromMemoryAndNewOnesCommitInOrder) {
  Fixture f;
  f.state->recorded = runs(1, 3);
  // The first unkeyed step named "fetch" gets the key fetch#0, so the recorded step must carry
  // that key to be replayed.
  f.state->recorded[0].step_key = "fetch#0";
  auto s = f.open();
  ASSERT_TRUE(s);
  // The counters start from the loaded journal, one step of 3 bytes, and not from zero.
  EXPECT_EQ(s->sequence().step_count, 1u);
  EXPECT_EQ(s->sequence().total_bytes, 3u);
  auto replay = s->begin_run("fetch", std::nullopt);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->memoized, "xxx");
  EXPECT_FALSE(replay->pending);
  auto fresh = s->begin_run("save", std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->memoized);
  // Occurrences are counted per name while positions run over the whole job: the first "save" is
  // save#0, but it sits at position 1, after the recorded fetch.
  EXPECT_EQ(fresh->pending, (PendingStep{"save#0", 1, StepKind::Run}));
  ASSERT_TRUE(s->commit_pending_run_step(*fresh->pending, "12345"));
  EXPECT_EQ(s->sequence().step_count, 2u);
  // 3 recorded bytes plus the 5 of "12345".
  EXPECT_EQ(s->sequence().total_bytes, 8u);
  ASSERT_EQ(f.state->commits.size(), 1u);
  EXPECT_EQ(f.state->commits[0].seq, 1);
  EXPECT_EQ(f.state->commits[0].result, "12345");

  // The same decision again reaches the store, then is out of turn; the
  // counters moved once.
  f.state->already = true;
  auto twice = s->commit_pending_run_step(*fresh->pending, "12345");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "config error: step 'save#0' of job job1 was committed out of turn");
  EXPECT_EQ(f.state->commits.size(), 2u);
  EXPECT_EQ(s->sequence().step_count, 2u);
}

TEST(StepSession, AFailedStoreCommitKeepsThePendingStepForAnotherTry) {
  Fixture f;
  auto s = f.open();
  auto d = s->begin_run("fetch", std::nullopt);
  // Set after begin_run, so a pending step exists when the store refuses the commit.
  f.state->fail_with = CoreError::claim_lost("job1");
  EXPECT_EQ(s->commit_pending_run_step(*d->pending, "r").error(), CoreError::claim_lost("job1"));
  // The pending step is cleared and the count raised only once the store has accepted the write.
  // That is why the same PendingStep can be committed again below, without a second begin_run.
  EXPECT_TRUE(s->sequence().pending());
  EXPECT_EQ(s->sequence().step_count, 0u);
  f.state->fail_with.reset();
  EXPECT_TRUE(s->commit_pending_run_step(*d->pending, "r"));
  EXPECT_FALSE(s->sequence().pending());
}

// recorded and recorded_bytes fix the state before the new step, and result_bytes is what that
// step adds, so a case can sit exactly on one limit or just over it.
struct LimitCase {
  const char* what;
  size_t recorded;
  size_t recorded_bytes;  // per recorded step
  size_t result_bytes;
  std::string error;  // empty: committed
};

TEST(StepSession, RunStepLimitsAreCheckedBeforeTheStore) {
  // The default limits are 262144 bytes a step, 4194304 bytes in total and 1000 steps, and a value
  // equal to its limit passes. 16 * 262144 is exactly 4194304, so after 16 full steps an empty
  // result still fits and a single byte does not. 15 full steps and one more full result reach the
  // same total.
  const LimitCase cases[] = {
      {"exactly one step's bytes", 0, 0, 262144, ""},
      {"one byte over a step", 0, 0, 262145, "step 's#0' exceeds the step bytes limit: 262145 > 262144"},
      {"the thousandth step", 999, 0, 1, ""},
      {"the step after a thousand", 1000, 0, 1, "step 's#1000' exceeds the step count limit: 1001 > 1000"},
      {"exactly the total", 16, 262144, 0, ""},
      {"one byte past the total", 16, 262144, 1, "step 's#16' exceeds the total bytes limit: 4194305 > 4194304"},
      {"the total in two parts", 15, 262144, 262144, ""},
  };
  for (const LimitCase& c : cases) {
    Fixture f;
    f.state->recorded = runs(c.recorded, c.recorded_bytes);
    auto s = f.open();
    ASSERT_TRUE(s) << c.what;
    // One call here and c.recorded more in the loop make c.recorded + 1 calls. The first
    // c.recorded of them replay, and the last returns the pending step: with 16 recorded steps it
    // is s#16.
    auto d = s->begin_run("s", std::nullopt);
    // Every recorded step is s#i, so a numbered "s" replays them first.
    for (size_t i = 0; i < c.recorded; ++i) d = s->begin_run("s", std::nullopt);
    ASSERT_TRUE(d && d->pending) << c.what;
    auto r = s->commit_pending_run_step(*d->pending, std::string(c.result_bytes, 'y'));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(f.state->commits.size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::StepLimitExceeded);
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      EXPECT_TRUE(f.state->commits.empty()) << c.what;
      // A step refused for its size or number stays pending, just as it does when the store fails.
      EXPECT_TRUE(s->sequence().pending()) << c.what;
    }
  }
}

TEST(StepSession, ANewSleepPastTheStepCountFailsBeforeTheStore) {
  for (size_t recorded : {999u, 1000u}) {
    Fixture f;
    f.state->recorded = runs(recorded);
    auto s = f.open();
    // Replays the whole journal first, so that the sleep is a new step after it. It is then step
    // 1000 with 999 recorded, which fits, and step 1001 with 1000 recorded, which does not.
    for (size_t i = 0; i < recorded; ++i) ASSERT_TRUE(s->begin_run("s", std::nullopt));
    auto r = s->sleep_step(std::nullopt, std::nullopt, 5000, 1000);
    if (recorded == 999) {
      ASSERT_TRUE(r);
      EXPECT_EQ(s->sequence().step_count, 1000u);
    } else {
      ASSERT_FALSE(r);
      // A sleep without a name is called "sleep" and numbered like other unkeyed steps.
      EXPECT_EQ(r.error().message(), "step 'sleep#0' exceeds the step count limit: 1001 > 1000");
      EXPECT_TRUE(f.state->commits.empty());
    }
  }
}

TEST(StepSession, SleepsTakeTheStoresDeadlineAndReplaysKeepTheCount) {
  Fixture f;
  auto s = f.open();
  auto fresh = s->sleep_step("nap", std::nullopt, 900, 1000);  // a deadline in the past is still recorded
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->elapsed);
  EXPECT_EQ(fresh->wake_at, 900);
  EXPECT_EQ(f.state->commits.at(0).wake_at, 900);
  EXPECT_EQ(s->sequence().step_count, 1u);

  Fixture again;
  again.state->recorded = {RecordedStep{"job1", 0, "nap#0", StepKind::Sleep, std::nullopt, 5000, 1}};
  again.state->sleep_answer = SleepCommitResult{true, 5000};
  auto replay = again.open();
  // The recorded deadline of 5000 wins over the 9999 asked for now. The last argument is the
  // current time, and 1000 is before 5000, so the sleep is still running.
  auto still = replay->sleep_step("nap", std::nullopt, 9999, 1000);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->elapsed);
  EXPECT_EQ(still->wake_at, 5000);
  // The sleep was counted when the journal was loaded, so replaying it must not count it again.
  EXPECT_EQ(replay->sequence().step_count, 1u);

  Fixture woke;
  woke.state->recorded = again.state->recorded;
  auto after = woke.open();
  // The current time equals the recorded deadline, which already counts as elapsed. An elapsed
  // sleep is answered without a commit.
  auto elapsed = after->sleep_step("nap", std::nullopt, 9999, 5000);
  ASSERT_TRUE(elapsed);
  EXPECT_TRUE(elapsed->elapsed);
  EXPECT_EQ(elapsed->wake_at, 5000);
  EXPECT_TRUE(woke.state->commits.empty());
}

TEST(StepSession, FinishWarnsOnlyAboutRecordedStepsNeverReached) {
  Fixture f;
  f.state->recorded = runs(2);
  auto s = f.open();
  // Reaches s#0 only, which leaves s#1 as the one step to warn about.
  ASSERT_TRUE(s->begin_run("s", std::nullopt));
  {
    // The block ends this capture before the second one below begins.
    testing::LogCapture logs;
    s->warn_unreached_steps();
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Warn);
    EXPECT_EQ(records[0].target, kStepSessionLogTarget);
    EXPECT_EQ(records[0].message,
              "job job1 has 1 recorded step(s) its code no longer runs: [s#1]. Recorded: [s#0, s#1]; this attempt "
              "ran: [s#0].");
  }
  // The second call reaches s#1. With no recorded step left over, the same check logs nothing.
  ASSERT_TRUE(s->begin_run("s", std::nullopt));
  testing::LogCapture quiet;
  s->warn_unreached_steps();
  EXPECT_TRUE(quiet.records().empty());
}

}  // namespace
}  // namespace tarvon
