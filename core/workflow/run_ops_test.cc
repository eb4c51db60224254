/*
 * Exercises the run lookup and the cascade skip against a SQLite test store. Each test starts from
 * a fixture holding one definition and one run; node and job build the records, and status_of
 * reads back what the store then holds.
 */
#include "core/workflow/run_ops.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/base/uuid7.h"
#include "core/storage/storage.h"
#include "core/testing/log_capture.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

// Builds the record in memory only; a test must insert it for the store to know it.
WorkflowNode node(const std::string& run, const std::string& name, WorkflowNodeStatus status,
                  std::optional<std::string> job) {
  WorkflowNode n;
  n.id = new_uuid7();
  n.run_id = run;
  n.node_name = name;
  n.status = status;
  n.job_id = std::move(job);
  return n;
}

class RunOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = fx.store().workflow_store(std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    wf = *opened;
    WorkflowDefinition def{new_uuid7(), "w", 1, R"({"nodes":[],"edges":[]})", {}, 1};
    ASSERT_TRUE(wf->create_definition(def));
    WorkflowRun r;
    // The id goes to the run and to the fixture's member, which the tests use to look it up.
    r.id = run = new_uuid7();
    r.definition_id = def.id;
    r.created_at = 1;
    ASSERT_TRUE(wf->create_run(r));
  }

  std::string job() {
    EnqueueRequest r;
    r.task_name = "t";
    auto j = fx.store().enqueue({r});
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
    // empty id lets the caller go on after the failure is recorded.
    EXPECT_TRUE(j) << j.error().message();
    return j ? j->front().id : "";
  }

  WorkflowNodeStatus status_of(const std::string& name) {
    auto n = wf->get_node(run, name);
    EXPECT_TRUE(n && *n);
    return (n && *n) ? (*n)->status : WorkflowNodeStatus::Pending;
  }

  // Declared before wf, so wf's handle is released before the fixture it came from is destroyed.
  testing::SqliteTestStore fx;
  std::shared_ptr<const WorkflowStore> wf;
  std::string run;
};

TEST_F(RunOpsTest, ARunNotSeenIsNotFound) {
  auto found = get_run_or_not_found(*wf, run);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->id, run);
  auto missing = get_run_or_not_found(*wf, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "workflow run not found: nope");
  // The same run, looked up through a store for another namespace, must read as absent.
  auto other_ns = fx.store().workflow_store(std::string("elsewhere"));
  ASSERT_TRUE(other_ns);
  EXPECT_EQ(get_run_or_not_found(**other_ns, run).error().message(), "workflow run not found: " + run);
}

TEST_F(RunOpsTest, CascadeSkipCancelsAndSkipsOnlyThePendingNodes) {
  const std::string pending_job = job();
  const std::string running_job = job();
  std::vector<WorkflowNode> nodes = {node(run, "p", WorkflowNodeStatus::Pending, pending_job),
                                     node(run, "bare", WorkflowNodeStatus::Pending, std::nullopt),
                                     node(run, "r", WorkflowNodeStatus::Running, running_job),
                                     node(run, "c", WorkflowNodeStatus::Completed, std::nullopt)};
  ASSERT_TRUE(wf->insert_nodes(nodes));
  // A node the store does not hold: its mark fails, is logged, and the loop goes on.
  nodes.insert(nodes.begin(), node(run, "ghost", WorkflowNodeStatus::Pending, std::nullopt));
  // In place before the call, so that it sees the warning.
  testing::LogCapture logs;
  cascade_skip_nodes(fx.store(), *wf, run, nodes, std::nullopt);
  EXPECT_TRUE(logs.contains("[tarvon] skip node 'ghost' failed for run " + run + ": node 'ghost' not found"));
  EXPECT_EQ(status_of("p"), WorkflowNodeStatus::Skipped);
  EXPECT_EQ(status_of("bare"), WorkflowNodeStatus::Skipped);
  EXPECT_EQ(status_of("r"), WorkflowNodeStatus::Running);
  EXPECT_EQ(status_of("c"), WorkflowNodeStatus::Completed);
  EXPECT_EQ(fx.store().get_job(pending_job, std::nullopt)->value().status, JobStatus::Cancelled);
  // This job was never dequeued, so it is still pending although its node says running; the
  // cascade left it alone because it goes by the node's status.
  EXPECT_EQ(fx.store().get_job(running_job, std::nullopt)->value().status, JobStatus::Pending);
}

}  // namespace
}  // namespace tarvon
