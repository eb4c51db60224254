// Faults injected through the session seam into the write transactions of
// the job road: a statement refused as busy, a lost connection, a refused
// COMMIT. Each must leave nothing committed half-way and hand back the
// driver's error (or the body's own kind) unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/fault_plan.h"
#include "core/testing/enqueue_store.h"
#include "core/testing/run_fixtures.h"

namespace tarvon {
namespace {

using testing::pending_job;
using testing::running_job;

constexpr const char* kBusy = "storage error: database is locked";
constexpr const char* kLost = "storage error: disk I/O error";

struct FaultCase {
  const char* name;
  const char* needle;
  Fault fault;
  int skip;
};

std::shared_ptr<FaultPlan> arm(const SqliteStorage& store, const FaultCase& c) {
  auto plan = std::make_shared<FaultPlan>();
  plan->arm(c.needle, c.fault, c.skip);
  store.pool().set_faults(plan);
  return plan;
}

// The error a fault leaves: a lost connection also fails the rollback.
void expect_fault_error(const CoreError& e, const FaultCase& c) {
  EXPECT_EQ(e.kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(e.message().starts_with(c.fault == Fault::Busy ? kBusy : kLost)) << e.message();
}

TEST(SqliteStoreFaults, BatchEnqueueWritesNoJobWhenAStatementOrItsCommitFails) {
  const FaultCase cases[] = {
      {"third insert busy", "INSERT INTO", Fault::Busy, 2},
      {"commit busy", "COMMIT", Fault::Busy, 0},
      {"connection lost mid-batch", "INSERT INTO", Fault::ConnectionLost, 1},
      {"connection lost at commit", "COMMIT", Fault::ConnectionLost, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnqueueStore s;
    const std::vector<EnqueueRequest> batch(5, testing::request());
    auto plan = arm(s.sqlite(), c);
    auto out = s.storage().enqueue_batch(batch);
    ASSERT_FALSE(out);
    expect_fault_error(out.error(), c);
    EXPECT_EQ(plan->pending(), 0u);
    EXPECT_EQ(s.count("jobs"), 0);
    // The store goes on: a lost connection was replaced.
    ASSERT_TRUE(s.storage().enqueue_batch(batch));
    EXPECT_EQ(s.count("jobs"), 5);
  }
}

// The job's row goes in with its payload lent to the session; a fault there,
// at its dependency row or at the COMMIT leaves neither row.
TEST(SqliteStoreFaults, EnqueueWithADependencyWritesNothingWhenAStatementOrItsCommitFails) {
  const FaultCase cases[] = {
      {"job insert busy", "INSERT INTO `jobs`", Fault::Busy, 0},
      {"connection lost at the dependency row", "INSERT INTO `job_dependencies`", Fault::ConnectionLost, 0},
      {"commit busy", "COMMIT", Fault::Busy, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnqueueStore s;
    s.put_job("jobs", "dep", 0);
    EnqueueRequest r = testing::request();
    r.depends_on = {"dep"};
    auto plan = arm(s.sqlite(), c);
    auto out = s.storage().enqueue({r});
    ASSERT_FALSE(out);
    expect_fault_error(out.error(), c);
    EXPECT_EQ(plan->pending(), 0u);
    EXPECT_EQ(s.count("jobs"), 1);  // the dependency alone
    EXPECT_EQ(s.count("job_dependencies"), 0);
    auto again = s.storage().enqueue({r});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(s.query_text("SELECT payload FROM jobs WHERE id = '" + again->front().id + "'"), "p");
    EXPECT_EQ(s.count("job_dependencies"), 1);
  }
}

TEST(SqliteStoreFaults, BatchCompletionArchivesNothingWhenAStatementOrItsCommitFails) {
  const FaultCase cases[] = {
      {"metrics busy", "task_metrics", Fault::Busy, 0},
      {"commit busy", "COMMIT", Fault::Busy, 0},
      {"connection lost at the archive rows", "archived_jobs", Fault::ConnectionLost, 0},
      {"busy at the live rows' delete", "DELETE FROM `jobs`", Fault::Busy, 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RunStore s;
    s.insert(running_job("a"));
    s.insert(running_job("b"));
    auto plan = arm(s.sqlite(), c);
    auto done = s.store().complete_jobs({{"a", "task", std::nullopt, 5}, {"b", "task", std::nullopt, 6}}, std::nullopt);
    ASSERT_FALSE(done);
    expect_fault_error(done.error(), c);
    EXPECT_EQ(plan->pending(), 0u);
    for (const char* id : {"a", "b"}) {
      auto live = s.live(id);
      ASSERT_TRUE(live) << id;
      EXPECT_EQ(live->status, JobStatus::Running) << id;
      EXPECT_FALSE(s.archived(id)) << id;
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM task_metrics"), 0);
  }
}

// With an owner the claim takes each job's execution claim in the same
// transaction: a failure leaves no claim row either.
TEST(SqliteStoreFaults, FailedClaimLeavesEveryJobPending) {
  struct ClaimFaultCase {
    FaultCase fault;
    std::optional<std::string> owner;
  };
  const ClaimFaultCase cases[] = {
      {{"claim update busy", "UPDATE", Fault::Busy, 0}, std::nullopt},
      {{"commit busy", "COMMIT", Fault::Busy, 0}, std::string("me")},
      {{"connection lost at commit", "COMMIT", Fault::ConnectionLost, 0}, std::nullopt},
      // The first queue's claim commits, the second's fails: the first
      // queue's jobs are put back, with the claim rows taken for them, so
      // none is left running undispatched or barred by a stale claim.
      {{"second queue's claim update busy", "UPDATE", Fault::Busy, 1}, std::nullopt},
      {{"second queue's commit busy", "COMMIT", Fault::Busy, 1}, std::string("me")},
      {{"second queue's claim row busy", "execution_claims", Fault::Busy, 1}, std::string("me")},
  };
  for (const ClaimFaultCase& cc : cases) {
    const FaultCase& c = cc.fault;
    SCOPED_TRACE(c.name);
    testing::RunStore s;
    s.insert(pending_job("a", "q1", 100));
    s.insert(pending_job("b", "q2", 100));
    auto plan = arm(s.sqlite(), c);
    auto claimed = s.store().claim_due_jobs({"q1", "q2"}, 1000, std::nullopt, 4, {}, cc.owner);
    ASSERT_FALSE(claimed);
    expect_fault_error(claimed.error(), c);
    EXPECT_EQ(plan->pending(), 0u);
    for (const char* id : {"a", "b"}) {
      EXPECT_EQ(s.live(id)->status, JobStatus::Pending) << id;
      EXPECT_FALSE(s.live(id)->started_at) << id;
    }
    EXPECT_EQ(s.count("SELECT count(*) FROM jobs WHERE status = 1"), 0);
    EXPECT_EQ(s.count("SELECT count(*) FROM execution_claims"), 0);
  }
}

}  // namespace
}  // namespace tarvon
