// settle_node, the one operation of a node report, and the counts and order
// it rests on, once for every store that keeps workflows: what it returns,
// that every other status write keeps the counts true, and that a run ends
// in the step that settles its last open node.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/conformance/workflow_conformance.h"

namespace tarvon::conformance {
namespace {

NodeSettlement report(bool succeeded, int64_t at, std::optional<std::string> run_error = std::nullopt) {
  NodeSettlement s;
  s.succeeded = succeeded;
  s.completed_at = at;
  s.error = succeeded ? "" : "bad";
  s.end_run = true;
  s.run_error = std::move(run_error);
  return s;
}

std::vector<std::string> names_of(const std::vector<WorkflowNode>& nodes) {
  std::vector<std::string> out;
  for (const WorkflowNode& n : nodes) out.push_back(n.node_name);
  return out;
}

// What one settlement answered, in one comparable value.
struct Answer {
  bool settled;
  std::optional<int64_t> open_left;
  std::optional<WorkflowRunState> run_ended;
  bool operator==(const Answer&) const = default;
};

Answer settle_on(const WorkflowStore& store, const std::string& run_id, const std::string& name,
                 const NodeSettlement& s) {
  auto got = store.settle_node(run_id, name, s);
  EXPECT_TRUE(got) << name << ": " << got.error().message();
  if (!got) return {};
  return {got->settled, got->open_left, got->run_ended};
}

WorkflowNode with_status(WorkflowNode n, WorkflowNodeStatus status) {
  n.status = status;
  return n;
}

TEST_P(WorkflowSettleConformance, EachSettlementAnswersTheOpenNodesLeftAndTheLastEndsTheRun) {
  const std::string r = rid("settle-1");
  put_run(*wf(), run(r, 1));
  ASSERT_TRUE(wf()->insert_nodes({node(r, "a"), node(r, "b"), node(r, "c"),
                                  with_status(node(r, "cached"), WorkflowNodeStatus::CacheHit)}));
  using S = WorkflowRunState;
  EXPECT_EQ(settle_on(*wf(), r, "a", report(true, 10)), (Answer{true, 2, std::nullopt}));
  // A second report of a settled node changes nothing and reads no counts.
  EXPECT_EQ(settle_on(*wf(), r, "a", report(false, 11)), (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(stored_node(r, "a").status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(settle_on(*wf(), r, "b", report(false, 12, "b broke")), (Answer{true, 1, std::nullopt}));
  EXPECT_EQ((**wf()->get_run(r)).state, S::Running);
  // The last open node ends the run, failed because b failed; its error is
  // the last report's run error (none here), its end the report's instant.
  EXPECT_EQ(settle_on(*wf(), r, "c", report(true, 13)), (Answer{true, 0, S::Failed}));
  const WorkflowRun ended = **wf()->get_run(r);
  EXPECT_EQ(ended.state, S::Failed);
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.completed_at, 13);

  // A failed last node ends its run failed with the report's run error; a
  // run with no failure ends completed.
  const std::string f = rid("settle-2"), ok = rid("settle-3");
  put_run(*wf(), run(f, 2));
  put_run(*wf(), run(ok, 3));
  put_node(*wf(), node(f, "x"));
  put_node(*wf(), node(ok, "x"));
  EXPECT_EQ(settle_on(*wf(), f, "x", report(false, 20, "x broke")), (Answer{true, 0, S::Failed}));
  EXPECT_EQ((**wf()->get_run(f)).error, "x broke");
  EXPECT_EQ(settle_on(*wf(), ok, "x", report(true, 21)), (Answer{true, 0, S::Completed}));
  EXPECT_EQ((**wf()->get_run(ok)).error, std::nullopt);
}

TEST_P(WorkflowSettleConformance, ARunEndsOnlyFromPendingOrRunningAndOnlyWhenAsked) {
  using S = WorkflowRunState;
  const std::string cancelled = rid("settle-c"), asked = rid("settle-d");
  put_run(*wf(), run(cancelled, 1));
  put_node(*wf(), node(cancelled, "x"));
  ASSERT_TRUE(*wf()->finish_run(cancelled, S::Cancelled, std::nullopt, 5, {S::Running}));
  EXPECT_EQ(settle_on(*wf(), cancelled, "x", report(true, 9)), (Answer{true, 0, std::nullopt}));
  EXPECT_EQ((**wf()->get_run(cancelled)).state, S::Cancelled);
  EXPECT_EQ((**wf()->get_run(cancelled)).completed_at, 5);

  put_run(*wf(), run(asked, 2));
  put_node(*wf(), node(asked, "x"));
  NodeSettlement quiet = report(true, 9);
  quiet.end_run = false;
  EXPECT_EQ(settle_on(*wf(), asked, "x", quiet), (Answer{true, 0, std::nullopt}));
  EXPECT_EQ((**wf()->get_run(asked)).state, S::Running);
}

// Every other write that moves a node between open and ended statuses moves
// the counts with it: the settlement after them still answers the truth.
TEST_P(WorkflowSettleConformance, EveryStatusWriteKeepsTheCountsTrue) {
  const std::string r = rid("settle-e");
  put_run(*wf(), run(r, 1));
  ASSERT_TRUE(wf()->insert_nodes({node(r, "p"), node(r, "q"), node(r, "s"), node(r, "g"), node(r, "k")}));
  auto s = wf();
  ASSERT_TRUE(*s->skip_pending_node(r, "q"));                                     // 4 open
  ASSERT_TRUE(s->set_node_status(r, "g", WorkflowNodeStatus::WaitingApproval));   // still 4
  ASSERT_TRUE(s->complete_node(r, "g", 3, std::nullopt));                         // 3
  ASSERT_TRUE(*s->start_node_compensation(r, "g", "job-u", 4));                   // 4: compensating is open
  ASSERT_TRUE(s->set_node_compensated(r, "g", 5));                                // 3
  ASSERT_TRUE(s->fail_node(r, "k", "gone"));                                      // 2, one failed
  ASSERT_TRUE(s->set_node_running(r, "k", 6));                                    // 3, none failed
  ASSERT_TRUE(*s->start_fan_out(r, "s", 2, {node(r, "s[0]"), node(r, "s[1]")}));  // 5
  ASSERT_TRUE(*s->record_fan_out_child_outcome(r, "s[0]", true, std::nullopt, 7));  // 4
  ASSERT_TRUE(s->set_node_status(r, "s[1]", WorkflowNodeStatus::Skipped));        // 3
  ASSERT_TRUE(*s->record_fan_out_child_outcome(r, "s", true, std::nullopt, 8));   // 2: p, k
  EXPECT_EQ(settle_on(*wf(), r, "k", report(true, 9)), (Answer{true, 1, std::nullopt}));
  EXPECT_EQ(settle_on(*wf(), r, "p", report(true, 10)), (Answer{true, 0, WorkflowRunState::Completed}));
}

// Several settlements in one step answer as each would alone, in list
// order: a later one sees the counts an earlier one moved.
TEST_P(WorkflowSettleConformance, SettleNodesAnswersEachInListOrder) {
  using S = WorkflowRunState;
  const std::string r = rid("settle-b1"), other = rid("settle-b2"), hidden = rid("settle-b3");
  put_run(*wf(), run(r, 1));
  put_run(*wf(), run(other, 2));
  put_run(*wf("tenant-x"), run(hidden, 3));
  ASSERT_TRUE(wf()->insert_nodes({node(r, "a"), node(r, "b"), node(other, "x"), node(other, "y")}));
  ASSERT_TRUE(wf()->insert_nodes({node(hidden, "h")}));
  auto batch = wf("tenant-y")->settle_nodes({{hidden, "h", report(true, 1)}});
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_FALSE(batch->front().settled);
  EXPECT_EQ(stored_node(hidden, "h").status, WorkflowNodeStatus::Pending);

  auto got = wf()->settle_nodes({{r, "a", report(true, 5)},
                                 {other, "x", report(false, 6, "x broke")},
                                 {r, "a", report(true, 7)},
                                 {r, "b", report(true, 8)},
                                 {other, "y", report(true, 9)}});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<Answer> answers;
  for (const NodeSettled& one : *got) answers.push_back({one.settled, one.open_left, one.run_ended});
  EXPECT_EQ(answers, (std::vector<Answer>{{true, 1, std::nullopt},
                                          {true, 1, std::nullopt},
                                          {false, std::nullopt, std::nullopt},
                                          {true, 0, S::Completed},
                                          {true, 0, S::Failed}}));
  EXPECT_EQ((**wf()->get_run(r)).completed_at, 8);
  EXPECT_EQ((**wf()->get_run(other)).state, S::Failed);
  EXPECT_TRUE(wf()->settle_nodes({})->empty());
}

// A batch answers each settlement as the same settlements made one at a
// time in list order answer them, and leaves the same store: two runs set
// up alike, one settled by settle_nodes, the other by settle_node. Among
// them a node settled twice, a run ended mid-batch and settled again after,
// a run that ends failed, a cancelled run, a run of another namespace, a
// missing run, and a run wider than one slice of a store's batch.
TEST_P(WorkflowSettleConformance, SettleNodesAnswersAsSettlementsOneAtATime) {
  using S = WorkflowRunState;
  const std::string tenant = "tenant-a";
  constexpr int kWide = 1200;
  struct Step {
    std::string run;  // label of the run, its id made per twin
    std::string node;
    NodeSettlement settlement;
  };
  NodeSettlement quiet = report(true, 40);
  quiet.end_run = false;
  std::vector<Step> steps = {
      {"m", "a", report(true, 10)},
      {"m", "a", report(false, 11)},
      {"q", "x", report(true, 12)},
      {"m", "b", report(false, 13, "b broke")},
      {"q", "x", report(true, 14)},
      {"hidden", "h", report(true, 15)},
      {"missing", "z", report(true, 16)},
      {"c", "x", report(true, 17)},
      {"m", "c", report(true, 18, "m broke")},
      {"m", "c", report(true, 19)},
      {"w", "n0", quiet},
  };
  for (int i = 1; i < kWide; ++i) steps.push_back({"w", "n" + std::to_string(i), report(true, 100 + i)});
  steps.push_back({"m", "a", report(true, 20)});

  const auto id_of = [](const std::string& twin, const std::string& label) { return rid(twin + "-" + label); };
  const auto seed = [&](const std::string& twin) {
    auto seen = wf(tenant);
    put_run(*seen, run(id_of(twin, "m"), 1));
    put_run(*seen, run(id_of(twin, "q"), 2));
    put_run(*seen, run(id_of(twin, "c"), 3));
    put_run(*seen, run(id_of(twin, "w"), 4));
    put_run(*wf("tenant-b"), run(id_of(twin, "hidden"), 5));
    ASSERT_TRUE(seen->insert_nodes({node(id_of(twin, "m"), "a"), node(id_of(twin, "m"), "b"),
                                    node(id_of(twin, "m"), "c"), node(id_of(twin, "q"), "x"),
                                    node(id_of(twin, "c"), "x")}));
    ASSERT_TRUE(wf("tenant-b")->insert_nodes({node(id_of(twin, "hidden"), "h")}));
    std::vector<WorkflowNode> wide;
    for (int i = 0; i < kWide; ++i) wide.push_back(node(id_of(twin, "w"), "n" + std::to_string(i)));
    ASSERT_TRUE(seen->insert_nodes(wide));
    ASSERT_TRUE(*seen->finish_run(id_of(twin, "c"), S::Cancelled, std::nullopt, 5, {S::Running}));
  };
  seed("one");
  seed("all");
  ASSERT_FALSE(HasFailure());

  std::vector<Answer> alone;
  for (const Step& step : steps) {
    alone.push_back(settle_on(*wf(tenant), id_of("one", step.run), step.node, step.settlement));
  }
  std::vector<NodeToSettle> batch;
  for (const Step& step : steps) batch.push_back({id_of("all", step.run), step.node, step.settlement});
  auto got = wf(tenant)->settle_nodes(batch);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), steps.size());
  std::vector<Answer> together;
  for (const NodeSettled& one : *got) together.push_back({one.settled, one.open_left, one.run_ended});
  EXPECT_EQ(together, alone);

  // What they answered, so that the two cannot agree on a wrong answer.
  EXPECT_EQ(alone[0], (Answer{true, 2, std::nullopt}));
  EXPECT_EQ(alone[1], (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(alone[2], (Answer{true, 0, S::Completed}));
  EXPECT_EQ(alone[4], (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(alone[5], (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(alone[6], (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(alone[7], (Answer{true, 0, std::nullopt}));
  EXPECT_EQ(alone[8], (Answer{true, 0, S::Failed}));
  EXPECT_EQ(alone[9], (Answer{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(alone[10], (Answer{true, kWide - 1, std::nullopt}));
  EXPECT_EQ(alone[10 + kWide - 1], (Answer{true, 0, S::Completed}));
  EXPECT_EQ(alone.back(), (Answer{false, std::nullopt, std::nullopt}));

  // The two stores alike.
  for (const char* label : {"m", "q", "c", "w"}) {
    SCOPED_TRACE(label);
    const WorkflowRun one = **wf()->get_run(id_of("one", label));
    const WorkflowRun all = **wf()->get_run(id_of("all", label));
    EXPECT_EQ(all.state, one.state);
    EXPECT_EQ(all.error, one.error);
    EXPECT_EQ(all.completed_at, one.completed_at);
  }
  EXPECT_EQ((**wf()->get_run(id_of("all", "m"))).error, "m broke");
  EXPECT_EQ((**wf()->get_run(id_of("all", "w"))).completed_at, 100 + kWide - 1);
  for (const Step& step : steps) {
    if (step.run == "missing") continue;
    const WorkflowNode one = stored_node(id_of("one", step.run), step.node);
    const WorkflowNode all = stored_node(id_of("all", step.run), step.node);
    EXPECT_EQ(all.status, one.status) << step.run << "/" << step.node;
    EXPECT_EQ(all.completed_at, one.completed_at) << step.run << "/" << step.node;
    EXPECT_EQ(all.error, one.error) << step.run << "/" << step.node;
  }
  EXPECT_EQ(stored_node(id_of("all", "hidden"), "h").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(stored_node(id_of("all", "m"), "a").completed_at, 10);
}

// A list of nodes skipped in one step: only the pending ones of the run
// the store sees, each once however often listed, past one statement's
// chunk of names; the counts move with them, so the run's last open node
// still ends it.
TEST_P(WorkflowSettleConformance, SkipPendingNodesSkipsOnlyPendingNodesAndKeepsTheCountsTrue) {
  using S = WorkflowRunState;
  const std::string r = rid("settle-k1"), hidden = rid("settle-k2");
  put_run(*wf(), run(r, 1));
  std::vector<WorkflowNode> nodes = {node(r, "running"), node(r, "done")};
  std::vector<std::string> listed = {"running", "done", "missing"};
  for (int i = 0; i < 1000; ++i) {
    nodes.push_back(node(r, "p" + std::to_string(i)));
    listed.push_back("p" + std::to_string(i));
  }
  listed.push_back("p0");
  ASSERT_TRUE(wf()->insert_nodes(nodes));
  ASSERT_TRUE(wf()->set_node_running(r, "running", 2));
  ASSERT_TRUE(wf()->complete_node(r, "done", 3, std::nullopt));
  put_run(*wf("tenant-x"), run(hidden, 2));
  ASSERT_TRUE(wf()->insert_nodes({node(hidden, "h")}));

  EXPECT_EQ(*wf("tenant-y")->skip_pending_nodes(hidden, {"h"}), 0);
  EXPECT_EQ(stored_node(hidden, "h").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(*wf()->skip_pending_nodes(r, {}), 0);
  auto skipped = wf()->skip_pending_nodes(r, listed);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(*skipped, 1000);
  for (const char* name : {"p0", "p449", "p450", "p999"}) {
    EXPECT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
  }
  EXPECT_EQ(stored_node(r, "running").status, WorkflowNodeStatus::Running);
  EXPECT_EQ(stored_node(r, "done").status, WorkflowNodeStatus::Completed);
  EXPECT_EQ(*wf()->skip_pending_nodes(r, {"p1"}), 0);
  EXPECT_EQ(settle_on(*wf(), r, "running", report(true, 9)), (Answer{true, 0, S::Completed}));
}

// A failure's cascade skips the pending nodes after the failed one and the
// run ends in that same step when the skip closes its last open node, by
// the rule a settlement's end_run follows (failed when a node failed, with
// the given error; else completed; only from pending or running), and only
// then: a node left open, a run not open or not seen keeps its state.
TEST_P(WorkflowSettleConformance, SkipPendingNodesAndEndRunEndsTheRunOnlyWhenTheSkipClosesItsLastOpenNode) {
  using S = WorkflowRunState;
  using N = WorkflowNodeStatus;
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, N>> nodes;
    std::vector<std::string> listed;
    std::optional<S> before;  // the run's state set first (none: running)
    int64_t skipped;
    int64_t open;
    std::optional<S> ended;
    S state;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"failed, the rest skipped", {{"a", N::Failed}, {"b", N::Pending}, {"c", N::Pending}}, {"b", "c"},
       std::nullopt, 2, 0, S::Failed, S::Failed, "b broke"},
      {"listed twice and missing", {{"a", N::Failed}, {"b", N::Pending}}, {"b", "gone", "b"}, std::nullopt, 1,
       0, S::Failed, S::Failed, "b broke"},
      {"a node left running", {{"a", N::Failed}, {"b", N::Pending}, {"r", N::Running}}, {"b"}, std::nullopt, 1,
       1, std::nullopt, S::Running, std::nullopt},
      {"a node left pending", {{"a", N::Failed}, {"b", N::Pending}, {"c", N::Pending}}, {"b"}, std::nullopt, 1,
       1, std::nullopt, S::Running, std::nullopt},
      {"none failed", {{"a", N::Completed}, {"b", N::Pending}}, {"b"}, std::nullopt, 1, 0, S::Completed, S::Completed,
       std::nullopt},
      {"the run paused", {{"a", N::Failed}, {"b", N::Pending}}, {"b"}, S::Paused, 1, 0, std::nullopt, S::Paused,
       std::nullopt},
      {"the run cancelled", {{"a", N::Failed}, {"b", N::Pending}}, {"b"}, S::Cancelled, 1, 0,
       std::nullopt, S::Cancelled, std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string r = rid("skip-end-" + std::to_string(++i));
    put_run(*wf(), run(r, i));
    std::vector<WorkflowNode> nodes;
    for (const auto& [name, status] : c.nodes) nodes.push_back(with_status(node(r, name), status));
    ASSERT_TRUE(wf()->insert_nodes(nodes));
    if (c.before) {
      ASSERT_TRUE(*wf()->finish_run(r, *c.before, std::nullopt, 5, {S::Running}));
    }
    auto got = wf()->skip_pending_nodes_and_end_run(r, c.listed, RunEnd{.completed_at = 30, .error = "b broke"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->skipped, c.skipped);
    EXPECT_EQ(got->open_left, c.open);
    EXPECT_EQ(got->run_ended, c.ended);
    const WorkflowRun after = **wf()->get_run(r);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.completed_at, c.ended ? std::optional<int64_t>(30) : c.before ? std::optional<int64_t>(5)
                                                                                   : std::nullopt);
    for (const std::string& name : c.listed) {
      if (name != "gone") {
        EXPECT_EQ(stored_node(r, name).status, N::Skipped) << name;
      }
    }
  }
  // The node left running ends the run when it settles, as it would have.
  EXPECT_EQ(settle_on(*wf(), rid("skip-end-3"), "r", report(true, 40)), (Answer{true, 0, S::Failed}));
  // A run the store does not see: nothing skipped, nothing ended.
  const std::string hidden = rid("skip-end-hidden");
  put_run(*wf("tenant-x"), run(hidden, 9));
  ASSERT_TRUE(wf()->insert_nodes({node(hidden, "h")}));
  auto unseen =
      wf("tenant-y")->skip_pending_nodes_and_end_run(hidden, {"h"}, RunEnd{.completed_at = 30, .error = std::nullopt});
  ASSERT_TRUE(unseen) << unseen.error().message();
  EXPECT_EQ(unseen->skipped, 0);
  EXPECT_EQ(unseen->open_left, std::nullopt);
  EXPECT_EQ(unseen->run_ended, std::nullopt);
  EXPECT_EQ(stored_node(hidden, "h").status, N::Pending);
  EXPECT_EQ((**wf()->get_run(hidden)).state, S::Running);
}

// Listings give a run's nodes in the order they were inserted, fan-out
// children after the nodes before them, whatever their names.
TEST_P(WorkflowSettleConformance, NodesListInInsertionOrder) {
  const std::string r = rid("settle-o");
  put_run(*wf(), run(r, 1));
  ASSERT_TRUE(wf()->insert_nodes({node(r, "zeta"), node(r, "alpha"), node(r, "mid")}));
  put_node(*wf(), node(r, "beta"));
  ASSERT_TRUE(*wf()->start_fan_out(r, "alpha", 3, {node(r, "alpha[2]"), node(r, "alpha[0]"), node(r, "alpha[1]")}));
  const std::vector<std::string> all = {"zeta", "alpha", "mid", "beta", "alpha[2]", "alpha[0]", "alpha[1]"};
  EXPECT_EQ(names_of(*wf()->list_run_nodes(r)), all);
  EXPECT_EQ(names_of(*wf()->list_nodes_with_prefix(r, "alpha[")),
            (std::vector<std::string>{"alpha[2]", "alpha[0]", "alpha[1]"}));
}

}  // namespace
}  // namespace tarvon::conformance
