// The scheduler's identity and fencing choices against a real SQLite store.
#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/sqlite_scheduler.h"
#include "core/scheduler/worker_scheduler.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;
using testing::SqliteScheduler;

// The claim owner is the run's worker id: the worker registry's live ids
// then cover this worker's running jobs, so another worker's orphan
// recovery leaves them alone, and the worker's own results pass the fence.
TEST(SchedulerDecisionsSqlite, ClaimOwnerIsTheWorkerId) {
  testing::SqliteTestStore db;
  WorkerSchedulerOptions options;
  options.worker_id = "worker-7";
  options.queues = {"emails"};
  options.config.poll_interval = milliseconds(5);
  auto scheduler = WorkerScheduler::create(db.store(), options);
  ASSERT_TRUE(scheduler);
  ASSERT_TRUE((*scheduler)->start());
  Job j = testing::pending_job("a", "emails", now_unix_ms() - 10);
  db.put_job(j);
  auto job = (*scheduler)->dispatch_channel()->recv_for(milliseconds(5000));
  ASSERT_TRUE(job);
  EXPECT_EQ(db.text("SELECT worker_id FROM execution_claims WHERE job_id = 'a'"), "worker-7");
  EXPECT_TRUE((*scheduler)->lease("a"));

  auto orphans = db.store().recover_orphaned_jobs({"worker-7"}, std::nullopt);
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
  auto others = db.store().recover_orphaned_jobs({"worker-8"}, std::nullopt);
  ASSERT_TRUE(others);
  EXPECT_EQ(others->size(), 1u);

  ASSERT_TRUE((*scheduler)->results_channel()->send(TaskSuccess{"a", "task", std::nullopt, 1}));
  ResultBatch batch = (*scheduler)->drain_results(milliseconds(5000));
  ASSERT_EQ(batch.reports.size(), 1u);
  ASSERT_TRUE(batch.reports[0]);
  EXPECT_EQ(batch.reports[0]->kind, ResultOutcomeKind::Completed);
  EXPECT_EQ(batch.job_ids, std::vector<std::string>{"a"});
  (*scheduler)->request_shutdown();
  (*scheduler)->join();
  EXPECT_TRUE((*scheduler)->dispatch_channel()->closed());
}

TEST(SchedulerDecisionsSqlite, AWorkerNeedsAnId) {
  testing::SqliteTestStore db;
  auto scheduler = WorkerScheduler::create(db.store(), WorkerSchedulerOptions{});
  ASSERT_FALSE(scheduler);
  EXPECT_EQ(scheduler.error().kind(), CoreError::Kind::Config);
}

// The maintenance tick failed attempt 0 and the job was retried and claimed
// by another worker; attempt 0's late success finds no in-flight entry and
// is fenced with the recently finished one, so it cannot complete the job
// that now runs elsewhere.
TEST(SchedulerDecisionsSqlite, LateResultIsFencedWithTheRecentlyFinishedEntry) {
  SqliteScheduler s;
  s.add("a");
  ASSERT_EQ(s.dispatch_all().size(), 1u);
  s.random = testing::ScriptedRandom{0};
  auto failed = s.settle({TaskFailure{"a", "job timed out after 60000ms", "send", 1, 0, 3, true, true}});
  ASSERT_TRUE(failed[0]);
  ASSERT_EQ(failed[0]->kind, ResultOutcomeKind::Retrying);

  auto claimed = s.db.store().claim_due_jobs_singly({"emails"}, s.t0 + 60000, std::nullopt, {});
  ASSERT_TRUE(claimed && claimed->claimed);
  auto epoch = s.db.store().claim_execution("a", "worker-2");
  ASSERT_TRUE(epoch && *epoch);

  auto late = s.settle({TaskSuccess{"a", "send", std::string("stale"), 1}});
  ASSERT_TRUE(late[0]);
  EXPECT_EQ(late[0]->kind, ResultOutcomeKind::Superseded);
  EXPECT_EQ(s.status("a"), 1);
  EXPECT_EQ(s.claim_owner("a"), "worker-2");
  EXPECT_EQ(s.count("archived_jobs"), 0);
}

}  // namespace
}  // namespace tarvon
