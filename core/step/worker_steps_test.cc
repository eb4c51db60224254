/*
 * Runs worker sessions against a SQLite test store, from opening through commits and sleeps to
 * replay on a later attempt. A test puts in a running job and, where it commits, a claim, and then
 * plays requeues and new claims by updating the tables directly. A session keeps the owner,
 * attempt and epoch it was opened with, so such an update leaves older sessions outdated while a
 * newly opened one can match. Input that must be refused early is tested with a journal that fails
 * the test when it is called.
 */
#include "core/step/worker_steps.h"

#include <gtest/gtest.h>

#include "core/step/storage_journal.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing::SqliteTestStore;
using testing::running_job;

// Each call makes a new handle and journal, so the sessions of a test meet only through the store.
WorkerSteps worker(const SqliteTestStore& s, std::string owner = "w1", std::optional<std::string> ns = std::nullopt) {
  return WorkerSteps(std::move(owner), std::move(ns), storage_step_journal(s.store()));
}

// A journal that fails the test if it is asked anything.
class UntouchedJournal final : public StepJournal {
 public:
  Result<std::optional<Job>> get_job(const std::string&, const std::optional<std::string>&) const override {
    return touched();
  }
  Result<std::vector<RecordedStep>> load_job_steps(const std::string&,
                                                   const std::optional<std::string>&) const override {
    return touched();
  }
  Result<bool> claim_superseded(const std::string&, const StepFence&) const override { return touched(); }
  Result<bool> commit_run_step(const StepWrite&, const StepFence&, const StepLimits&) const override {
    return touched();
  }
  Result<SleepCommitResult> commit_sleep_step(const StepWrite&, const StepFence&, int64_t,
                                              const StepLimits&) const override {
    return touched();
  }

 private:
  // std::unexpected converts to each Result type above, so one helper serves them all. ADD_FAILURE
  // marks the test as failed but does not stop it, so an error still has to be returned.
  static std::unexpected<CoreError> touched() {
    ADD_FAILURE() << "the store was asked";
    return fail(CoreError::other("the store was asked"));
  }
};

TEST(WorkerSteps, WhatNoStoreCouldBeAskedAboutIsRefusedBeforeAnyStoreCall) {
  const auto journal = std::make_shared<const UntouchedJournal>();
  struct Case {
    std::string owner;
    std::string job_id;
    int64_t epoch;
    std::string message;
  };
  // The literals are split after \0 because "\01" would be read as a single octal escape. The
  // explicit length keeps the NUL in the string.
  const Case cases[] = {
      {"w1", std::string("j\0" "1", 3), 5, "config error: job_id must not contain a NUL character: 'j\\x001'"},
      {std::string("w\0" "1", 3), "j1", 5, "config error: owner must not contain a NUL character: 'w\\x001'"},
      {"w1", "j1", -1, "config error: epoch must be at least 0, got -1"},
      {"w1", "j1", INT64_MIN, "config error: epoch must be at least 0, got " + std::to_string(INT64_MIN)},
      // The first fault is the one named.
      {std::string("w\0", 2), std::string("j\0", 2), -1,
       "config error: job_id must not contain a NUL character: 'j\\x00'"},
  };
  for (const Case& c : cases) {
    auto r = WorkerSteps(c.owner, std::nullopt, journal).open_step_session(c.job_id, {0, c.epoch});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(WorkerSteps, OpeningForAGoneOrSupersededAttemptIsAClaimLoss) {
  SqliteTestStore s;
  // The job is on attempt 1 and belongs to the namespace "tenant".
  Job job = running_job("j1", 1000, 1);
  job.ns = "tenant";
  s.put_job(job);
  struct Case {
    std::string id;
    uint32_t attempt;
    std::optional<std::string> ns;
    std::string message;
  };
  // Without a namespace the job is found and only the attempt number is wrong. With the namespace
  // "other" it is not found at all, so even the right attempt reads as a job that no longer
  // exists. The word "job" appears twice because claim_lost puts its own text before the one it is
  // given.
  const Case cases[] = {
      {"nope", 0, std::nullopt, "execution claim lost for job job nope no longer exists"},
      {"j1", 0, std::nullopt, "execution claim lost for job job j1 is on attempt 1 and this one is 0"},
      {"j1", 1, "other", "execution claim lost for job job j1 no longer exists"},
  };
  for (const Case& c : cases) {
    auto r = worker(s, "w1", c.ns).open_step_session(c.id, {c.attempt, 5});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Succeeds although this test puts in no claim: opening compares the attempt number and leaves
  // the claim to later calls.
  EXPECT_TRUE(worker(s, "w1", "tenant").open_step_session("j1", {1, 5}));
}

TEST(WorkerSteps, SessionsCommitUnderTheOwnersClaimAndReplayOnTheNextAttempt) {
  SqliteTestStore s;
  s.put_job(running_job("j1", 1000, 0));
  // The claim names the worker w1 and the epoch 5, which the session below has to match in order
  // to commit.
  s.put_claim({"j1", "w1", 1000, 5, std::nullopt});
  auto session = worker(s).open_step_session("j1", {0, 5});
  ASSERT_TRUE(session);
  auto fetch = session->begin_run("fetch", std::nullopt);
  ASSERT_TRUE(fetch);
  ASSERT_TRUE(session->commit_pending_run_step(*fetch->pending, "data"));

  // Another worker's session for the same attempt is fenced out.
  auto intruder = worker(s, "w2").open_step_session("j1", {0, 5});
  // Opening succeeds for w2 because the attempt number is right. Its owner only matters at the
  // commit.
  ASSERT_TRUE(intruder);
  ASSERT_TRUE(intruder->begin_run("fetch", std::nullopt));  // replayed from the journal
  auto save = intruder->begin_run("save", std::nullopt);
  auto refused = intruder->commit_pending_run_step(*save->pending, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::claim_lost("j1"));
  // The one row is the fetch that w1 committed; the refused save left nothing behind.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 1);

  // A retry of the job (attempt 1, new claim) replays the first step.
  s.exec("UPDATE jobs SET retry_count = 1");
  s.exec("UPDATE execution_claims SET worker_id = 'w3'");
  // The first session still carries w1 and attempt 0, while the tables now say w3 and attempt 1.
  EXPECT_EQ(session->commit_pending_run_step(*session->begin_run("save", std::nullopt)->pending, "y").error(),
            CoreError::claim_lost("j1"));
  auto retry = worker(s, "w3").open_step_session("j1", {1, 5});
  ASSERT_TRUE(retry);
  // Recorded steps belong to the job and not to an attempt, so a new worker on a new attempt gets
  // the result w1 stored.
  EXPECT_EQ(retry->begin_run("fetch", std::nullopt)->memoized, "data");
}

TEST(WorkerSteps, ASessionOpenedUnderAnEpochCommitsNothingOnceTheJobIsClaimedUnderAnother) {
  SqliteTestStore s;
  s.put_job(running_job("j1", 1000, 0));
  s.put_claim({"j1", "w1", 1000, 5, std::nullopt});
  auto first = worker(s).open_step_session("j1", {0, 5});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->commit_pending_run_step(*first->begin_run("fetch", std::nullopt)->pending, "a"));

  // Requeued and claimed again by the same worker on the same attempt: only the epoch differs.
  s.exec("UPDATE execution_claims SET epoch = 6");
  auto second = worker(s).open_step_session("j1", {0, 6});
  ASSERT_TRUE(second);
  // The second session loaded the journal when it was opened, after the first had committed, and
  // so finds this result.
  EXPECT_EQ(second->begin_run("fetch", std::nullopt)->memoized, "a");
  // Both sessions have fetch behind them, so each would write its save at position 1. The refusal
  // of "A" leaves that position free for the "B" committed below.
  auto save = first->begin_run("save", std::nullopt);
  EXPECT_EQ(first->commit_pending_run_step(*save->pending, "A").error(), CoreError::claim_lost("j1"));
  // Opening under the old epoch still succeeds (the job is on that attempt); its sleep is refused.
  auto late = worker(s).open_step_session("j1", {0, 5});
  ASSERT_TRUE(late);
  // Replays the recorded fetch, so that the nap comes after it as a new step.
  late->begin_run("fetch", std::nullopt);
  auto nap = late->sleep_step(std::string("nap"), std::nullopt, 5000, 1000);
  ASSERT_FALSE(nap);
  EXPECT_EQ(nap.error(), CoreError::claim_lost("j1"));
  // A refused sleep must leave no part of its work: no step row is added, the job is not parked,
  // and the claim under epoch 6 is still there.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM job_steps"), 1);
  EXPECT_EQ(s.live_row("j1")->status, JobStatus::Running);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM execution_claims WHERE epoch = 6"), 1);

  ASSERT_TRUE(second->commit_pending_run_step(*second->begin_run("save", std::nullopt)->pending, "B"));
  auto replay = worker(s).open_step_session("j1", {0, 6});
  ASSERT_TRUE(replay);
  // Replays in the recorded order, fetch and then save. The save returns "B", the result of the
  // session whose epoch matched.
  replay->begin_run("fetch", std::nullopt);
  EXPECT_EQ(replay->begin_run("save", std::nullopt)->memoized, "B");
}

TEST(WorkerSteps, ASleepEndsTheClaimAndAWakingAttemptGoesOn) {
  SqliteTestStore s;
  s.put_job(running_job("j1", 1000, 0));
  // This claim has no epoch, and the sleep of a session opened under epoch 5 is still accepted.
  s.put_claim({"j1", "w1", 1000, std::nullopt, std::nullopt});
  auto session = worker(s).open_step_session("j1", {0, 5});
  // No name and no key, a deadline of 5000 and a current time of 1000.
  auto slept = session->sleep_step(std::nullopt, std::nullopt, 5000, 1000);
  ASSERT_TRUE(slept) << slept.error().message();
  EXPECT_FALSE(slept->elapsed);
  // Committing the sleep also takes the job out of Running and schedules it for the deadline.
  EXPECT_EQ(s.live_row("j1")->status, JobStatus::Pending);
  EXPECT_EQ(s.live_row("j1")->scheduled_at, 5000);

  s.exec("UPDATE jobs SET status = 1");
  // The job is running again on the same attempt number, since a sleep does not raise the retry
  // count. No new claim is put in for w2, and none is needed, because replaying an elapsed sleep
  // commits nothing.
  auto woke = worker(s, "w2").open_step_session("j1", {0, 5});
  // The 99999 asked for is ignored in favour of the recorded 5000, which the current time has just
  // reached.
  auto after = woke->sleep_step(std::nullopt, std::nullopt, 99999, 5000);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->elapsed);
  EXPECT_EQ(after->wake_at, 5000);
  // The replay must not park the job a second time.
  EXPECT_EQ(s.live_row("j1")->status, JobStatus::Running);
}

}  // namespace
}  // namespace tarvon
