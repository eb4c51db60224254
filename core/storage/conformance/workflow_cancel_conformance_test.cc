// A run's cancellation against what else moves its jobs, on every store
// that keeps workflows: workers claiming the run's steps while it runs, and
// a write refused part way. A run reads cancelled only once none of its
// steps is left pending, and a cancellation cut short ends cancelled
// whoever finishes it.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/cancel_plan.h"
#include "core/storage/redis/admin/redis_cancel_limits.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/joined_threads.h"
#include "core/testing/step_hooked_workflow_store.h"

namespace tarvon::conformance {
namespace {

// Two workers of their own stores claim the run's steps and complete each
// at once, so that completions free the chains' second steps while the
// cancellation runs. Every step pending when the cancellation's write came
// ends cancelled, a claimed one runs to its end and is never cancelled, and
// the cancelled run has no step left pending.
TEST_P(WorkflowEngineConformance, CancellingARunWhileTwoWorkersClaimEndsEveryStepPendingAtItsStep) {
  constexpr int kChains = 300;
  const std::string r = new_uuid7();
  put_run(*s, run(r, 1000));
  std::vector<std::string> jobs;
  std::map<std::string, std::string> node_of;
  for (int i = 0; i < kChains; ++i) {
    std::string before;
    for (const char* step : {"a", "b"}) {
      const std::string name = "c" + std::to_string(i) + step;
      EnqueueRequest req = testing::request("t");
      req.queue = "q";
      req.metadata = build_node_job_metadata(r, name, std::nullopt);
      if (!before.empty()) req.depends_on = {before};
      auto out = store().enqueue({req});
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(out->size(), 1u);
      const std::string id = out->front().id;
      WorkflowNode n = node(r, name);
      n.job_id = id;
      put_node(*s, n);
      jobs.push_back(id);
      node_of[id] = name;
      before = id;
    }
  }
  std::mutex mu;
  std::set<std::string> claimed;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  testing_support::JoinedThreads workers([&] { stop = true; });
  for (int w = 0; w < 2; ++w) {
    std::optional<Storage> own = h().open_another();
    ASSERT_TRUE(own);
    workers.start([&, w, st = std::move(*own)] {
      const std::string owner = "w" + std::to_string(w);
      for (;;) {
        const bool last = stop.load();
        auto got = st.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 4, {}, owner);
        if (!got) {
          ++failures;
          return;
        }
        for (const Job& j : got->claimed) {
          {
            std::lock_guard lock(mu);
            claimed.insert(j.id);
          }
          if (!st.complete_job(j.id, std::nullopt, std::nullopt)) ++failures;
        }
        if (last && got->claimed.empty()) return;
      }
    });
  }
  // The cancellation starts once the workers are under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (claimed.size() >= 20) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers claimed nothing";
    std::this_thread::yield();
  }
  auto cancelled = cancel_run(store(), *s, std::nullopt, r);
  stop = true;
  workers.join_all();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
  int ended = 0;
  for (const std::string& id : jobs) {
    const JobStatus st = job_status(id);
    const WorkflowNodeStatus node_status = stored_node(r, node_of[id]).status;
    if (claimed.contains(id)) {
      EXPECT_EQ(st, JobStatus::Complete) << id << " was claimed, yet ended " << job_status_lower_word(st);
      // No report comes from these workers: the cancellation settles the
      // node of a step that had completed when it read it, and leaves the
      // node of one still running for its report.
      EXPECT_TRUE(node_status == WorkflowNodeStatus::Pending || node_status == WorkflowNodeStatus::Completed) << id;
    } else {
      // Never claimed: pending when the cancellation's write came.
      EXPECT_EQ(st, JobStatus::Cancelled) << id;
      EXPECT_EQ(node_status, WorkflowNodeStatus::Skipped) << id;
      ++ended;
    }
  }
  EXPECT_GT(ended, 0);
  EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), 0);
}

// A chain longer than one Redis cancel script, its cancellation cut by a
// refused write after the first that ended jobs (the run's end comes first;
// on Redis the hold of the chain's ready head and the first cancel script
// come after it; on a store whose jobs' cancellation is one step, that step
// does, and the refused one skips the nodes): the run has ended cancelled,
// no job waits on a cancelled one, and then either the report of a step the
// cut cancellation ended (the workflow tracker's, for a job that ended
// without a report) or a second cancellation ends the rest, the run still
// cancelled, never failed.
TEST_P(WorkflowEngineConformance, ACancellationCutPartWayEndsCancelledWhoeverFinishesIt) {
  const size_t n = kCancelStepJobs + 200;
  for (const char* finisher : {"report", "second cancellation"}) {
    SCOPED_TRACE(finisher);
    const std::string r = new_uuid7();
    put_run(*s, run(r, 1000));
    std::vector<std::string> chain;
    for (size_t i = 0; i < n; ++i) {
      chain.push_back(add_node(r, "s" + std::to_string(i), JobStatus::Pending));
      if (i > 0) h().put_dependency(chain[i], chain[i - 1]);
    }
    h().fail_write_step(GetParam().name == "redis" ? 4 : 3, StepFault::Busy);
    auto cut = cancel_run(store(), *s, std::nullopt, r);
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_FALSE(cut) << "the refused write did not cut the cancellation";
    std::optional<std::string> ended_one;
    for (size_t i = 0; i < n; ++i) {
      const JobStatus st = job_status(chain[i]);
      if (st == JobStatus::Cancelled) {
        if (!ended_one) ended_one = chain[i];
        if (i + 1 < n) {
          EXPECT_EQ(job_status(chain[i + 1]), JobStatus::Cancelled) << "step " << i + 1 << " waits on a cancelled one";
        }
      } else {
        EXPECT_EQ(st, JobStatus::Pending) << i;
      }
    }
    EXPECT_TRUE(ended_one) << "the cut cancellation ended no step";
    if (!cut) {
      EXPECT_TRUE(is_store_failure(cut.error())) << cut.error().message();
      // The caller is told the call that ends the rest.
      EXPECT_NE(cut.error().message().find("cancel_workflow_run('" + r + "') again"), std::string::npos)
          << cut.error().message();
      EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
      if (std::string(finisher) == "report" && ended_one) {
        NodeReport tracker{*ended_one, false, std::string(kRunCancelledError), false, std::nullopt};
        auto done = mark_node_result(store(), *s, std::nullopt, tracker);
        ASSERT_TRUE(done) << "the report failed";
      } else {
        ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, r));
      }
    }
    EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
    for (size_t i = 0; i < n; ++i) {
      const std::string name = "s" + std::to_string(i);
      ASSERT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
      auto job = store().get_job(chain[i], std::nullopt);
      ASSERT_TRUE(job && *job) << name;
      EXPECT_EQ((*job)->status, JobStatus::Cancelled) << name;
      EXPECT_EQ((*job)->error, kRunCancelledError) << name;
    }
  }
}

// A cancellation whose connection is lost in one of its first write steps
// (the run's end, then the jobs' step: on Redis their hold and first cancel
// script; on the SQL stores their one step and the nodes' skip) makes that
// step again on a new connection and finishes: the call returns, the run
// is cancelled, and no step of it is left pending or its node open.
TEST_P(WorkflowEngineConformance, ACancellationWhoseConnectionIsLostInAStepMakesItAgainAndFinishes) {
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE("write step " + std::to_string(step));
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("s" + std::to_string(i));
    const std::string r = make_run(names);
    h().fail_write_step(step, StepFault::ConnectionLost);
    auto done = cancel_run(store(), *s, std::nullopt, r);
    EXPECT_EQ(h().unfired_faults(), 0u);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
    for (const std::string& name : names) {
      EXPECT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
      EXPECT_EQ(job_status(job_of(r, name)), JobStatus::Cancelled) << name;
    }
  }
}

// A cancellation whose write step the store itself fails (SQLite's disk
// I/O error, a full disk, writes Redis cannot persist) does not make it
// again as it does one whose connection broke: the call fails as cut part
// way, saying so, and the same call made again finishes it.
TEST_P(WorkflowEngineConformance, ACancellationWhoseStepTheStoreFailsIsNotMadeAgainAndASecondCallFinishes) {
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE("write step " + std::to_string(step));
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("s" + std::to_string(i));
    const std::string r = make_run(names);
    h().fail_write_step(step, StepFault::Failed);
    auto cut = cancel_run(store(), *s, std::nullopt, r);
    EXPECT_EQ(h().unfired_faults(), 0u);
    ASSERT_FALSE(cut) << "the failed step was made again";
    EXPECT_NE(cut.error().message().find("cancel_workflow_run('" + r + "') again"), std::string::npos)
        << cut.error().message();
    ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, r));
    EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
    for (const std::string& name : names) {
      EXPECT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
      EXPECT_EQ(job_status(job_of(r, name)), JobStatus::Cancelled) << name;
    }
  }
}

// A step that ran while its run was cancelled reports after the
// cancellation skipped the nodes of the steps it ended, settling the run's
// last open node: the run still ends cancelled, never completed.
TEST_P(WorkflowEngineConformance, AStepReportingWhileItsRunIsCancelledLeavesTheRunCancelled) {
  const std::string r = make_run({});
  const std::string ran = add_node(r, "ran", JobStatus::Running);
  const std::string waited = add_node(r, "waited", JobStatus::Pending);
  int reports = 0;
  const testing_support::StepHookedWorkflowStore racing(*s, [&](std::string_view step, bool after) {
    if (after && step.starts_with("skip_pending_nodes") && reports++ == 0) {
      EXPECT_TRUE(mark_node_result(store(), *s, std::nullopt, ok_report(ran)));
    }
    return std::optional<CoreError>();
  });
  ASSERT_TRUE(cancel_run(store(), racing, std::nullopt, r));
  EXPECT_EQ(reports, 1) << "the cancellation skipped no node";
  EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
  EXPECT_EQ(stored_node(r, "ran").status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(stored_node(r, "waited").status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(job_status(waited), JobStatus::Cancelled);
}

// A run cancelled while its steps run asks each to stop (the cooperative
// flag); however each step then ends (its body completed, its failure
// meeting the ended run on the way to a retry or without one, or
// dead-lettered), the store keeps no flag of an ended job.
TEST_P(WorkflowEngineConformance, ACancelledRunsRunningStepsLeaveNoCancelFlagOnceEnded) {
  const std::vector<std::string> names = {"completed", "retried", "ended", "dead"};
  const std::string r = make_run(names, JobStatus::Running);
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, r));
  std::set<std::string> flagged;
  for (const std::string& id : h().cancel_flagged_ids()) flagged.insert(id);
  for (const std::string& name : names) EXPECT_TRUE(flagged.contains(job_of(r, name))) << name << " was not asked";
  ASSERT_TRUE(store().complete_job(job_of(r, "completed"), std::nullopt, std::nullopt));
  auto retried = store().schedule_retry(job_of(r, "retried"), now_unix_ms() + 60'000, std::nullopt);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(*retried, RetryTaken::RunEnded);
  auto ended = store().end_step_if_run_ended(job_of(r, "ended"), std::nullopt);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
  auto dead = store().move_to_dead_letter(*h().live_row(job_of(r, "dead")), "boom", std::nullopt, false);
  ASSERT_TRUE(dead) << dead.error().message();
  for (const std::string& name : names) {
    EXPECT_NE(job_status(job_of(r, name)), JobStatus::Running) << name;
  }
  EXPECT_EQ(h().cancel_flagged_ids(), std::vector<std::string>());
}

// A run cancelled after some of its steps ended without their report (a
// worker that died holding them, one that reports nothing): each of their
// nodes takes at once what its job ended with, a step that ended without
// ever starting is skipped like a pending one, the node of a step still
// running waits for its report, and the run ends cancelled.
TEST_P(WorkflowEngineConformance, ACancellationSettlesTheNodesOfStepsThatEndedUnreported) {
  const std::string r = make_run({});
  const int64_t now = now_unix_ms();
  auto step = [&](const std::string& name, JobStatus status, std::optional<int64_t> started,
                  std::optional<std::string> error) {
    Job j = testing::pending_job(new_uuid7());
    j.status = status;
    j.task_name = "t";
    j.started_at = started;
    if (status != JobStatus::Pending && status != JobStatus::Running) j.completed_at = now;
    j.error = std::move(error);
    j.metadata = build_node_job_metadata(r, name, std::nullopt);
    h().put_job(j);
    WorkflowNode n = node(r, name);
    n.job_id = j.id;
    put_node(*s, n);
  };
  step("done", JobStatus::Complete, now - 50, std::nullopt);
  step("died", JobStatus::Dead, now - 50, "worker lost");
  step("dropped", JobStatus::Cancelled, std::nullopt, "cancelled by request");
  step("running", JobStatus::Running, now - 50, std::nullopt);
  step("waiting", JobStatus::Pending, std::nullopt, std::nullopt);
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, r));
  EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
  const std::vector<std::tuple<std::string, WorkflowNodeStatus, std::optional<std::string>>> expected = {
      {"done", WorkflowNodeStatus::Completed, std::nullopt},
      {"died", WorkflowNodeStatus::Failed, "worker lost"},
      {"dropped", WorkflowNodeStatus::Skipped, std::nullopt},
      {"running", WorkflowNodeStatus::Pending, std::nullopt},
      {"waiting", WorkflowNodeStatus::Skipped, std::nullopt},
  };
  for (const auto& [name, status, error] : expected) {
    const WorkflowNode n = stored_node(r, name);
    EXPECT_EQ(n.status, status) << name;
    if (error) {
      EXPECT_EQ(n.error, error) << name;
    }
  }
}

// A failed attempt's retry decided as its run is cancelled, right before
// the cancellation's first store step (the run's end) or right after it:
// made before, the retry is a pending job the same cancellation ends (its
// node skipped); decided after, the store step that would retry it reads
// the ended run and ends the step there (its attempt ran: its node fails).
// Either way no step job of the run is left pending once the call returns.
TEST_P(WorkflowEngineConformance, ARetryDecidedAsItsRunIsCancelledLeavesNoStepPendingOnceTheCancelReturns) {
  struct Case {
    bool after_end;
    RetryTaken taken;
    WorkflowNodeStatus node;
  };
  const Case cases[] = {
      {false, RetryTaken::Retrying, WorkflowNodeStatus::Skipped},
      {true, RetryTaken::RunEnded, WorkflowNodeStatus::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_end ? "after the run's end" : "before the run's end");
    const std::string r = make_run({});
    Job failing = testing::pending_job(new_uuid7());
    failing.status = JobStatus::Running;
    failing.task_name = "t";
    failing.started_at = now_unix_ms() - 50;
    failing.metadata = build_node_job_metadata(r, "failing", std::nullopt);
    h().put_job(failing);
    WorkflowNode n = node(r, "failing");
    n.job_id = failing.id;
    put_node(*s, n);
    const std::string waiting = add_node(r, "waiting", JobStatus::Pending);
    std::optional<Result<RetryTaken>> retried;
    const testing_support::StepHookedWorkflowStore racing(*s, [&](std::string_view step, bool after) {
      if (step == "finish_run" && after == c.after_end && !retried) {
        retried = store().schedule_retry(failing.id, now_unix_ms(), std::nullopt);
      }
      return std::optional<CoreError>();
    });
    ASSERT_TRUE(cancel_run(store(), racing, std::nullopt, r));
    ASSERT_TRUE(retried) << "the cancellation did not end the run in a step of its own";
    ASSERT_TRUE(*retried) << retried->error().message();
    EXPECT_EQ(**retried, c.taken);
    EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
    for (const std::string& id : {failing.id, waiting}) {
      auto job = store().get_job(id, std::nullopt);
      ASSERT_TRUE(job && *job) << id;
      EXPECT_EQ((*job)->status, JobStatus::Cancelled) << id;
      EXPECT_EQ((*job)->error, kRunCancelledError) << id;
    }
    EXPECT_EQ(stored_node(r, "failing").status, c.node);
    EXPECT_EQ(stored_node(r, "waiting").status, WorkflowNodeStatus::Skipped);
  }
}

}  // namespace
}  // namespace tarvon::conformance
