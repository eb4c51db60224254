// Cancellation of pending jobs through the Storage front on a real SQLite file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::RunStore;
using testing::running_job;

const std::optional<std::string> kNoNs;

TEST(SqliteCancel, CancelsAPendingJobAndItsDependents) {
  RunStore s;
  Job a = pending_job("A");
  a.error = "kept";
  s.insert(a);
  Job b = pending_job("B");
  b.has_deps = true;
  s.insert(b);
  s.depend("B", "A");
  auto r = s.sqlite().cancel_job("A", kNoNs);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->first);
  ASSERT_EQ(r->second.size(), 1u);
  EXPECT_EQ(r->second[0].id, "B");
  const Job archived = *s.archived("A");
  EXPECT_EQ(archived.status, JobStatus::Cancelled);
  EXPECT_EQ(archived.error, "kept");  // no reason text written over it
  EXPECT_TRUE(archived.completed_at);
  EXPECT_EQ(s.archived("B")->error, "dependency cancelled: A");
  EXPECT_FALSE(*s.store().cancel_job("A", kNoNs));  // already archived
}

TEST(SqliteCancel, LeavesRunningJobsAndOtherNamespacesAlone) {
  RunStore s;
  s.insert(running_job("r"));
  s.insert(pending_job("plain"));
  Job n = pending_job("n");
  n.ns = "x";
  s.insert(n);
  auto running = s.sqlite().cancel_job("r", kNoNs);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->first);
  EXPECT_TRUE(running->second.empty());
  EXPECT_EQ(s.live("r")->status, JobStatus::Running);
  EXPECT_FALSE(*s.store().cancel_job("n", std::string("y")));
  EXPECT_FALSE(*s.store().cancel_job("plain", std::string("x")));  // default scope against a namespace
  EXPECT_FALSE(*s.store().cancel_job("missing", kNoNs));
  EXPECT_TRUE(s.live("n"));
  EXPECT_TRUE(s.live("plain"));
  EXPECT_TRUE(*s.store().cancel_job("n", std::string("x")));
}

TEST(SqliteCancel, AFailingCascadeDoesNotReportAnErrorForACancelledJob) {
  RunStore s;
  s.insert(pending_job("A"));
  Job b = pending_job("B");
  b.has_deps = true;
  s.insert(b);
  s.depend("B", "A");
  s.exec(
      "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs WHEN NEW.id = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'cascade refused'); END");
  auto r = s.store().cancel_job("A", kNoNs);
  ASSERT_FALSE(r);
  // The error stands for the whole cancellation: A is still pending.
  EXPECT_EQ(s.live("A")->status, JobStatus::Pending);
  EXPECT_FALSE(s.archived("A"));
  EXPECT_EQ(s.live("B")->status, JobStatus::Pending);
  s.exec("DROP TRIGGER refuse_cascade");
  EXPECT_TRUE(*s.store().cancel_job("A", kNoNs));
  EXPECT_EQ(s.archived("B")->status, JobStatus::Cancelled);
}

void insert_expiring(const RunStore& s, int n, int64_t expires_at, const std::string& prefix = "e") {
  for (int i = 0; i < n; ++i) {
    Job j = pending_job(prefix + std::to_string(i));
    j.expires_at = expires_at;
    s.insert(j);
  }
}

TEST(SqliteCancel, ExpiryRunsInBatchesOf500) {
  RunStore s;
  insert_expiring(s, 1200, 99);
  std::vector<size_t> batches;
  auto r = s.store().expire_pending_jobs_with_callback(
      100, [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1200u);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archived_jobs WHERE status = 5 AND error = 'expired' AND "
                    "completed_at = 100"),
            1200);
}

TEST(SqliteCancel, ExpiryAndAJobsOwnCancellationCancelItsDependents) {
  // Without the cascade the dependents would wait for good.
  RunStore s;
  insert_expiring(s, 1, 99, "old");
  s.insert(running_job("self"));
  for (const auto& [dependent, root] : {std::pair{"B", "old0"}, std::pair{"C", "B"}, std::pair{"D", "self"}}) {
    Job d = pending_job(dependent);
    d.has_deps = true;
    s.insert(d);
    s.depend(dependent, root);
  }
  EXPECT_EQ(*s.store().expire_pending_jobs(100), 1u);
  ASSERT_TRUE(s.store().mark_job_cancelled("self", kNoNs));
  EXPECT_EQ(s.archived("B")->error, "dependency cancelled: old0");
  EXPECT_EQ(s.archived("C")->error, "dependency cancelled: old0");
  EXPECT_EQ(s.archived("D")->error, "dependency cancelled: self");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST(SqliteCancel, ExactlyFiveHundredTakesASecondEmptyBatch) {
  RunStore s;
  insert_expiring(s, 500, 99);
  std::vector<size_t> batches;
  auto r = s.sqlite().expire_pending_jobs_with_callback(
      100, [&](const std::vector<Job>& jobs) { batches.push_back(jobs.size()); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 500u);
  EXPECT_EQ(batches, (std::vector<size_t>{500}));  // the empty second batch calls nothing
}

TEST(SqliteCancel, ExpiryIsStrictlyBeforeNowAndSkipsJobsWithoutExpiry) {
  RunStore s;
  insert_expiring(s, 1, 100, "edge");
  insert_expiring(s, 1, 99, "past");
  s.insert(pending_job("never"));
  Job r = running_job("running");
  r.expires_at = 1;
  s.insert(r);
  EXPECT_EQ(*s.store().expire_pending_jobs(100), 1u);
  EXPECT_TRUE(s.live("edge0"));
  EXPECT_TRUE(s.archived("past0"));
  EXPECT_TRUE(s.live("never"));
  EXPECT_TRUE(s.live("running"));
}

TEST(SqliteCancel, RevokeAndPurgeCoverEveryNamespaceButOnlyPendingJobs) {
  RunStore s;
  Job a = pending_job("a", "q1");
  a.task_name = "t";
  Job b = pending_job("b", "q2");
  b.task_name = "t";
  b.ns = "n";
  Job r = running_job("r");
  r.task_name = "t";
  r.queue = "q1";
  s.insert(a);
  s.insert(b);
  s.insert(r);
  s.insert(pending_job("c", "q1"));
  EXPECT_EQ(*s.store().revoke_task("t"), 2u);
  EXPECT_EQ(s.archived("a")->error, "revoked");
  EXPECT_EQ(s.archived("b")->error, "revoked");
  EXPECT_EQ(s.live("r")->status, JobStatus::Running);
  EXPECT_EQ(*s.store().purge_queue("q1"), 1u);
  EXPECT_EQ(s.archived("c")->error, "purged");
  EXPECT_EQ(s.archived("c")->status, JobStatus::Cancelled);
  EXPECT_TRUE(s.live("r"));
}

}  // namespace
}  // namespace tarvon
