// One verdict for a node from its job, on every store that keeps
// workflows: a run's cancellation, the reconciliation pass over an ended
// run and the store step that ends a step of an ended run instead of
// retrying it settle a node alike for each state its job may be in (gone
// included); a pass that closes a running run's last open node ends the
// run in that step; and a step of an ended run is never made pending again.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/step_hooked_workflow_store.h"

namespace tarvon::conformance {
namespace {

// A version 7 id stamped `ms` ago, naming no job. Written out here, not
// drawn from new_uuid7_at: a process's ids only rise, so once the fixture
// has made an id that call answers with a stamp no older than it.
std::string id_made_ago(int64_t ms) {
  const auto stamp = static_cast<unsigned long long>(now_unix_ms() - ms);
  char id[64];
  std::snprintf(id, sizeof id, "%08llx-%04llx-7000-8000-000000000000", stamp >> 16, stamp & 0xffff);
  return id;
}

Job job_in(JobStatus status, bool started, std::optional<std::string> error = std::nullopt) {
  Job j = testing::pending_job(new_uuid7());
  j.task_name = "t";
  j.status = status;
  if (started) j.started_at = now_unix_ms() - 1000;
  if (status == JobStatus::Complete || status == JobStatus::Cancelled || status == JobStatus::Dead) {
    j.completed_at = now_unix_ms();
  }
  j.error = std::move(error);
  return j;
}

TEST_P(WorkflowEngineConformance, ANodeSettlesAlikeByTheCancelAndThePassForEachStateOfItsJob) {
  const std::string old_id = id_made_ago(2 * kMissingJobGraceMs);
  struct Case {
    const char* name;
    std::optional<Job> job;  // none: gone
    std::string gone_id;
    NodeEnd expected;
  };
  const std::vector<Case> cases = {
      {"pending", job_in(JobStatus::Pending, false), "", {WorkflowNodeStatus::Skipped, std::nullopt}},
      {"running", job_in(JobStatus::Running, true), "", {WorkflowNodeStatus::Pending, std::nullopt}},
      {"complete", job_in(JobStatus::Complete, true), "", {WorkflowNodeStatus::Completed, std::nullopt}},
      {"cancelled after it started", job_in(JobStatus::Cancelled, true, "cancelled by request"), "",
       {WorkflowNodeStatus::Failed, "cancelled by request"}},
      {"ended with its run where it would have been retried",
       job_in(JobStatus::Cancelled, true, std::string(kRunCancelledError)), "",
       {WorkflowNodeStatus::Failed, std::string(kRunCancelledError)}},
      {"dead after it started", job_in(JobStatus::Dead, true, "ValueError: boom"), "",
       {WorkflowNodeStatus::Failed, "ValueError: boom"}},
      {"dead without an error", job_in(JobStatus::Dead, true), "", {WorkflowNodeStatus::Failed, "dead"}},
      {"cancelled before it started", job_in(JobStatus::Cancelled, false, "dependency cancelled: x"), "",
       {WorkflowNodeStatus::Skipped, std::nullopt}},
      {"purged before it started", job_in(JobStatus::Cancelled, false), "",
       {WorkflowNodeStatus::Skipped, std::nullopt}},
      {"gone, its id new", std::nullopt, id_made_ago(1000), {WorkflowNodeStatus::Pending, std::nullopt}},
      {"gone, its id old", std::nullopt, old_id, {WorkflowNodeStatus::Failed, "job " + old_id + " not found"}},
  };
  for (const Case& c : cases) {
    std::optional<Job> second = c.job;
    if (second) second->id = new_uuid7();
    const NodeEnd cancelled = by_the_cancel(run_with(c.job, c.gone_id));
    const NodeEnd passed = by_the_pass(run_with(second, c.gone_id));
    EXPECT_EQ(cancelled, c.expected) << c.name << ": the cancel settled it " << text_of(cancelled);
    EXPECT_EQ(passed, c.expected) << c.name << ": the pass settled it " << text_of(passed);
  }
}

// The reconciliation pass over a running run settles the run's last open
// node and ends the run in that same store step, however the node's job
// ended: a worker killed right after the step (every later store call
// refused) leaves no running run without an open node.
TEST_P(WorkflowEngineConformance, APassThatClosesARunningRunsLastOpenNodeEndsTheRunInThatStep) {
  using S = WorkflowRunState;
  const std::string old_id = id_made_ago(2 * kMissingJobGraceMs);
  struct Case {
    const char* name;
    std::optional<Job> job;  // none: gone, its id old
    bool another_failed;     // a node of the run failed before
    NodeEnd node;
    S run;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"complete", job_in(JobStatus::Complete, true), false, {WorkflowNodeStatus::Completed, std::nullopt},
       S::Completed, std::nullopt},
      {"cancelled before it started", job_in(JobStatus::Cancelled, false, "dependency cancelled: x"), false,
       {WorkflowNodeStatus::Skipped, std::nullopt}, S::Completed, std::nullopt},
      {"cancelled before it started, another failed",
       job_in(JobStatus::Cancelled, false, "dependency cancelled: x"), true,
       {WorkflowNodeStatus::Skipped, std::nullopt}, S::Failed, "fan-out child failed"},
      {"gone", std::nullopt, false, {WorkflowNodeStatus::Failed, "job " + old_id + " not found"}, S::Failed,
       "fan-out child failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = run_with(c.job, old_id);
    if (c.another_failed) {
      WorkflowNode failed = node(r, "before");
      failed.status = WorkflowNodeStatus::Failed;
      put_node(*s, failed);
    }
    bool cut = false;
    const testing_support::StepHookedWorkflowStore killed(*s, [&](std::string_view, bool after) {
      if (cut) return std::optional<CoreError>(CoreError::other("the worker was killed"));
      cut = after;
      return std::optional<CoreError>();
    });
    (void)reconcile_node(store(), killed, std::nullopt, r, "n", *stored_node(r, "n").job_id, true);
    EXPECT_TRUE(cut) << "the pass made no store step";
    EXPECT_EQ(node_end(r), c.node) << text_of(node_end(r));
    const WorkflowRun run = stored_run(r);
    EXPECT_EQ(run.state, c.run);
    EXPECT_EQ(run.error, c.error);
  }
}

// The store step that would retry a step of an ended run (a failed attempt
// handled, or orphan recovery giving a dead worker's step back) ends it
// instead, and its node settles in that step as the cancel and the pass
// settle a node whose job ended so; a step of an open run is retried.
TEST_P(WorkflowEngineConformance, AStepOfAnEndedRunIsEndedWhereItsRetryWouldBeMadeAndItsNodeSettles) {
  for (const WorkflowRunState ended : {WorkflowRunState::Cancelled, WorkflowRunState::Failed}) {
    const std::string r = run_with(job_in(JobStatus::Running, true), "");
    const std::string job = *stored_node(r, "n").job_id;
    ASSERT_TRUE(s->finish_run(r, ended, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    auto taken = store().schedule_retry(job, now_unix_ms(), std::nullopt);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, RetryTaken::RunEnded);
    auto stored = store().get_job(job, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    const std::string error = step_end_error(ended);
    EXPECT_EQ((*stored)->status, JobStatus::Cancelled);
    EXPECT_EQ((*stored)->error, error);
    EXPECT_TRUE((*stored)->started_at.has_value()) << "its attempt ran";
    EXPECT_EQ(node_end(r), (NodeEnd{WorkflowNodeStatus::Failed, error}));
    EXPECT_EQ(stored_run(r).state, ended) << "the run keeps its state";
    EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), 0);
    // The batch of a worker's failures takes the same road.
    const std::string r2 = run_with(job_in(JobStatus::Running, true), "");
    const std::string job2 = *stored_node(r2, "n").job_id;
    ASSERT_TRUE(s->finish_run(r2, ended, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    FailedAttempt f{job2, "t", 0, "ValueError: late", 1, std::nullopt, now_unix_ms(), std::nullopt};
    auto settled = store().settle_failures({f}, std::nullopt);
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ((*settled)[0].verdict, FailureVerdict::RunEnded);
    EXPECT_EQ(node_end(r2), (NodeEnd{WorkflowNodeStatus::Failed, error}));
  }
  // An open run's step is retried as before.
  const std::string open = run_with(job_in(JobStatus::Running, true), "");
  const std::string job = *stored_node(open, "n").job_id;
  auto taken = store().schedule_retry(job, now_unix_ms() + 60'000, std::nullopt);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, RetryTaken::Retrying);
  EXPECT_EQ(job_status(job), JobStatus::Pending);
  EXPECT_EQ(node_end(open), (NodeEnd{WorkflowNodeStatus::Pending, std::nullopt}));
}

// Each road to the end of a step of an ended run settles its node as the
// cancel and the pass settle a node whose job ended so: failed with the
// end's error when its attempt ran, skipped when the job never started (a
// live step without a start, as a store may be handed one).
TEST_P(WorkflowEngineConformance, AStepEndedWithItsRunSettlesItsNodeAsItsJobsVerdictSays) {
  struct Road {
    const char* name;
    std::function<Result<bool>(const std::string&)> end;  // whether it ended the step
  };
  const std::vector<Road> roads = {
      {"the end of a failure with no retry left",
       [&](const std::string& id) { return store().end_step_if_run_ended(id, std::nullopt); }},
      {"the retry", [&](const std::string& id) -> Result<bool> {
         auto taken = store().schedule_retry(id, now_unix_ms(), std::nullopt);
         if (!taken) return fail(std::move(taken.error()));
         return *taken == RetryTaken::RunEnded;
       }},
  };
  const std::string error = step_end_error(WorkflowRunState::Cancelled);
  for (const Road& road : roads) {
    for (const bool started : {true, false}) {
      const std::string r = run_with(job_in(JobStatus::Running, started), "");
      const std::string job = *stored_node(r, "n").job_id;
      ASSERT_TRUE(s->finish_run(r, WorkflowRunState::Cancelled, std::nullopt, now_unix_ms(),
                                {WorkflowRunState::Pending, WorkflowRunState::Running}));
      auto ended = road.end(job);
      ASSERT_TRUE(ended) << road.name << ": " << ended.error().message();
      EXPECT_TRUE(*ended) << road.name;
      EXPECT_EQ(job_status(job), JobStatus::Cancelled) << road.name;
      const NodeEnd expected = started ? NodeEnd{WorkflowNodeStatus::Failed, error}
                                       : NodeEnd{WorkflowNodeStatus::Skipped, std::nullopt};
      const NodeEnd got = node_end(r);
      EXPECT_EQ(got, expected) << road.name << (started ? ", started" : ", never started") << ": "
                               << text_of(got);
    }
  }
}

// A draining worker's hand-back of a claimed step of an ended run does not
// make it pending for another worker: it ends there as its retry would,
// its node settled in that step; a step of an open run goes back to
// pending as before.
TEST_P(WorkflowEngineConformance, AClaimedStepOfAnEndedRunHandedBackEndsWithItsRun) {
  for (const WorkflowRunState ended : {WorkflowRunState::Cancelled, WorkflowRunState::Failed}) {
    // Claimed: running, its start stamped by the claim, its body not begun.
    const std::string r = run_with(job_in(JobStatus::Running, true), "");
    const std::string job = *stored_node(r, "n").job_id;
    auto epoch = store().claim_execution(job, "w1");
    ASSERT_TRUE(epoch) << epoch.error().message();
    ASSERT_TRUE(s->finish_run(r, ended, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    auto back = store().put_back_claimed(job, ResultFence{"w1", 0, *epoch}, now_unix_ms(), std::nullopt);
    ASSERT_TRUE(back) << back.error().message();
    auto stored = store().get_job(job, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    const std::string error = step_end_error(ended);
    EXPECT_EQ((*stored)->status, JobStatus::Cancelled);
    EXPECT_EQ((*stored)->error, error);
    EXPECT_EQ(node_end(r), (NodeEnd{WorkflowNodeStatus::Failed, error}));
    EXPECT_EQ(stored_run(r).state, ended) << "the run keeps its state";
    EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), 0);
    EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Running), 0);
    // A late second hand-back finds no claim to give back.
    auto late = store().put_back_claimed(job, ResultFence{"w1", 0, *epoch}, now_unix_ms(), std::nullopt);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), CoreError::Kind::ClaimLost);
  }
  // An open run's step goes back to pending, its claim released.
  const std::string open = run_with(job_in(JobStatus::Running, true), "");
  const std::string job = *stored_node(open, "n").job_id;
  auto epoch = store().claim_execution(job, "w1");
  ASSERT_TRUE(epoch) << epoch.error().message();
  auto back = store().put_back_claimed(job, ResultFence{"w1", 0, *epoch}, now_unix_ms(), std::nullopt);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(job_status(job), JobStatus::Pending);
  EXPECT_EQ(node_end(open), (NodeEnd{WorkflowNodeStatus::Pending, std::nullopt}));
}

// A failed attempt with no retry left (a last attempt, or a dead worker's
// step orphan recovery takes back) of a step of an ended run ends as its
// retry would, its node settled in that step, not dead-lettered for the
// next pass to settle; a step of an open run is dead-lettered as before.
TEST_P(WorkflowEngineConformance, AStepOfAnEndedRunWithNoRetryLeftEndsWithItsRunAndItsNodeSettles) {
  for (const WorkflowRunState ended : {WorkflowRunState::Cancelled, WorkflowRunState::Failed}) {
    const std::string error = step_end_error(ended);
    const std::string r = run_with(job_in(JobStatus::Running, true), "");
    const std::string job = *stored_node(r, "n").job_id;
    ASSERT_TRUE(s->finish_run(r, ended, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    FailedAttempt f{job, "t", 0, "worker w1 died; recovering in-flight job", 1, std::nullopt, std::nullopt,
                    std::nullopt};
    auto settled = store().settle_failures({f}, std::nullopt);
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ((*settled)[0].verdict, FailureVerdict::RunEnded);
    EXPECT_EQ(job_status(job), JobStatus::Cancelled);
    EXPECT_EQ(node_end(r), (NodeEnd{WorkflowNodeStatus::Failed, error}));
    EXPECT_TRUE(store().dead_letters(10, 0, std::nullopt)->empty()) << "not dead-lettered";
    // The one-job step the single failure route takes.
    const std::string r2 = run_with(job_in(JobStatus::Running, true), "");
    const std::string job2 = *stored_node(r2, "n").job_id;
    ASSERT_TRUE(s->finish_run(r2, ended, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    auto taken = store().end_step_if_run_ended(job2, std::nullopt);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(*taken);
    EXPECT_EQ(job_status(job2), JobStatus::Cancelled);
    EXPECT_EQ(node_end(r2), (NodeEnd{WorkflowNodeStatus::Failed, error}));
    auto again = store().end_step_if_run_ended(job2, std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(*again) << "an ended job is left as it is";
  }
  const std::string open = run_with(job_in(JobStatus::Running, true), "");
  const std::string job = *stored_node(open, "n").job_id;
  auto taken = store().end_step_if_run_ended(job, std::nullopt);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken);
  FailedAttempt f{job, "t", 0, "ValueError: last", 1, std::nullopt, std::nullopt, std::nullopt};
  auto settled = store().settle_failures({f}, std::nullopt);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ((*settled)[0].verdict, FailureVerdict::DeadLettered);
  EXPECT_EQ(job_status(job), JobStatus::Dead);
}

}  // namespace
}  // namespace tarvon::conformance
