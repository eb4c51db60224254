/*
 * Drives handle_result against a fake store, then checks the reported outcome, the store calls in
 * the order they were made, and the in-flight entries, leases and wake times left in memory. A
 * handler test typically registers a dispatch, gives the store a claim that matches it or differs
 * from it, and passes in an outcome with or without the dispatch's identity. The claim must agree
 * with the entry's epoch, or the fence drops the result before the behaviour under test is
 * reached. Failures are injected through fail_ops, whose texts may be just the leading part of a
 * recorded call. Tests that loop over cases build a new state and store each time, and the closing
 * tests exercise SchedulerState alone.
 */
#include "core/scheduler/result_handler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/fake_result_store.h"
#include "core/testing/result_fixture.h"
#include "core/testing/test_random.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::FakeResultStore;
using testing::kResultNow;
using testing::kResultWorker;
using testing::ScriptedRandom;

class ResultHandlerTest : public testing::ResultHandlingTest {
 protected:
  // The retry tests count on 1000 as the drawn delay: a first retry under default settings falls
  // due at kResultNow + 1000.
  ResultHandlerTest() : ResultHandlingTest(std::string("ns1"), 1000) {}

  // Carries no attempt identity, so the handler has to find the dispatch through the job id. Tests
  // that need a particular dispatch to fail must name it themselves.
  static TaskFailure failure(const std::string& id, int32_t retry_count, int32_t max_retries, bool should_retry = true) {
    TaskFailure f = testing::task_failure(id, retry_count, max_retries);
    f.wall_time_ns = 5;
    f.should_retry = should_retry;
    return f;
  }

  // Handles a success of j1 and checks that it completed under the entry of
  // `epoch`.
  void expect_success_completes_under(int64_t epoch) {
    auto c = ctx();
    auto r = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7});
    // A failing ASSERT in this helper returns from the helper only; the calling test runs on with
    // the failure recorded.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Completed);
    ASSERT_TRUE(r->entry.has_value());
    EXPECT_EQ(r->entry->epoch, epoch);
  }
};

TEST_F(ResultHandlerTest, SuccessCompletesWithItsSideRecords) {
  dispatch("j1", 11);
  auto c = ctx();
  auto r = handle_result(c, TaskSuccess{"j1", "task", Bytes("ok"), 7});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, ResultOutcome::completed("j1", "task", 7));
  EXPECT_EQ(r->entry, (InFlightEntry{11, "task", "q", kResultWorker, 0, {}, {}, 0}));
  // The exact list pins the order. The claim is released only after the job is written as
  // complete, so a failed write does not give up a claim on a job that is still running. No
  // breaker call appears because the task has no breaker configured.
  EXPECT_EQ(store_.calls(),
            (std::vector<std::string>{"fence:j1", "complete_job:j1", "clear_claim:j1", "metric:j1:ok"}));
  EXPECT_TRUE(store_.completed.contains("j1"));
  EXPECT_TRUE(state_.in_flight().empty());
  // The lease leaves together with the entry, so a finished job has nothing left to renew.
  EXPECT_FALSE(state_.leases().lookup("j1").has_value());
}

// Breaker state is touched only for a task this worker runs under a breaker.
TEST_F(ResultHandlerTest, BreakerOutcomesAreRecordedOnlyForATaskRunUnderOne) {
  dispatch("j1", 11);
  dispatch("j2", 12);
  auto c = ctx();
  // Only the absence of an error is asserted here; what matters is that the store saw no breaker
  // call.
  ASSERT_TRUE(handle_result(c, failure("j1", 0, 3)));
  EXPECT_TRUE(store_.calls_of("breaker").empty());
  TaskConfig config;
  config.circuit_breaker.enabled = true;
  state_.set_task_config("task", config);
  // j2 was dispatched before the breaker was switched on, and its success is still recorded: the
  // setting is looked up when the result is handled, not when the job is dispatched.
  ASSERT_TRUE(handle_result(c, TaskSuccess{"j2", "task", std::nullopt, 7}));
  dispatch("j3", 13);
  ASSERT_TRUE(handle_result(c, failure("j3", 0, 3)));
  EXPECT_EQ(store_.calls_of("breaker"), (std::vector<std::string>{"breaker_ok:task", "breaker_failed:task"}));
}

TEST_F(ResultHandlerTest, SideRecordFailuresAreLoggedAndTheResultStands) {
  testing::LogCapture logs;
  TaskConfig config;
  config.circuit_breaker.enabled = true;
  state_.set_task_config("task", config);
  dispatch("j1", 11);
  // Short texts match longer calls: "metric:j1" stops metric:j1:ok, and "breaker" stops
  // breaker_ok:task.
  store_.fail_ops = {"clear_claim:j1", "metric:j1", "breaker"};
  auto c = ctx();
  auto r = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Completed);
  EXPECT_TRUE(logs.contains("failed to clear execution claim for job j1: "));
  EXPECT_TRUE(logs.contains("failed to record metric for job j1: "));
  EXPECT_TRUE(logs.contains("circuit breaker error for task: "));
  // Checks every captured record, so an extra line at another level or from another target would
  // fail the test as well.
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.level, LogLevel::Error);
    EXPECT_EQ(rec.target, "tarvon_core::scheduler::result_handler");
  }
}

TEST_F(ResultHandlerTest, FailureRetriesWithBackoffAndWakesWhenDue) {
  dispatch("j1", 11);
  auto c = ctx();
  auto r = handle_result(c, failure("j1", 0, 3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Retrying);
  EXPECT_EQ(r->outcome.queue, "q");
  EXPECT_EQ(r->outcome.error, "boom");
  const std::string at = std::to_string(kResultNow + 1000);  // r = 1000 with the default 1 s cap
  // The error and the metric are recorded before the route is chosen, so they exist whether the
  // job is retried or dead-lettered. The job is read before the retry is scheduled, and a failed
  // read therefore leaves no retry behind.
  EXPECT_EQ(store_.calls(),
            (std::vector<std::string>{"fence:j1", "job_error:j1:0:boom", "metric:j1:failed", "get_job:j1",
                                      "schedule_retry:j1@" + at}));
  // The due time lies 1000 ms ahead, so it goes on the in-memory wake list and the store gets no
  // notify_ready call.
  EXPECT_EQ(state_.wake_times().earliest(), kResultNow + 1000);
  EXPECT_EQ(store_.jobs["j1"].retry_count, 1);
}

TEST_F(ResultHandlerTest, FixedRetryDelaysAreExact) {
  TaskConfig config;
  // A fixed list replaces the random backoff and is indexed by the failed attempt's retry count.
  // Count 1 picks the second entry, 60000, and the drawn 1000 plays no part.
  config.retry.retry_delays = std::vector<int64_t>{5000, 60000};
  state_.set_task_config("task", config);
  dispatch("j1", 11, 1);
  auto c = ctx();
  ASSERT_TRUE(handle_result(c, failure("j1", 1, 3)).has_value());
  EXPECT_TRUE(store_.called("schedule_retry:j1@" + std::to_string(kResultNow + 60000)));
}

TEST_F(ResultHandlerTest, RetryDueNowIsAnnouncedToTheStore) {
  TaskConfig config;
  // A cap of 0 forces the delay to 0, so the retry is due at exactly kResultNow. That instant
  // counts as due already, not as ahead.
  config.retry.max_retry_delay_ms = 0;
  state_.set_task_config("task", config);
  dispatch("j1", 11);
  auto c = ctx();
  ASSERT_TRUE(handle_result(c, failure("j1", 0, 3)).has_value());
  EXPECT_TRUE(store_.called("notify_ready:q@" + std::to_string(kResultNow)));
  // The wake list stays empty: a due time is either announced or listed, not both.
  EXPECT_EQ(state_.wake_times().size(), 0u);
}

// Covers the choice between retry and dead letter. The job must be allowed to retry, its count
// must be below the maximum, and only then is the budget asked, if there is one.
TEST_F(ResultHandlerTest, RetryOrDeadLetterTable) {
  struct Case {
    const char* name;
    bool should_retry;
    int32_t retry_count;
    int32_t max_retries;
    bool budget;
    double budget_tokens;  // what the bucket holds
    bool budget_fails;
    ResultOutcomeKind want;
    // Compared only in rows that end as Dead; the empty text in the retrying rows is ignored.
    const char* dead_note;  // "-" for none
    bool budget_asked;
  };
  // With 3 of 3 retries used, the budget row holding 5 tokens still dies without asking, so no
  // token is spent on a job that cannot retry. An empty bucket kills a job that has retries left,
  // while a budget check that fails lets the retry through even though the bucket holds 0.
  const Case cases[] = {
      {"retries remain", true, 0, 3, false, 0, false, ResultOutcomeKind::Retrying, "", false},
      {"exhausted", true, 3, 3, false, 0, false, ResultOutcomeKind::Dead, "-", false},
      {"should_retry false", false, 0, 3, false, 0, false, ResultOutcomeKind::Dead, "-", false},
      {"exhausted skips the budget", true, 3, 3, true, 5, false, ResultOutcomeKind::Dead, "-", false},
      {"budget has a token", true, 0, 3, true, 5, false, ResultOutcomeKind::Retrying, "", true},
      {"budget empty", true, 0, 3, true, 0, false, ResultOutcomeKind::Dead, "retry_budget_exhausted", true},
      {"budget check fails open", true, 0, 3, true, 0, true, ResultOutcomeKind::Retrying, "", true},
  };
  for (const auto& tc : cases) {
    SchedulerState state({"q"}, SchedulerConfig{}, std::string("ns1"), kResultWorker, 0);
    FakeResultStore store;
    TaskConfig config;
    if (tc.budget) config.retry.retry_budget = TokenBucketLimit{10, 1};
    state.set_task_config("task", config);
    // The claim's epoch 3 equals that of the entry registered next, so the fence holds and the row
    // reaches the retry decision.
    store.add_running("j1", "q", kResultWorker, 3);
    state.register_in_flight("j1", "task", "q", 0, 3);
    // The bucket key is built from the namespace and the task name, so the jobs of one task in one
    // namespace draw on the same budget.
    if (tc.budget) store.tokens["retry::ns1::task"] = tc.budget_tokens;
    if (tc.budget_fails) store.fail_ops.insert("take_tokens");
    ResultContext c{state, store, clock_, random_};
    auto r = handle_result(c, failure("j1", tc.retry_count, tc.max_retries, tc.should_retry));
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(r->outcome.kind, tc.want) << tc.name;
    // The row whose budget call fails expects true here too: the fake records a call even when it
    // makes it fail.
    EXPECT_EQ(store.called("take_tokens:retry::ns1::task"), tc.budget_asked) << tc.name;
    if (tc.want == ResultOutcomeKind::Dead) {
      EXPECT_TRUE(store.called(std::string("dead_letter:j1:boom:") + tc.dead_note + ":not_shed")) << tc.name;
      EXPECT_FALSE(store.called("schedule_retry")) << tc.name;
    } else {
      EXPECT_TRUE(store.called("schedule_retry:j1@")) << tc.name;
      EXPECT_FALSE(store.called("dead_letter")) << tc.name;
    }
  }
}

TEST_F(ResultHandlerTest, DeadLetterReturnsTheFailedDependents) {
  dispatch("j1", 11);
  Job dep;
  dep.id = "child";
  store_.dependents["j1"] = {dep};
  auto c = ctx();
  // Retry count 3 of 3 sends the job to the dead letters. The store fails the waiting child with
  // it, and the report has to carry the child back because the handler publishes no events itself.
  auto r = handle_result(c, failure("j1", 3, 3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Dead);
  ASSERT_EQ(r->dependents.size(), 1u);
  EXPECT_EQ(r->dependents[0].id, "child");
}

TEST_F(ResultHandlerTest, VanishedJobIsDeadWithItsClaimCleared) {
  testing::LogCapture logs;
  // The job is registered in flight but was never added to the store, so the read before the
  // dead-letter move finds nothing.
  state_.register_in_flight("gone", "task", "q", 0, 4);
  // The claim has to match attempt 0 and epoch 4; otherwise the result would be dropped as
  // superseded before the missing job is noticed.
  store_.claims["gone"] = testing::FakeClaim{kResultWorker, 0, 4};
  store_.fail_ops = {"clear_claim:gone"};
  auto c = ctx();
  auto r = handle_result(c, failure("gone", 3, 3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Dead);
  // The queue is reported from the stored job. It stays empty here although the in-flight entry
  // says "q".
  EXPECT_EQ(r->outcome.queue, "");
  EXPECT_TRUE(r->dependents.empty());
  EXPECT_TRUE(store_.called("clear_claim:gone"));
  EXPECT_FALSE(store_.called("dead_letter"));
  EXPECT_TRUE(logs.contains("job gone disappeared before DLQ move"));
  EXPECT_TRUE(logs.contains("failed to clear the claim of vanished job gone: "));
}

TEST_F(ResultHandlerTest, SupersededResultWritesNothing) {
  testing::LogCapture logs;
  dispatch("j1", 11, 2);
  // The claim differs from the entry in owner, attempt and epoch, as it does after a takeover.
  store_.claims["j1"] = testing::FakeClaim{"worker-b", 3, 99};  // another worker took it over
  auto c = ctx();
  auto r = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome, ResultOutcome::superseded("j1"));
  // The entry was taken out to build the fence but is withheld from the report, so a caller must
  // not count on an entry being there.
  EXPECT_FALSE(r->entry.has_value());
  // A single fence call shows that the completion, the metric and the claim release were all
  // skipped. Releasing the claim here would take it from the worker that now holds it.
  EXPECT_EQ(store_.calls(), std::vector<std::string>{"fence:j1"});
  EXPECT_TRUE(logs.contains("dropping superseded result for job j1 from attempt 2 (owner worker-a, epoch Some(11)): "
                            "the job is proceeding under another claim"));
}

TEST_F(ResultHandlerTest, ResultWithoutAnyEntryIsHandledUnfenced) {
  // The claim belongs to someone else, yet the success goes through: with neither an entry nor an
  // identity there is nothing to compare with it.
  store_.add_running("j1", "q", "whoever", 5);
  auto c = ctx();
  auto r = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Completed);
  EXPECT_FALSE(r->entry.has_value());
  EXPECT_FALSE(store_.called("fence:"));
}

// The maintenance tick fails an overdue attempt (epoch 11) and the job is
// retried, then claimed again by another worker (epoch 12). The first
// attempt's real result arrives late: it has no in-flight entry any more,
// but its recently finished entry still fences it, so it cannot complete
// the job now running under the new claim.
TEST_F(ResultHandlerTest, LateResultIsFencedWithTheRecentlyFinishedEntry) {
  dispatch("j1", 11);
  auto c = ctx();
  TaskFailure overdue = failure("j1", 0, 3);
  overdue.error = "job timed out";
  overdue.timed_out = true;
  ASSERT_EQ(handle_result(c, overdue)->outcome.kind, ResultOutcomeKind::Retrying);
  // Sets by hand what a takeover leaves behind: the job running again, now claimed as attempt 1
  // with epoch 12.
  store_.jobs["j1"].status = JobStatus::Running;
  store_.claims["j1"] = testing::FakeClaim{"worker-b", 1, 12};

  // This outcome names no dispatch and nothing is in flight, so the finished entry with epoch 11
  // is used. It loses to the claim's 12.
  auto late = handle_result(c, TaskSuccess{"j1", "task", Bytes("stale"), 7});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->outcome.kind, ResultOutcomeKind::Superseded);
  EXPECT_FALSE(store_.called("complete_job"));
  EXPECT_EQ(store_.jobs["j1"].status, JobStatus::Running);

  // The first late result did not use up the finished entry; a second one is fenced by it again.
  auto late_failure = handle_result(c, failure("j1", 0, 3));
  ASSERT_TRUE(late_failure.has_value());
  EXPECT_EQ(late_failure->outcome.kind, ResultOutcomeKind::Superseded);
  EXPECT_EQ(store_.jobs["j1"].retry_count, 1);  // not retried a second time
}

// A job dispatched again while its earlier call runs on (an operator
// requeued it: same retry count, new claim) has two entries. The earlier
// call's outcome names its own dispatch: it is dropped and leaves the later
// dispatch's entry, whose outcome then completes the job, whichever returns
// first.
TEST_F(ResultHandlerTest, OnlyTheCurrentDispatchOfAJobRunningTwiceSettlesIt) {
  for (const bool earlier_first : {true, false}) {
    testing::LogCapture logs;
    SchedulerState state({"q"}, SchedulerConfig{}, std::string("ns1"), kResultWorker, 0);
    FakeResultStore store;
    ResultContext c{state, store, clock_, random_};
    // Both dispatches share job, owner and retry count 0. Only the epochs 11 and 12, and the
    // leases made from them, tell them apart.
    const AttemptIdentity a = state.register_in_flight("j1", "task", "q", 0, 11);
    const AttemptIdentity b = state.register_in_flight("j1", "task", "q", 0, 12);
    store.add_running("j1", "q", kResultWorker, 12);
    ASSERT_EQ(state.in_flight().size(), 2u);
    // One lease is kept per job id, and the later registration has replaced the earlier one.
    EXPECT_EQ(state.leases().lookup("j1"), lease_text(12));
    auto report = [&](const AttemptIdentity& who, const char* text) {
      return handle_result(c, TaskSuccess{"j1", "task", Bytes(text), 7, who});
    };
    if (earlier_first) {
      auto stale = report(a, "A");
      ASSERT_TRUE(stale.has_value());
      EXPECT_EQ(stale->outcome.kind, ResultOutcomeKind::Superseded);
      // Taking out the stale dispatch must match the full identity. Removing by job id alone could
      // drop the epoch 12 entry and leave the running dispatch untracked.
      EXPECT_EQ(state.in_flight().entries(),
                (std::vector<std::pair<std::string, InFlightEntry>>{
                    {"j1", InFlightEntry{12, "task", "q", kResultWorker, 0, {}, {}, 0}}}));
      EXPECT_EQ(state.leases().lookup("j1"), lease_text(12));
    }
    auto current = report(b, "B");
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->outcome.kind, ResultOutcomeKind::Completed);
    EXPECT_EQ(current->entry->epoch, 12);
    EXPECT_EQ(store.results["j1"], Bytes("B"));
    if (!earlier_first) {
      // The job is already complete here, so what is at stake is the stored result: a late "A"
      // must not overwrite "B".
      auto stale = report(a, "A");
      ASSERT_TRUE(stale.has_value());
      EXPECT_EQ(stale->outcome.kind, ResultOutcomeKind::Superseded);
      EXPECT_EQ(store.results["j1"], Bytes("B"));
    }
    EXPECT_TRUE(state.in_flight().empty());
    EXPECT_TRUE(logs.contains("dropping superseded result for job j1 from attempt 0 (owner worker-a, epoch Some(11))"));
    // The current dispatch must not be logged as dropped in either order.
    EXPECT_FALSE(logs.contains("epoch Some(12))"));
  }
}

// The time-out failed the first dispatch (it names none: the tick fails the
// job's newest) and the retry now runs on this worker under a new claim.
// The first call returns while the retry runs: its outcome is dropped,
// whatever its kind, and the retry's result stands.
TEST_F(ResultHandlerTest, AnAttemptThatOutlivedItsTimeoutCannotSettleItsRetry) {
  const AttemptIdentity first = dispatch("j1", 11);
  auto c = ctx();
  TaskFailure overdue = failure("j1", 0, 3);
  overdue.timed_out = true;
  ASSERT_EQ(handle_result(c, overdue)->outcome.kind, ResultOutcomeKind::Retrying);
  // The retry runs as attempt 1 with epoch 12, on the same worker as the first call. The owner
  // alone could not tell the two apart.
  const AttemptIdentity retry = dispatch("j1", 12, 1);

  const TaskOutcome late[] = {TaskSuccess{"j1", "task", Bytes("first"), 7, first},
                              TaskFailure{"j1", "boom", "task", 7, 0, 3, true, false, first},
                              TaskCancelled{"j1", "task", 7, first}};
  for (const TaskOutcome& outcome : late) {
    auto r = handle_result(c, outcome);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Superseded);
  }
  // The one entry left is the retry's. The late outcomes name the first dispatch, so none of them
  // took it out.
  EXPECT_EQ(state_.in_flight().size(), 1u);
  // Still 1, from the time-out: the late failure did not use up another retry.
  EXPECT_EQ(store_.jobs["j1"].retry_count, 1);
  auto r = handle_result(c, TaskSuccess{"j1", "task", Bytes("retry"), 7, retry});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Completed);
  EXPECT_EQ(store_.results["j1"], Bytes("retry"));
}

// An outcome whose entry is gone, and not remembered either, is still
// fenced with the identity it carries.
TEST_F(ResultHandlerTest, AnOutcomeWithoutAnEntryIsFencedWithItsOwnIdentity) {
  store_.add_running("j1", "q", kResultWorker, 12);
  auto c = ctx();
  // This identity was never registered in the state, so nothing in memory can supply a fence. Its
  // epoch 11 is compared directly with the claim's 12.
  const AttemptIdentity gone{kResultWorker, 11, 0, lease_text(11)};
  auto r = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7, gone});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Superseded);
  EXPECT_EQ(store_.calls(), std::vector<std::string>{"fence:j1"});
  const AttemptIdentity holder{kResultWorker, 12, 0, lease_text(12)};
  auto held = handle_result(c, TaskSuccess{"j1", "task", std::nullopt, 7, holder});
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->outcome.kind, ResultOutcomeKind::Completed);
  // A carried identity is enough to pass the fence but does not create an entry, so even a
  // completed result can be reported without one.
  EXPECT_FALSE(held->entry.has_value());
}

TEST_F(ResultHandlerTest, RecentlyFinishedEntryWhoseClaimStillHoldsProceeds) {
  dispatch("j1", 11);
  ASSERT_TRUE(state_.finish_in_flight("j1", std::nullopt).has_value());  // e.g. taken out by an earlier, failed handling
  // The success names no dispatch and is matched to the finished entry, which is also the entry
  // the report returns.
  expect_success_completes_under(11);
  EXPECT_TRUE(store_.called("fence:j1"));
}

// A fence that cannot be checked ends the handling with the store's error,
// for every kind of outcome: nothing is written unfenced. Handled again once
// the store answers, the outcome is fenced with the claim it ran under.
TEST_F(ResultHandlerTest, FenceErrorFailsTheOutcomeUntilTheStoreAnswers) {
  const TaskOutcome cases[] = {
      TaskSuccess{"j1", "task", std::nullopt, 7},
      failure("j1", 0, 3),
      TaskCancelled{"j1", "task", 1},
  };
  for (const TaskOutcome& outcome : cases) {
    SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, testing::kResultWorker, 0);
    FakeResultStore store;
    store.add_running("j1", "q", testing::kResultWorker, 11);
    state.register_in_flight("j1", "task", "q", 0, 11);
    store.fail_ops = {"fence:j1"};
    // The clock and random source are shared between cases; the state and store are new, so one
    // kind of outcome cannot leave an entry or claim for the next.
    ResultContext c{state, store, clock_, random_};
    auto first = handle_result(c, outcome);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), CoreError::storage("fence unavailable"));
    EXPECT_EQ(store.jobs["j1"].status, JobStatus::Running);
    EXPECT_EQ(store.calls_of("fence:j1").size(), 1u);
    EXPECT_EQ(store.calls().size(), 1u) << "nothing but the fence was asked";
    store.fail_ops.clear();
    // The first try already moved the entry out of the in-flight set. The same outcome, naming no
    // dispatch, now finds it among the recently finished and is fenced with epoch 11.
    auto again = handle_result(c, outcome);
    ASSERT_TRUE(again.has_value());
    // The final kind differs from case to case, so the test checks only that the result was
    // accepted.
    EXPECT_NE(again->outcome.kind, ResultOutcomeKind::Superseded);
    ASSERT_TRUE(again->entry.has_value());
    EXPECT_EQ(again->entry->epoch, 11);
  }
}

TEST_F(ResultHandlerTest, ErrorsThatEndTheHandling) {
  struct Case {
    const char* op;
    TaskOutcome outcome;
  };
  // Each row breaks one call that its outcome cannot do without. get_job appears three times
  // because a retry, a cancellation and a sleep all read the job.
  const Case cases[] = {
      {"complete_job:j1", TaskSuccess{"j1", "task", std::nullopt, 1}},
      {"get_job:j1", failure("j1", 0, 3)},
      {"schedule_retry:j1", failure("j1", 0, 3)},
      {"dead_letter:j1", failure("j1", 3, 3)},
      {"get_job:j1", TaskCancelled{"j1", "task", 1}},
      {"get_job:j1", TaskSlept{"j1", "task", kResultNow + 10, 1}},
  };
  for (const auto& tc : cases) {
    SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, kResultWorker, 0);
    FakeResultStore store;
    store.add_running("j1", "q", kResultWorker, 3);
    state.register_in_flight("j1", "task", "q", 0, 3);
    store.fail_ops = {tc.op};
    ResultContext c{state, store, clock_, random_};
    auto r = handle_result(c, tc.outcome);
    // The store's error reaches the caller instead of being logged and passed over as a side
    // record's would be, so the caller knows the outcome is not settled.
    ASSERT_FALSE(r.has_value()) << tc.op;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage) << tc.op;
    EXPECT_TRUE(state.in_flight().empty()) << tc.op;  // the entry was taken out already
  }
}

TEST_F(ResultHandlerTest, CancelledEndsTheJobAndReportsItsQueue) {
  dispatch("j1", 11);
  auto c = ctx();
  auto r = handle_result(c, TaskCancelled{"j1", "task", 9});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Cancelled);
  EXPECT_EQ(r->outcome.queue, "q");
  // A cancellation is counted under the failed metric but leaves no job_error record. The job is
  // read last, to report its queue.
  EXPECT_EQ(store_.calls(),
            (std::vector<std::string>{"fence:j1", "cancel:j1", "metric:j1:failed", "get_job:j1"}));
}

TEST_F(ResultHandlerTest, ACancelledOutcomeThatCannotBeWrittenFails) {
  // The job would stay running: the supervisor must learn it and write it again.
  dispatch("j1", 11);
  store_.fail_ops = {"cancel:j1"};
  auto c = ctx();
  auto r = handle_result(c, TaskCancelled{"j1", "task", 9});
  ASSERT_FALSE(r.has_value());
  // Handling stops at the failed write: no metric is recorded for a cancellation that did not take
  // place.
  EXPECT_EQ(store_.calls(), (std::vector<std::string>{"fence:j1", "cancel:j1"}));
}

TEST_F(ResultHandlerTest, SleptSkipsTheFenceWritesNothingAndWakesWhenDue) {
  dispatch("j1", 11);
  store_.claims["j1"] = testing::FakeClaim{"worker-b", 9, 99};  // a fence would call this lost
  auto c = ctx();
  auto r = handle_result(c, TaskSlept{"j1", "task", kResultNow + 30'000, 4});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->outcome.kind, ResultOutcomeKind::Sleeping);
  EXPECT_EQ(r->outcome.wake_at, kResultNow + 30'000);
  EXPECT_EQ(r->outcome.queue, "q");
  EXPECT_EQ(r->entry->epoch, 11);
  // The one store call is a read, which supplies the queue to wake.
  EXPECT_EQ(store_.calls(), std::vector<std::string>{"get_job:j1"});
  EXPECT_EQ(state_.wake_times().earliest(), kResultNow + 30'000);
  // A sleeping job gives up its in-flight slot although no fence was checked.
  EXPECT_TRUE(state_.in_flight().empty());

  dispatch("j2", 12);
  // The wake time is 1 ms in the past, so the queue is announced at once with that original time,
  // not with the current one.
  auto due = handle_result(c, TaskSlept{"j2", "task", kResultNow - 1, 4});
  ASSERT_TRUE(due.has_value());
  EXPECT_TRUE(store_.called("notify_ready:q@" + std::to_string(kResultNow - 1)));
}

TEST(SchedulerStateTest, FinishingAtTheCapWakesTheLoop) {
  SchedulerConfig config;
  config.max_in_flight = 2;
  SchedulerState state({"q"}, config, std::nullopt, kResultWorker, 0);
  state.register_in_flight("a", "t", "q", 0, 1);
  state.register_in_flight("b", "t", "q", 0, 2);
  EXPECT_EQ(state.leases().lookup("a"), lease_text(1));
  ASSERT_TRUE(state.finish_in_flight("a", std::nullopt).has_value());
  // Two of two slots were taken, so freeing one signals the loop. A wait of 0 ms only polls, and
  // it also uses up the signal; otherwise the later check would see this one again.
  EXPECT_TRUE(state.wake_signal()->wait_for(std::chrono::milliseconds(0)));
  ASSERT_TRUE(state.finish_in_flight("b", std::nullopt).has_value());  // below the cap now
  EXPECT_FALSE(state.wake_signal()->wait_for(std::chrono::milliseconds(0)));
}

TEST(SchedulerStateTest, FinishAndForgetKeepANewerLease) {
  SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, kResultWorker, 0);
  const AttemptIdentity first = state.register_in_flight("a", "t", "q", 0, 1);
  EXPECT_EQ(first, (AttemptIdentity{kResultWorker, 1, 0, lease_text(1)}));
  const AttemptIdentity newer = state.register_in_flight("a", "t", "q", 0, 2);
  // Finishing the older dispatch must leave the lease of the newer one, whose epoch is 2, in
  // place.
  state.finish_in_flight("a", first);
  EXPECT_EQ(state.leases().lookup("a"), lease_text(2));
  const AttemptIdentity third = state.register_in_flight("a", "t", "q", 0, 3);
  // Forgetting follows the same rule: epoch 2 goes, and the lease of epoch 3 stays until its own
  // dispatch is forgotten.
  state.forget_in_flight("a", newer);
  EXPECT_EQ(state.leases().lookup("a"), lease_text(3));
  state.forget_in_flight("a", third);
  EXPECT_FALSE(state.leases().lookup("a").has_value());
  EXPECT_TRUE(state.in_flight().empty());
  // Forgetting leaves no trace, while finishing keeps the entry for fencing late results. That is
  // why epoch 3 is unknown here and epoch 1 is still found below.
  EXPECT_FALSE(state.in_flight().recently_finished("a", third).has_value());
  EXPECT_EQ(state.in_flight().recently_finished("a", first)->epoch, 1);
}

TEST(SchedulerStateTest, RunFlagNeedsMaxInFlight) {
  SchedulerState without({"q"}, SchedulerConfig{}, std::nullopt, kResultWorker, 0);
  EXPECT_FALSE(without.check_run_flag());
  SchedulerConfig config;
  config.max_in_flight = 4;
  SchedulerState with({"q"}, config, std::nullopt, kResultWorker, 0);
  EXPECT_TRUE(with.check_run_flag());
  with.register_in_flight("a", "t", "q", 0, 1);
  // One of four slots is taken and the answer is already false, so false must not be read as "the
  // cap is reached".
  EXPECT_FALSE(with.check_run_flag());
}

TEST(SchedulerStateTest, ClaimOwnerIsTheWorkerId) {
  SchedulerState state({"q"}, SchedulerConfig{}, std::nullopt, "worker-7f3a", 0);
  state.register_in_flight("a", "t", "q", 2, 1);
  // The owner is the worker id given to the constructor. The fence compares it with the claim, so
  // the claim must be taken under the same id or results would be dropped.
  EXPECT_EQ(state.finish_in_flight("a", std::nullopt)->owner, "worker-7f3a");
}

}  // namespace
}  // namespace tarvon
