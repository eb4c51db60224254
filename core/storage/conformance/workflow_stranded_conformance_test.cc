// The walk over the running runs' open nodes whose job is not live
// (list_stranded_nodes), on every store that keeps workflows: which nodes it
// answers for each state of a node's job, that it sees only running runs of
// its scope, and that a walk in pages of any size answers what one page
// does.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/workflow_engine_conformance.h"

namespace tarvon::conformance {
namespace {

using Found = std::set<std::tuple<std::string, std::string, std::string>>;

// Every node the walk answers from its start to its end, in pages of at
// most `limit` nodes walked.
Found walk(const WorkflowStore& w, int64_t limit) {
  Found out;
  std::optional<std::string> after;
  for (int page = 0; page < 1000; ++page) {
    auto got = w.list_stranded_nodes(after, limit);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return out;
    for (const StrandedNode& n : got->nodes) out.insert({n.run_id, n.node_name, n.job_id});
    if (!got->next) return out;
    after = got->next;
  }
  ADD_FAILURE() << "the walk in pages of " << limit << " did not end";
  return out;
}

TEST_P(WorkflowEngineConformance, TheStrandedWalkAnswersTheRunningRunsOpenNodesWhoseJobIsNotLive) {
  const std::string r = make_run({});
  struct Case {
    const char* name;
    std::optional<JobStatus> job;  // none: the node names a job that is not there
    bool answered;
  };
  const std::vector<Case> cases = {
      {"pending", JobStatus::Pending, false},   {"running", JobStatus::Running, false},
      {"failed", JobStatus::Failed, false},     {"complete", JobStatus::Complete, true},
      {"dead", JobStatus::Dead, true},          {"cancelled", JobStatus::Cancelled, true},
      {"gone", std::nullopt, true},           {"archived", JobStatus::Complete, true},
  };
  Found expected;
  for (const Case& c : cases) {
    std::string job = new_uuid7();
    if (c.job && std::string(c.name) == "archived") {
      job = archived_node(r, c.name);
    } else if (c.job) {
      job = add_node(r, c.name, *c.job);
    } else {
      WorkflowNode n = node(r, c.name);
      n.job_id = job;
      put_node(*s, n);
    }
    if (c.answered) expected.insert({r, c.name, job});
  }
  // Not open, or without a job: not walked.
  add_node(r, "settled", JobStatus::Complete);
  ASSERT_TRUE(s->complete_node(r, "settled", now_unix_ms(), std::nullopt));
  put_node(*s, node(r, "jobless"));
  // An open node whose job ended, of a run that ended: not walked (the ended
  // runs are the pass's other part).
  const std::string ended = make_run({});
  add_node(ended, "late", JobStatus::Complete);
  ASSERT_TRUE(s->finish_run(ended, WorkflowRunState::Cancelled, std::nullopt, now_unix_ms(),
                            {WorkflowRunState::Pending, WorkflowRunState::Running}));
  for (const int64_t limit : {1, 2, 3, 500}) {
    EXPECT_EQ(walk(*s, limit), expected) << "pages of " << limit;
  }
}

TEST_P(WorkflowEngineConformance, TheStrandedWalkSeesTheRunsOfItsScopeOnlyAndEveryRunInPages) {
  auto tenant = wf(std::string("tenant-a"));
  ASSERT_TRUE(tenant);
  // Several running runs of no namespace (some of one instant), and one of
  // the tenant's, each with one node whose job completed unreported.
  Found everyone, theirs;
  for (int i = 0; i < 5; ++i) {
    const std::string id = new_uuid7();
    put_run(*s, run(id, 1000 + i / 2));
    const std::string job = add_node(id, "n" + std::to_string(i), JobStatus::Complete);
    everyone.insert({id, "n" + std::to_string(i), job});
    add_node(id, "live", JobStatus::Running);
  }
  const std::string mine = new_uuid7();
  put_run(*tenant, run(mine, 999));
  Job j = testing::pending_job(new_uuid7());
  j.task_name = "t";
  j.status = JobStatus::Complete;
  j.completed_at = now_unix_ms();
  h().put_archived(j);
  WorkflowNode n = node(mine, "t");
  n.job_id = j.id;
  put_node(*tenant, n);
  theirs.insert({mine, "t", j.id});
  everyone.insert({mine, "t", j.id});
  for (const int64_t limit : {1, 2, 500}) {
    EXPECT_EQ(walk(*tenant, limit), theirs) << "pages of " << limit;
    EXPECT_EQ(walk(*s, limit), everyone) << "pages of " << limit;
  }
  // A cursor of another form starts the walk again.
  auto again = s->list_stranded_nodes(std::string("no cursor of this store"), 500);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->nodes.size(), everyone.size());
}

// A run that ends while the walk is inside it is walked no further: its
// nodes are no running run's.
TEST_P(WorkflowEngineConformance, TheStrandedWalkLeavesARunThatEndedWhileTheWalkWasInsideIt) {
  const std::string r = make_run({});
  std::vector<WorkflowNode> nodes;
  for (int i = 0; i < 300; ++i) {
    Job j = testing::pending_job(new_uuid7());
    j.task_name = "t";
    j.status = JobStatus::Complete;
    h().put_job(j);
    WorkflowNode n = node(r, "n" + std::to_string(1000 + i));
    n.job_id = j.id;
    nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(s->insert_nodes(nodes));
  auto first = s->list_stranded_nodes(std::nullopt, 10);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->next) << "300 nodes in pages of 10";
  ASSERT_LT(first->nodes.size(), 300u);
  ASSERT_TRUE(s->finish_run(r, WorkflowRunState::Cancelled, std::nullopt, now_unix_ms(),
                            {WorkflowRunState::Pending, WorkflowRunState::Running}));
  auto rest = s->list_stranded_nodes(first->next, 500);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->nodes.size(), 0u);
  EXPECT_FALSE(rest->next);
}

}  // namespace
}  // namespace tarvon::conformance
