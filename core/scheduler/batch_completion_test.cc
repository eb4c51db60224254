/*
 * Exercises handle_result_batch against a fake store, plus plan_result_event on its own at the
 * end. A typical case puts jobs in flight, makes chosen store operations fail by name, hands over
 * a batch and then checks the reports by input position. The store and the events object write to
 * one shared call log, so a case can also show which road was taken and that writes came before
 * events. State and log outlive a single run within a test, so tests that loop over cases either
 * count across all of them or clear the log themselves.
 */
#include "core/scheduler/batch_completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/fake_result_store.h"
#include "core/testing/result_fixture.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::task_failure;

// Adds to the shared fixture a way to run one batch and a filter for the call log. Successes built
// here run as "task" on purpose: the breaker configuration below is stored under that same name.
class BatchCompletionTest : public testing::ResultHandlingTest {
 protected:
  BatchCompletionTest() : ResultHandlingTest(std::nullopt, 0) {}

  // The context is rebuilt for each call over the same fixture state, so a second run sees what
  // the first left behind. Without events the handler gets a null pointer, which is how a
  // scheduler with no events hub calls it.
  std::vector<Result<ResultOutcome>> run(std::vector<TaskOutcome> outcomes, bool with_events = true) {
    ResultContext c = ctx();
    return handle_result_batch(c, std::move(outcomes), with_events ? &events_ : nullptr);
  }

  // Carries no attempt identity, so the fence has to come from what the scheduler and the store
  // know of the job. The wall time of 3 is the value the completed reports are compared with.
  static TaskSuccess ok(const std::string& id) { return TaskSuccess{id, "task", Bytes("r"), 3}; }
  void run_task_under_a_breaker() {
    TaskConfig config;
    config.circuit_breaker.enabled = true;
    state_.set_task_config("task", config);
  }

  // The calls of the shared log (the store's and the events') that start
  // with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const { return store_.calls_of(prefix); }
};

// With no outcomes both batch steps return before touching the store; without those early returns
// an empty complete_jobs call would show up in the log.
TEST_F(BatchCompletionTest, EmptyBatchCallsNothing) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_TRUE(log_->empty());
}

TEST_F(BatchCompletionTest, SuccessesCompleteInOneStoreCall) {
  dispatch("a", 1);
  dispatch("b", 2);
  dispatch("c", 3);
  auto reports = run({ok("a"), ok("b"), ok("c")});
  ASSERT_EQ(reports.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(reports[i].has_value());
    // The expected ids follow the input order: i = 1 gives "b", so a report stored in the wrong
    // slot fails here.
    EXPECT_EQ(*reports[i], ResultOutcome::completed(std::string(1, static_cast<char>('a' + i)), "task", 3));
  }
  EXPECT_EQ(calls("complete_jobs"), std::vector<std::string>{"complete_jobs:a,b,c"});
  // The trailing colon matters: it matches the per-job call and leaves out "complete_jobs:", which
  // would otherwise be found too.
  EXPECT_TRUE(calls("complete_job:").empty());
  EXPECT_TRUE(calls("clear_claim").empty());  // the batch path leaves side records to the store
  EXPECT_TRUE(calls("metric").empty());
  EXPECT_TRUE(calls("fence").empty());  // checked inside the batch's own call
  EXPECT_TRUE(calls("breaker_ok").empty());  // the task runs without a breaker
  EXPECT_EQ(store_.completed.size(), 3u);
}

// A job dispatched again while its earlier call ran on (requeued: the same
// retry count, a new claim) has both outcomes in one batch: each is fenced
// with its own dispatch, on the batch's road and on the per-job one, so the
// earlier one is dropped and the later one completes the job.
TEST_F(BatchCompletionTest, TwoDispatchesOfOneJobInOneBatchSettleAsTheirOwn) {
  // Two independent choices, whether the earlier outcome is a failure and whether the batch call
  // is refused, give the four combinations below.
  struct Case {
    const char* id;
    bool earlier_fails;
    bool per_job;  // the batch's store call fails: each success is fenced and completed alone
  };
  const Case cases[] = {
      {"two-successes", false, false},
      {"two-successes-per-job", false, true},
      {"earlier-failure", true, false},
      {"earlier-failure-per-job", true, true},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    const std::string id = c.id;
    // The retry count is 0 for both dispatches, so only the claim, 1 against 2, tells them apart.
    // Matching outcomes by job id or retry count alone would let the earlier one settle under the
    // later claim.
    const AttemptIdentity earlier = state_.register_in_flight(id, "task", "q", 0, 1);
    const AttemptIdentity later = dispatch(id, 2);
    store_.fail_ops.clear();
    // The store's default batch error must not count as unavailable, or both successes would
    // report that error and the per-job road would not be reached.
    if (c.per_job) store_.fail_ops = {"complete_jobs"};
    TaskOutcome first = TaskSuccess{id, "task", Bytes("earlier"), 3, earlier};
    if (c.earlier_fails) first = TaskFailure{id, "boom", "task", 3, 0, 3, true, false, earlier};
    auto reports = run({first, TaskSuccess{id, "task", Bytes("later"), 3, later}});
    ASSERT_EQ(reports.size(), 2u) << id;
    ASSERT_TRUE(reports[0].has_value()) << id;
    EXPECT_EQ(*reports[0], ResultOutcome::superseded(id)) << id;
    ASSERT_TRUE(reports[1].has_value()) << id;
    EXPECT_EQ(reports[1]->kind, ResultOutcomeKind::Completed) << id;
    EXPECT_EQ(store_.results[id], Bytes("later")) << id;
    // A stale failure that was still acted on would queue the job again while its later dispatch
    // is completing it.
    EXPECT_FALSE(store_.called("schedule_retry:" + id)) << id;
    // Both registrations must be gone, the superseded one included; one left behind would keep a
    // finished attempt listed as in flight.
    EXPECT_TRUE(state_.in_flight().empty()) << id;
    EXPECT_TRUE(logs.contains("dropping superseded result for job " + id +
                              " from attempt 0 (owner worker-a, epoch Some(1))"))
        << id;
  }
  // Only the completions were published: a superseded report publishes nothing.
  EXPECT_EQ(calls("event:job.completed").size(), 4u);
  // The log is not cleared between cases, so this covers the two cases whose earlier outcome was a
  // failure.
  EXPECT_TRUE(calls("event:job.failed").empty());
}

TEST_F(BatchCompletionTest, ATaskRunUnderABreakerCountsEachSuccess) {
  run_task_under_a_breaker();
  dispatch("a", 1);
  dispatch("b", 2);
  auto reports = run({ok("a"), ok("b")});
  // One breaker call per completed verdict: two successes of the same task are not merged into
  // one.
  EXPECT_EQ(calls("breaker_ok"), (std::vector<std::string>{"breaker_ok:task", "breaker_ok:task"}));
}

// A batch the store refused for a reason that does not pass (one record it
// could not take) is taken apart: each success is fenced and completed on
// its own.
TEST_F(BatchCompletionTest, FailedBatchFallsBackJobByJob) {
  testing::LogCapture logs;
  dispatch("a", 1);
  dispatch("b", 2);
  dispatch("c", 3);
  // Two separate failures: the batch call is refused as a whole, then b is refused again when it
  // is tried alone.
  store_.fail_ops = {"complete_jobs", "complete_job:b"};
  // This error carries no unavailable condition, so fail_all_while_unavailable returns false and
  // the batch is taken apart.
  store_.batch_error = CoreError::json("expected a value at line 1 column 1");
  auto reports = run({ok("a"), ok("b"), ok("c")});
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_TRUE(reports[0].has_value());
  EXPECT_EQ(reports[0]->kind, ResultOutcomeKind::Completed);
  ASSERT_FALSE(reports[1].has_value());
  EXPECT_EQ(reports[1].error(), CoreError::storage("complete failed"));
  ASSERT_TRUE(reports[2].has_value());
  EXPECT_EQ(reports[2]->kind, ResultOutcomeKind::Completed);
  // The error for b does not end the loop; c is still tried after it.
  EXPECT_EQ(calls("complete_job:"),
            (std::vector<std::string>{"complete_job:a", "complete_job:b", "complete_job:c"}));
  EXPECT_EQ(calls("metric"), (std::vector<std::string>{"metric:a:ok", "metric:c:ok"}));
  EXPECT_TRUE(logs.contains("batch complete failed; finalizing successes per job: " + store_.batch_error.message()));
  // The error report publishes nothing; the others their completion.
  EXPECT_EQ(calls("event:"), (std::vector<std::string>{"event:job.completed:a", "event:job.completed:c"}));
}

// A batch the store could not take for a passing reason gives every success
// that error, to be written again later; nothing is tried job by job.
TEST_F(BatchCompletionTest, ABatchRefusedForAPassingReasonFailsEverySuccess) {
  // The two errors are of different kinds and share only the unavailable condition, so the
  // decision must rest on that condition and not on the kind or the message.
  const CoreError cases[] = {
      CoreError::storage("database is locked").with_store_condition({.unavailable = true}),
      CoreError::other("Redis connection error: I/O error: Connection refused")
          .with_store_condition({.unavailable = true}),
  };
  for (const CoreError& refused : cases) {
    testing::FakeResultStore store(log_);
    // The store of each round writes to the fixture's log, so the calls of the round before have
    // to go first.
    log_->clear();
    store.add_running("a", "q", testing::kResultWorker, 1);
    store.add_running("b", "q", testing::kResultWorker, 2);
    state_.register_in_flight("a", "task", "q", 0, 1);
    state_.register_in_flight("b", "task", "q", 0, 2);
    store.fail_ops = {"complete_jobs"};
    store.batch_error = refused;
    // Built by hand because the batch must go to this round's own store, while run() uses the
    // fixture's context.
    ResultContext c{state_, store, clock_, random_};
    auto reports = handle_result_batch(c, {ok("a"), ok("b")}, &events_);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) {
      ASSERT_FALSE(r.has_value()) << refused.message();
      EXPECT_EQ(r.error(), refused);
    }
    EXPECT_TRUE(store.calls_of("complete_job:").empty()) << refused.message();
    // The per-job road starts with a fence check, so no fence call means it was not even begun.
    EXPECT_TRUE(store.calls_of("fence").empty()) << refused.message();
    EXPECT_TRUE(store.calls_of("event:").empty()) << refused.message();
    EXPECT_TRUE(store.completed.empty());
  }
}

// On the per-job road a fence that cannot be checked fails that success:
// it is written again later, never completed unfenced.
TEST_F(BatchCompletionTest, AFenceThatCannotBeCheckedFailsItsSuccess) {
  dispatch("a", 1);
  dispatch("b", 2);
  store_.fail_ops = {"complete_jobs", "fence:a"};
  store_.batch_error = CoreError::json("expected a value at line 1 column 1");
  auto reports = run({ok("a"), ok("b")});
  ASSERT_FALSE(reports[0].has_value());
  EXPECT_EQ(reports[0].error(), CoreError::storage("fence unavailable"));
  ASSERT_TRUE(reports[1].has_value());
  EXPECT_EQ(reports[1]->kind, ResultOutcomeKind::Completed);
  // The failed fence check skips the completion of a, and the loop still goes on to b.
  EXPECT_EQ(calls("complete_job:"), std::vector<std::string>{"complete_job:b"});
  EXPECT_FALSE(store_.completed.contains("a"));
  // Written again once the store answers, still fenced with the claim it ran under.
  store_.fail_ops.clear();
  // The job is not dispatched again in between, and the outcome brings no attempt of its own.
  auto again = run({ok("a")});
  ASSERT_TRUE(again[0].has_value());
  EXPECT_EQ(again[0]->kind, ResultOutcomeKind::Completed);
  EXPECT_TRUE(store_.completed.contains("a"));
}

TEST_F(BatchCompletionTest, SupersededSuccessWritesNothingAndTheOthersComplete) {
  testing::LogCapture logs;
  dispatch("a", 1);
  dispatch("b", 2);
  // Another owner now holds the claim of a, while its result comes from the dispatch by worker-a,
  // so the store answers ClaimLost for it. The claim of b is untouched.
  store_.claims["a"] = testing::FakeClaim{"worker-b", 1, 50};
  // The job "ghost" was not dispatched at all, which makes the store answer NotFound for it.
  auto reports = run({ok("a"), ok("b"), ok("ghost")});
  ASSERT_TRUE(reports[0].has_value());
  EXPECT_EQ(*reports[0], ResultOutcome::superseded("a"));
  ASSERT_TRUE(reports[1].has_value());
  EXPECT_EQ(reports[1]->kind, ResultOutcomeKind::Completed);
  ASSERT_FALSE(reports[2].has_value());
  EXPECT_EQ(reports[2].error(), CoreError::job_not_found("ghost"));
  // All three ids reach the store: nothing is filtered out beforehand, because the verdicts come
  // from the store's own transaction.
  EXPECT_EQ(calls("complete_jobs"), std::vector<std::string>{"complete_jobs:a,b,ghost"});
  EXPECT_FALSE(store_.completed.contains("a"));
  EXPECT_TRUE(logs.contains("dropping superseded result for job a from attempt 0 (owner worker-a, epoch Some(1))"));
  // Two different reasons keep the others silent: the superseded report of a plans no event kinds,
  // and ghost has an error report, which publish skips.
  EXPECT_EQ(calls("event:"), std::vector<std::string>{"event:job.completed:b"});
}

TEST_F(BatchCompletionTest, MixedOutcomesReportInInputOrderAndEventsFollowAllWrites) {
  dispatch("s1", 1);
  dispatch("f1", 2);
  dispatch("s2", 3);
  dispatch("d1", 4);
  dispatch("c1", 5);
  Job child;
  child.id = "child";
  // The child hangs on d1, the failure with no retries left, so its cancellation must follow from
  // the death of that job and not from the retry of f1.
  store_.dependents["d1"] = {child};
  // Covers three roads at once: s1 and s2 share the batch completion, f1 and d1 are failures that
  // end in a retry and a death, and c1 goes through handle_result.
  auto reports =
      run({ok("s1"), task_failure("f1"), ok("s2"), task_failure("d1", 3, 3), TaskCancelled{"c1", "task", 1}});
  ASSERT_EQ(reports.size(), 5u);
  const ResultOutcomeKind want[] = {ResultOutcomeKind::Completed, ResultOutcomeKind::Retrying,
                                    ResultOutcomeKind::Completed, ResultOutcomeKind::Dead,
                                    ResultOutcomeKind::Cancelled};
  const char* ids[] = {"s1", "f1", "s2", "d1", "c1"};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(reports[i].has_value()) << i;
    EXPECT_EQ(reports[i]->kind, want[i]) << i;
    EXPECT_EQ(reports[i]->job_id, ids[i]) << i;
  }
  // Non-success writes happen while walking, the batch completion after
  // them, every event after the last store write, in input order, with the
  // dead job's own events before its dependent's cancellation.
  size_t last_write = 0;
  // Starts past the end so that the first event found lowers it. Everything in the log that is not
  // an event counts as store work, reads included.
  size_t first_event = log_->size();
  for (size_t i = 0; i < log_->size(); ++i) {
    if ((*log_)[i].rfind("event:", 0) == 0) {
      first_event = std::min(first_event, i);
    } else {
      last_write = i;
    }
  }
  EXPECT_LT(last_write, first_event);
  EXPECT_EQ(calls("event:"), (std::vector<std::string>{
                                 "event:job.completed:s1", "event:job.failed:f1", "event:job.retrying:f1",
                                 "event:job.completed:s2", "event:job.failed:d1", "event:job.dead:d1",
                                 "event:job.cancelled:child:dependency failed", "event:job.cancelled:c1"}));
  const auto& all = *log_;
  // A call that is not in the log gets the log's size as its position, so a missing retry or
  // cancellation fails the comparisons below.
  auto pos = [&](const std::string& call) { return std::find(all.begin(), all.end(), call) - all.begin(); };
  // Holds whether f1 is handled alone during the walk or settled with the batch's failures, since
  // settle_failures runs before complete_successes.
  EXPECT_LT(pos("schedule_retry:f1@" + std::to_string(testing::kResultNow)), pos("complete_jobs:s1,s2"));
  EXPECT_LT(pos("cancel:c1"), pos("complete_jobs:s1,s2"));
}

// A result longer than the store keeps fails its attempt like a raised
// exception: retried or dead-lettered by the retries its dispatch recorded
// (or, without an entry, the stored job's), its bytes never written. One at
// the bound completes beside it.
TEST_F(BatchCompletionTest, AResultOverTheStoreBoundFailsItsAttemptAndWritesNothingOfIt) {
  // The bound is 1048576 bytes, and the oversized results are one byte longer, 1048577, which is
  // the number the message must show.
  constexpr uint64_t kBound = 1024 * 1024;
  const std::string over = "task 'task': result is " + std::to_string(kBound + 1) +
                           " bytes, more than a job may keep: at most 1048576 bytes (1 MiB); keep large data"
                           " outside the job and return a reference to it";
  struct Case {
    const char* id;
    uint64_t size;
    uint32_t attempt;
    int32_t max_retries;
    bool with_entry;
    ResultOutcomeKind kind;
  };
  // The bound itself still fits. Above it the attempt number is compared with the allowed retries:
  // attempt 1 of 2 is retried, while 2 of 2 and 0 of 0 are dead.
  const Case cases[] = {
      {"at-the-bound", kBound, 0, 2, true, ResultOutcomeKind::Completed},
      {"retries-left", kBound + 1, 1, 2, true, ResultOutcomeKind::Retrying},
      {"last-attempt", kBound + 1, 2, 2, true, ResultOutcomeKind::Dead},
      {"no-retries", kBound + 1, 0, 0, true, ResultOutcomeKind::Dead},
      {"no-entry-retries-left", kBound + 1, 0, 1, false, ResultOutcomeKind::Retrying},
      {"no-entry-last-attempt", kBound + 1, 1, 1, false, ResultOutcomeKind::Dead},
  };
  store_.result_bound = kBound;
  for (const Case& c : cases) {
    testing::LogCapture logs;
    const std::string id = c.id;
    store_.add_running(id, "q", testing::kResultWorker, 5, c.attempt);
    // The stored job gets the same limit as the entry, so the cases without an entry have a retry
    // budget to read.
    store_.jobs[id].max_retries = c.max_retries;
    std::optional<AttemptIdentity> attempt;
    // Left empty when the case has no entry; the handler then gets neither an identity nor an
    // in-flight record for the job.
    if (c.with_entry) attempt = state_.register_in_flight(id, "task", "q", c.attempt, 5, std::nullopt, c.max_retries);
    auto reports = run({TaskSuccess{id, "task", Bytes(c.size, 'r'), 3, attempt}});
    ASSERT_EQ(reports.size(), 1u) << id;
    ASSERT_TRUE(reports[0].has_value()) << id;
    EXPECT_EQ(reports[0]->kind, c.kind) << id;
    EXPECT_EQ(store_.completed.contains(id), c.kind == ResultOutcomeKind::Completed) << id;
    if (c.kind == ResultOutcomeKind::Completed) {
      EXPECT_EQ(store_.results[id], Bytes(c.size, 'r')) << id;
      EXPECT_FALSE(logs.contains("result is")) << id;
      continue;
    }
    EXPECT_FALSE(store_.results.contains(id)) << id;
    EXPECT_EQ(reports[0]->error, over) << id;
    // The report names the attempt that failed, not the one that would come next: attempt 1 with
    // retries left still reports 1.
    EXPECT_EQ(reports[0]->retry_count, static_cast<int32_t>(c.attempt)) << id;
    EXPECT_TRUE(store_.called("job_error:" + id + ":" + std::to_string(c.attempt) + ":" + over)) << id;
    // Together with the next check this makes the two ends exclusive: an oversized result is
    // either scheduled again or dead-lettered.
    EXPECT_EQ(store_.called("schedule_retry:" + id), c.kind == ResultOutcomeKind::Retrying) << id;
    EXPECT_EQ(store_.called("dead_letter:" + id + ":" + over), c.kind == ResultOutcomeKind::Dead) << id;
    EXPECT_TRUE(logs.contains("[tarvon] Task task [" + id + "] failed: " + over)) << id;
  }
  EXPECT_TRUE(state_.in_flight().empty());
  EXPECT_EQ(calls("event:job.completed"), std::vector<std::string>{"event:job.completed:at-the-bound"});
}

TEST_F(BatchCompletionTest, FailedHandlingGetsAnErrorReportAndTheBatchGoesOn) {
  dispatch("f1", 1);
  dispatch("s1", 2);
  // Handling f1 has to read the stored job, so this makes its handling end in an error instead of
  // a retry.
  store_.fail_ops = {"get_job:f1"};
  auto reports = run({task_failure("f1"), ok("s1")});
  ASSERT_FALSE(reports[0].has_value());
  EXPECT_EQ(reports[0].error(), CoreError::storage("read failed"));
  ASSERT_TRUE(reports[1].has_value());
  EXPECT_EQ(reports[1]->kind, ResultOutcomeKind::Completed);
  // An error report publishes nothing, so f1 has not even a job.failed event, though its attempt
  // did fail.
  EXPECT_EQ(calls("event:"), std::vector<std::string>{"event:job.completed:s1"});
}

TEST_F(BatchCompletionTest, WithoutEventsNothingIsPublishedAndReportsAreTheSame) {
  dispatch("s1", 1);
  dispatch("f1", 2);
  auto reports = run({ok("s1"), task_failure("f1")}, false);
  EXPECT_TRUE(calls("event:").empty());
  ASSERT_TRUE(reports[0].has_value());
  ASSERT_TRUE(reports[1].has_value());
  EXPECT_EQ(*reports[0], ResultOutcome::completed("s1", "task", 3));
  EXPECT_EQ(reports[1]->kind, ResultOutcomeKind::Retrying);
  // The queue is part of the report itself, so a caller without events still gets it.
  EXPECT_EQ(reports[1]->queue, "q");
}

TEST_F(BatchCompletionTest, BreakerErrorKeepsTheCompletedReport) {
  testing::LogCapture logs;
  run_task_under_a_breaker();
  dispatch("a", 1);
  // By the time the breaker is told, the store has already completed the job. Turning the
  // breaker's error into the report would make a finished job look unrecorded, so it is only
  // logged.
  store_.fail_ops = {"breaker"};
  auto reports = run({ok("a")});
  ASSERT_TRUE(reports[0].has_value());
  EXPECT_EQ(reports[0]->kind, ResultOutcomeKind::Completed);
  EXPECT_TRUE(logs.contains("circuit breaker error for task: "));
}

// Tests the planning step directly, without a store. The entry and the outcomes hold different
// values on purpose, "entry-q" and attempt 4 against "job-q" and retry count 2, so each expected
// plan shows which source was used.
TEST(ResultEventPlanTest, KindsQueueAndAttempt) {
  const InFlightEntry entry{9, "task", "entry-q", "w", 4, {}, {}, 0};
  ResultOutcome done = ResultOutcome::completed("j", "task", 0);
  TaskFailure f;
  f.job_id = "j";
  f.retry_count = 2;
  ResultOutcome retrying = ResultOutcome::failed(ResultOutcomeKind::Retrying, f, "job-q");
  retrying.wall_time_ns = 77;
  ResultOutcome dead = ResultOutcome::failed(ResultOutcomeKind::Dead, f, "job-q");
  ResultOutcome cancelled = ResultOutcome::cancelled(TaskCancelled{"j", "task", 0}, "job-q");
  ResultOutcome sleeping = ResultOutcome::sleeping(TaskSlept{"j", "task", 123, 0}, "job-q");

  using V = std::vector<std::string>;
  // A completed outcome has no queue of its own, so without an entry both queue and attempt stay
  // empty.
  EXPECT_EQ(plan_result_event(done, std::nullopt, false, 0), (ResultEventPlan{V{"job.completed"}, "", {}, {}}));
  EXPECT_EQ(plan_result_event(done, entry, false, 0), (ResultEventPlan{V{"job.completed"}, "entry-q", 4, {}}));
  // Without an entry a failure falls back on its own numbers: the outcome's queue and the retry
  // count 2 passed in. The 77 is the wall time set above.
  EXPECT_EQ(plan_result_event(retrying, std::nullopt, true, 2),
            (ResultEventPlan{V{"job.failed", "job.retrying"}, "job-q", 2, 77}));
  // The entry wins over both fallbacks: its queue and its attempt 4 replace "job-q" and 2.
  EXPECT_EQ(plan_result_event(retrying, entry, true, 2),
            (ResultEventPlan{V{"job.failed", "job.retrying"}, "entry-q", 4, 77}));
  EXPECT_EQ(plan_result_event(dead, std::nullopt, true, 2).kinds, (V{"job.failed", "job.dead"}));
  // The retry count 0 passed here must not appear as attempt 0: that fallback is for failures, and
  // the flag is false.
  EXPECT_EQ(plan_result_event(cancelled, std::nullopt, false, 0),
            (ResultEventPlan{V{"job.cancelled"}, "job-q", {}, {}}));
  EXPECT_EQ(plan_result_event(sleeping, std::nullopt, false, 0).kinds, V{"job.sleeping"});
  // Even with an entry at hand a superseded outcome plans nothing, since the job now belongs to
  // another dispatch.
  EXPECT_TRUE(plan_result_event(ResultOutcome::superseded("j"), entry, false, 0).kinds.empty());
}

}  // namespace
}  // namespace tarvon
