// Result handling against a real SQLite store: the retry schedule as the
// store records it, retry versus dead letter, the retry budget, superseded
// results, durable sleeps, and batch completion with its per-job fallback.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/testing/sqlite_scheduler.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::ScriptedRandom;
using testing::SqliteScheduler;

// Builds a failure of the "send" task that ran for 7 ns and did not time out. The default of 50
// retries keeps even attempt 40 of the schedule test below the limit, so a test has to pass its
// own limit or should_retry to get a dead letter by that rule.
TaskFailure failure(const std::string& id, int32_t retry_count, int32_t max_retries = 50, bool should_retry = true) {
  return TaskFailure{id, "boom", "send", 7, retry_count, max_retries, should_retry, false};
}

// A job of `task` dispatched by this worker with the given retry count.
void dispatch(SqliteScheduler& s, const std::string& id, int32_t retry_count = 0, int32_t max_retries = 50) {
  // The job is stored as due slightly before t0, so the dispatch below can pick it up at once.
  Job j = testing::pending_job(id, "emails", s.t0 - 10);
  j.task_name = "send";
  j.retry_count = retry_count;
  j.max_retries = max_retries;
  s.db.put_job(j);
  auto sent = s.dispatch_all();
  // Exactly one job may be due here. A job left pending and due by an earlier step would go out as
  // well and make the size 2. A fatal assertion in a helper returns from the helper only, so the
  // calling test runs on after it fails.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent.front().id, id);
}

// An error is recorded as a test failure first; Superseded is then just a value to return without
// dereferencing an empty result. A test that expects Superseded therefore still fails when the
// report is an error.
ResultOutcomeKind kind_of(const Result<ResultOutcome>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->kind : ResultOutcomeKind::Superseded;
}

// Runs the delay calculation through dispatch, settlement and the stored row, so each case checks
// both the computed time and the bookkeeping a retry leaves behind.
TEST(ResultHandlingSqlite, RetryScheduleAsStored) {
  struct Case {
    const char* name;
    std::optional<std::vector<int64_t>> delays;
    int64_t base;
    int64_t max;
    int32_t attempt;
    uint64_t r;
    // Milliseconds after t0, not an absolute time.
    int64_t delay;
  };
  const std::vector<int64_t> two{5000, 60000};
  // The jittered delay is r modulo (cap + 1). With a cap of 1000, r = 1000 stays 1000 and r = 1001
  // wraps to 0. At attempt 2 the two-entry list is used up, so the cap is 1000 x 4 and 4000 % 4001
  // is 4000. At attempt 40 the doubling stops at 2^30, the maximum brings the cap down to 300000,
  // and 300000 % 300001 is 300000. The rows with r = 777 get their listed delay whatever the draw.
  const Case cases[] = {
      {"default, top of the jitter", std::nullopt, 1000, 300000, 0, 1000, 1000},
      {"default, bottom of the jitter", std::nullopt, 1000, 300000, 0, 1001, 0},
      {"first listed delay, exact", two, 1000, 300000, 0, 777, 5000},
      {"second listed delay, exact", two, 1000, 300000, 1, 777, 60000},
      {"past the list: backoff 1000 x 2^2", two, 1000, 300000, 2, 4000, 4000},
      {"a large attempt is capped", std::nullopt, 1000, 300000, 40, 300000, 300000},
      {"a zero cap retries now", std::nullopt, 1000, 0, 3, 12345, 0},
  };
  for (const Case& tc : cases) {
    // A new scheduler for each case keeps the row counts below from including an earlier case's
    // errors and metrics.
    SqliteScheduler s;
    TaskConfig t;
    t.retry.retry_delays = tc.delays;
    t.retry.base_delay_ms = tc.base;
    t.retry.max_retry_delay_ms = tc.max;
    s.state.set_task_config("send", t);
    dispatch(s, "a", tc.attempt);
    s.random = ScriptedRandom{tc.r};
    auto reports = s.settle({failure("a", tc.attempt)});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Retrying) << tc.name;
    auto job = s.db.live_row("a");
    ASSERT_TRUE(job) << tc.name;
    EXPECT_EQ(job->status, JobStatus::Pending) << tc.name;
    EXPECT_EQ(job->scheduled_at, s.t0 + tc.delay) << tc.name;
    // The row carries the number of the next attempt, while the job_errors row checked below is
    // filed under the attempt that failed.
    EXPECT_EQ(job->retry_count, tc.attempt + 1) << tc.name;
    // The claim has to go with the retry, since the job is pending again and belongs to no worker.
    EXPECT_EQ(s.claims("a"), 0) << tc.name;
    EXPECT_EQ(s.count("job_errors", "job_id = 'a' AND attempt = " + std::to_string(tc.attempt)), 1) << tc.name;
    EXPECT_EQ(s.count("task_metrics", "job_id = 'a' AND succeeded = 0"), 1) << tc.name;
  }
}

TEST(ResultHandlingSqlite, RetryOrDeadLetter) {
  struct Case {
    const char* name;
    int32_t retry_count;
    int32_t max_retries;
    bool should_retry;
    ResultOutcomeKind want;
  };
  // The limit is reached when retry_count equals max_retries: 1 of 3 retries and 3 of 3 does not.
  // The last case has all its retries left, so only should_retry can send it to the dead-letter
  // queue.
  const Case cases[] = {
      {"retries left", 1, 3, true, ResultOutcomeKind::Retrying},
      {"no retries left", 3, 3, true, ResultOutcomeKind::Dead},
      {"should_retry false with retries left", 0, 3, false, ResultOutcomeKind::Dead},
  };
  for (const Case& tc : cases) {
    SqliteScheduler s;
    TaskConfig t;
    t.retry.retry_budget = TokenBucketLimit{0, 0};  // empty: would dead-letter any retry it is asked about
    s.state.set_task_config("send", t);
    // The retrying case drops the empty budget again, because route_failure would otherwise ask
    // for a token the bucket cannot give.
    if (tc.want == ResultOutcomeKind::Retrying) s.state.set_task_config("send", TaskConfig{});
    dispatch(s, "a", tc.retry_count, tc.max_retries);
    auto reports = s.settle({failure("a", tc.retry_count, tc.max_retries, tc.should_retry)});
    EXPECT_EQ(kind_of(reports[0]), tc.want) << tc.name;
    if (tc.want == ResultOutcomeKind::Dead) {
      EXPECT_EQ(s.status("a"), -1) << tc.name;
      EXPECT_EQ(s.dead_letter("error", "a"), "boom") << tc.name;
      // A note is attached only when the budget refuses a retry; a job out of retries, or not to
      // be retried, is dead-lettered without one.
      EXPECT_EQ(s.dead_letter("metadata", "a"), std::nullopt) << tc.name;
      EXPECT_EQ(s.dead_letter("shed", "a"), "0") << tc.name;
      EXPECT_EQ(s.count("rate_limits"), 0) << tc.name;  // the budget was not consulted
      EXPECT_EQ(s.claims("a"), 0) << tc.name;
    } else {
      EXPECT_EQ(s.status("a"), 0) << tc.name;
    }
  }
}

// Covers the three answers of the budget check in turn: a token taken, a token refused, and a
// check that itself fails.
TEST(ResultHandlingSqlite, RetryBudgetDeadLettersWhenSpentAndFailsOpen) {
  SqliteScheduler s;
  TaskConfig t;
  // One token, with a refill too slow to provide a second one while the test runs.
  t.retry.retry_budget = TokenBucketLimit{1, 0.0001};
  s.state.set_task_config("send", t);
  dispatch(s, "a");
  dispatch(s, "b");
  s.random = ScriptedRandom{500};  // a's retry falls due after the next dispatch
  testing::LogCapture logs;
  // The order of the batch decides who gets the token: a comes first and takes it, b finds the
  // bucket empty although it has retries left.
  auto reports = s.settle({failure("a", 0), failure("b", 0)});
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Retrying);
  EXPECT_EQ(kind_of(reports[1]), ResultOutcomeKind::Dead);
  EXPECT_EQ(s.dead_letter("metadata", "b"), "retry_budget_exhausted");
  EXPECT_TRUE(logs.contains("retry budget exhausted for send; dead-lettering b"));

  dispatch(s, "c");
  // Without its table the check returns an error, which is not the same as a refusal. The retry
  // goes ahead, so a store fault does not dead-letter a job that still has retries.
  s.db.exec("DROP TABLE rate_limits");
  reports = s.settle({failure("c", 0)});
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Retrying);
  EXPECT_EQ(s.status("c"), 0);
  EXPECT_TRUE(logs.contains("retry budget check failed for send: "));
}

TEST(ResultHandlingSqlite, SupersededResultWritesNothing) {
  SqliteScheduler s;
  dispatch(s, "a");
  dispatch(s, "b");
  // The claims move after dispatch, so this worker still holds both jobs as in flight while the
  // store names another owner.
  for (const char* id : {"a", "b"}) {
    // The first test is for a store error, the second for a claim that did not move.
    auto taken = s.db.store().reclaim_execution(id, testing::kWorkerId, "worker-2");
    ASSERT_TRUE(taken && *taken);
  }
  // One success and one failure, so both routes have to check the claim before they write.
  auto reports = s.settle({TaskSuccess{"a", "send", std::string("r"), 5}, failure("b", 0)});
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Superseded);
  EXPECT_EQ(kind_of(reports[1]), ResultOutcomeKind::Superseded);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(s.status(id), 1) << id;
    EXPECT_EQ(s.claim_owner(id), "worker-2") << id;
  }
  // These four tables are where completions, retries and dead letters leave their rows, so a write
  // by either route would show in one of them.
  EXPECT_EQ(s.count("archived_jobs"), 0);
  EXPECT_EQ(s.count("job_errors"), 0);
  EXPECT_EQ(s.count("task_metrics"), 0);
  EXPECT_EQ(s.count("dead_letter"), 0);
}

TEST(ResultHandlingSqlite, SleptOutcomeParksTheJob) {
  SqliteScheduler s;
  dispatch(s, "a");
  // Shows that the lease exists before settling; without this the check at the end of the first
  // half could pass for a job that never had one.
  ASSERT_TRUE(s.state.leases().lookup("a"));
  // The durable-step session stores the job as pending at its wake time.
  const int64_t wake_at = s.t0 + 60000;
  ASSERT_TRUE(s.db.store().reschedule_job("a", wake_at, std::nullopt));
  // The claim is already gone when the outcome arrives, and that must not turn the report into
  // Superseded.
  ASSERT_TRUE(s.db.store().clear_execution_claim("a", std::nullopt));

  auto reports = s.settle({TaskSlept{"a", "send", wake_at, 9}});
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(reports[0]->kind, ResultOutcomeKind::Sleeping);
  // TaskSlept carries no queue, so this value has to be looked up.
  EXPECT_EQ(reports[0]->queue, "emails");
  EXPECT_EQ(reports[0]->wake_at, wake_at);
  EXPECT_EQ(s.status("a"), 0);
  EXPECT_EQ(s.scheduled_at("a"), wake_at);
  // A sleep is not a failed attempt and uses up no retry.
  EXPECT_EQ(s.db.live_row("a")->retry_count, 0);
  EXPECT_EQ(s.count("job_errors") + s.count("task_metrics") + s.count("dead_letter"), 0);
  EXPECT_EQ(s.state.wake_times().earliest(), wake_at);
  EXPECT_TRUE(s.state.in_flight().empty());
  EXPECT_FALSE(s.state.leases().lookup("a"));

  // A wake time already past is announced to the store's wake-up path.
  dispatch(s, "b");
  (void)s.db.store().wake_hint().take();
  reports = s.settle({TaskSlept{"b", "send", s.t0 - 1, 9}});
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Sleeping);
  EXPECT_TRUE(s.db.store().wake_hint().take().due_now);
}

// Counts the completion calls on their way to the store.
class CountingResultStore final : public StorageResultStore {
 public:
  using StorageResultStore::StorageResultStore;
  // The counters count calls rather than jobs, so three successes in one batch add one to batches
  // and nothing to singles.
  Result<void> complete_job(const std::string& id, const std::optional<Bytes>& result, const Namespace& ns) override {
    ++singles;
    return StorageResultStore::complete_job(id, result, ns);
  }
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<SuccessRecord>& successes,
                                                              const Namespace& ns) override {
    // Counted before the refusal, so a refused batch shows up in the counter too.
    ++batches;
    // Fails the call as a whole, before the real store is reached. That differs from a verdict
    // against one job, and it is what sets off the per-job fallback.
    if (refuse_batches) return fail(CoreError::storage("database is locked"));
    return StorageResultStore::complete_jobs_fenced(successes, ns);
  }
  int singles = 0;
  int batches = 0;
  bool refuse_batches = false;
};

TEST(ResultHandlingSqlite, BatchCompletesSuccessesInOneStoreCall) {
  SqliteScheduler s;
  for (const char* id : {"a", "b", "c", "d"}) dispatch(s, id);
  // Wraps the same stores the scheduler uses, so what it writes can be read back through s.
  CountingResultStore store(s.stores, s.clock);
  ResultContext ctx{s.state, store, s.clock, s.random};
  // The failure sits between successes on purpose: the successes are pulled out into one store
  // call, yet each report must return to the position of its outcome.
  std::vector<TaskOutcome> outcomes{TaskSuccess{"a", "send", std::string("ra"), 1}, failure("b", 0),
                                    TaskSuccess{"c", "send", std::nullopt, 3},
                                    TaskSuccess{"d", "send", std::nullopt, 4}};
  auto reports = handle_result_batch(ctx, std::move(outcomes), nullptr);
  ASSERT_EQ(reports.size(), 4u);
  const char* ids[] = {"a", "b", "c", "d"};
  const ResultOutcomeKind kinds[] = {ResultOutcomeKind::Completed, ResultOutcomeKind::Retrying,
                                     ResultOutcomeKind::Completed, ResultOutcomeKind::Completed};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(reports[i]);
    EXPECT_EQ(reports[i]->job_id, ids[i]);
    EXPECT_EQ(reports[i]->kind, kinds[i]);
  }
  EXPECT_EQ(store.batches, 1);
  EXPECT_EQ(store.singles, 0);
  EXPECT_EQ(s.count("archived_jobs", "status = 2"), 3);
  EXPECT_EQ(s.db.text("SELECT result FROM archived_jobs WHERE id = 'a'"), "ra");
  EXPECT_EQ(s.count("task_metrics", "succeeded = 1"), 3);
  // Covers b as well, whose claim is released by its retry and not by the batch completion.
  EXPECT_EQ(s.count("execution_claims"), 0);
  EXPECT_EQ(s.status("b"), 0);
  EXPECT_TRUE(s.state.in_flight().empty());
}

// Inside the batch's transaction a result whose claim moved on writes
// nothing, and one whose job is not running fails alone: the others
// complete in the same store call.
TEST(ResultHandlingSqlite, BatchLeavesOutSupersededAndMissingJobsOnly) {
  SqliteScheduler s;
  for (const char* id : {"a", "b", "c"}) dispatch(s, id);
  // Only the owner changes; b stays running under the same attempt, so the owner alone makes its
  // fence fail.
  s.db.exec("UPDATE execution_claims SET worker_id = 'worker-other' WHERE job_id = 'b'");
  CountingResultStore store(s.stores, s.clock);
  ResultContext ctx{s.state, store, s.clock, s.random};
  testing::LogCapture logs;
  std::vector<TaskOutcome> outcomes{
      TaskSuccess{"a", "send", std::nullopt, 1}, TaskSuccess{"b", "send", std::nullopt, 2},
      TaskSuccess{"ghost", "send", std::nullopt, 3}, TaskSuccess{"c", "send", std::nullopt, 4}};
  auto reports = handle_result_batch(ctx, std::move(outcomes), nullptr);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Completed);
  EXPECT_EQ(kind_of(reports[1]), ResultOutcomeKind::Superseded);
  // The unknown job gets an error in its own slot, not an outcome kind, and the slots after it
  // keep their places.
  ASSERT_FALSE(reports[2]);
  EXPECT_EQ(reports[2].error().message(), "job not found: ghost");
  EXPECT_EQ(kind_of(reports[3]), ResultOutcomeKind::Completed);
  EXPECT_EQ(store.batches, 1);
  // Neither the lost claim nor the missing job counts as a failed batch, so the per-job path is
  // not entered.
  EXPECT_EQ(store.singles, 0);
  EXPECT_TRUE(logs.contains("dropping superseded result for job b from attempt 0"));
  EXPECT_EQ(s.count("archived_jobs", "status = 2"), 2);
  EXPECT_EQ(s.count("task_metrics", "succeeded = 1"), 2);
  EXPECT_EQ(s.status("b"), 1);  // still running under the other claim
  EXPECT_EQ(s.count("execution_claims", "job_id = 'b' AND worker_id = 'worker-other'"), 1);
  EXPECT_EQ(s.count("execution_claims"), 1);
}

// An error from the batch call must not lose its successes: each is completed again through
// complete_job and gets its own report.
TEST(ResultHandlingSqlite, FailedBatchCompletionFallsBackJobByJob) {
  SqliteScheduler s;
  for (const char* id : {"a", "b"}) dispatch(s, id);
  CountingResultStore store(s.stores, s.clock);
  store.refuse_batches = true;
  ResultContext ctx{s.state, store, s.clock, s.random};
  testing::LogCapture logs;
  std::vector<TaskOutcome> outcomes{TaskSuccess{"a", "send", std::nullopt, 1},
                                    TaskSuccess{"ghost", "send", std::nullopt, 2},
                                    TaskSuccess{"b", "send", std::nullopt, 3}};
  auto reports = handle_result_batch(ctx, std::move(outcomes), nullptr);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(kind_of(reports[0]), ResultOutcomeKind::Completed);
  EXPECT_EQ(reports[0]->job_id, "a");
  EXPECT_FALSE(reports[1]);  // the job that is not running gets its own error
  EXPECT_EQ(kind_of(reports[2]), ResultOutcomeKind::Completed);
  EXPECT_EQ(reports[2]->job_id, "b");
  EXPECT_EQ(store.batches, 1);
  // All three are tried, ghost included, so its failure stops neither a before it nor b after it.
  EXPECT_EQ(store.singles, 3);
  EXPECT_TRUE(logs.contains("batch complete failed; finalizing successes per job: "));
  EXPECT_EQ(s.count("archived_jobs", "status = 2"), 2);
  // The filter names the two real jobs, so the check says nothing about metrics for ghost.
  EXPECT_EQ(s.count("task_metrics", "succeeded = 1 AND job_id IN ('a', 'b')"), 2);
  EXPECT_EQ(s.count("execution_claims"), 0);
}

// The workflow node a job names is read at dispatch and comes back with the
// job's outcome, whichever way it ended and wherever it sits in the batch; a
// plain job's outcome, or one whose metadata only mentions the key, names
// none.
TEST(ResultHandlingSqlite, OutcomesNameTheWorkflowNodeReadAtDispatch) {
  struct Case {
    const char* id;
    std::optional<std::string> metadata;
    const char* run_id;
    const char* node_name;
    ResultOutcomeKind kind;
  };
  const std::string node = R"({"workflow_run_id":"run-1","workflow_node_name":"b","x":1})";
  // The middle rows hold the key's text without naming a node: as a value instead of a key, with a
  // number instead of a string, and in text that is not JSON. A plain substring search would be
  // fooled by them. The step-dead row swaps the two keys to show that their order does not matter.
  const Case cases[] = {
      {"plain", std::nullopt, "", "", ResultOutcomeKind::Completed},
      {"step-done", node, "run-1", "b", ResultOutcomeKind::Completed},
      {"plain-meta", std::string(R"({"tenant":"a"})"), "", "", ResultOutcomeKind::Completed},
      {"step-dead", std::string(R"({"workflow_node_name":"c[2]","workflow_run_id":"run-2"})"), "run-2", "c[2]",
       ResultOutcomeKind::Dead},
      {"mention", std::string(R"({"note":"workflow_run_id","workflow_node_name":"b"})"), "", "",
       ResultOutcomeKind::Completed},
      {"not-text", std::string(R"({"workflow_run_id":7,"workflow_node_name":"b"})"), "", "",
       ResultOutcomeKind::Completed},
      {"not-json", std::string(R"("workflow_run_id" is not an object)"), "", "", ResultOutcomeKind::Completed},
      {"step-cancelled", node, "run-1", "b", ResultOutcomeKind::Cancelled},
      {"step-retrying", std::string(R"({"workflow_run_id":"run-3","workflow_node_name":"d"})"), "run-3", "d",
       ResultOutcomeKind::Retrying},
  };
  SqliteScheduler s({}, 64);
  for (const Case& c : cases) {
    Job j = testing::pending_job(c.id, "emails", s.t0 - 10);
    j.task_name = "send";
    j.max_retries = 3;
    // Has to be stored before dispatch, because that is when the node is read.
    j.metadata = c.metadata;
    s.db.put_job(j);
  }
  ASSERT_EQ(s.dispatch_all().size(), std::size(cases));
  std::vector<TaskOutcome> outcomes;
  for (const Case& c : cases) {
    switch (c.kind) {
      case ResultOutcomeKind::Dead:
        // With 0 of 3 retries used, the false should_retry is what makes this job dead.
        outcomes.push_back(TaskFailure{c.id, "boom", "send", 7, 0, 3, false, false});
        break;
      case ResultOutcomeKind::Retrying:
        outcomes.push_back(failure(c.id, 0));
        break;
      case ResultOutcomeKind::Cancelled:
        outcomes.push_back(TaskCancelled{c.id, "send", 7});
        break;
      default:
        outcomes.push_back(TaskSuccess{c.id, "send", std::nullopt, 7});
    }
  }
  auto reports = s.settle(std::move(outcomes));
  ASSERT_EQ(reports.size(), std::size(cases));
  // Reports are matched to cases by index, which relies on settle keeping the order of the
  // outcomes.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(reports[i]) << c.id << ": " << reports[i].error().message();
    EXPECT_EQ(reports[i]->job_id, c.id);
    EXPECT_EQ(reports[i]->kind, c.kind) << c.id;
    EXPECT_EQ(reports[i]->workflow_run_id, c.run_id) << c.id;
    EXPECT_EQ(reports[i]->workflow_node_name, c.node_name) << c.id;
  }
}

// A result that lost its claim names no node: the worker that settles the
// job under the new claim reports it.
TEST(ResultHandlingSqlite, ASupersededOutcomeNamesNoNode) {
  SqliteScheduler s;
  Job j = testing::pending_job("a", "emails", s.t0 - 10);
  j.task_name = "send";
  j.metadata = R"({"workflow_run_id":"run-1","workflow_node_name":"a"})";
  s.db.put_job(j);
  ASSERT_EQ(s.dispatch_all().size(), 1u);
  // The claim moves after dispatch has read the node, so the empty names below result from the
  // lost claim and not from missing metadata.
  auto taken = s.db.store().reclaim_execution("a", testing::kWorkerId, "worker-2");
  ASSERT_TRUE(taken && *taken);
  auto reports = s.settle({TaskSuccess{"a", "send", std::nullopt, 7}});
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]);
  EXPECT_EQ(reports[0]->kind, ResultOutcomeKind::Superseded);
  EXPECT_EQ(reports[0]->workflow_run_id, "");
  EXPECT_EQ(reports[0]->workflow_node_name, "");
}

}  // namespace
}  // namespace tarvon
