// Workflow submission (core/workflow/submission.h) on every store: what it
// refuses before its first write, and what it leaves when the store fails
// it after one (nothing: the run, its nodes and a definition it created are
// undone, and no job was written).
#include <optional>
#include <string>
#include <vector>

#include "core/records/workflow_docs.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/workflow/submission.h"

namespace tarvon::conformance {
namespace {

// a -> b, both with their settings and payloads.
WorkflowSubmission chain(const std::string& name) {
  WorkflowSubmission sub;
  sub.name = name;
  sub.version = 1;
  sub.dag_bytes = write_workflow_dag({{{"a", std::nullopt}, {"b", std::nullopt}}, {{"a", "b", 1.0, std::nullopt}}});
  for (const char* step : {"a", "b"}) {
    StepMetadata meta;
    meta.task_name = std::string("t.") + step;
    sub.step_metadata[step] = meta;
    sub.node_payloads[step] = "payload";
  }
  return sub;
}

std::string refusal_of(const std::expected<SubmittedWorkflow, SubmitFailure>& out) {
  if (out) return "(submitted)";
  if (const auto* refused = std::get_if<SubmitRefusal>(&out.error())) return refused->message;
  return "(error) " + std::get<CoreError>(out.error()).message();
}

// Nothing of a submission named `name` is stored (no definition, no run),
// and no job at all.
void expect_nothing_of(const WorkflowStore& s, const StoreHarness& h, const std::string& name) {
  auto def = s.get_definition_by_name(name, std::nullopt);
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(*def, std::nullopt);
  auto runs = s.list_runs({}, 100, 0);
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_TRUE(runs->empty());
  EXPECT_EQ(h.count_records(Records::Jobs, std::nullopt), 0);
}

TEST_P(WorkflowEngineConformance, SubmissionRefusesBeforeItsFirstWrite) {
  struct Case {
    const char* label;
    void (*change)(WorkflowSubmission&);
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"payload of no step", [](WorkflowSubmission& w) { w.node_payloads["zz"] = "p"; },
       "node_payloads names 'zz', which is no step of the graph"},
      {"settings of no step", [](WorkflowSubmission& w) { w.step_metadata["zz"] = w.step_metadata["a"]; },
       "step_metadata names 'zz', which is no step of the graph"},
      {"deferred no step", [](WorkflowSubmission& w) { w.deferred_node_names.insert("b "); },
       "deferred_node_names names 'b ', which is no step of the graph"},
      {"cache hit of no step", [](WorkflowSubmission& w) { w.cache_hit_nodes["A"] = "h"; },
       "cache_hit_nodes names 'A', which is no step of the graph"},
      // An unknown parent is refused alike on every store, with or without
      // a namespace: never a run linked to a parent that is not there.
      {"unknown parent", [](WorkflowSubmission& w) { w.parent_run_id = rid("no-such-run"); },
       "parent_run_id names no workflow run of this queue: '" + rid("no-such-run") + "'"},
      {"parent not a run id", [](WorkflowSubmission& w) { w.parent_run_id = "garbage"; },
       "parent_run_id names no workflow run of this queue: 'garbage'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WorkflowSubmission sub = chain("refused");
    c.change(sub);
    EXPECT_EQ(refusal_of(submit_workflow(store(), *s, sub)), c.refusal);
    expect_nothing_of(*s, h(), "refused");
  }
  // A parent in another namespace is one this store does not see.
  const std::string other_ns_parent = rid("parent-b");
  WorkflowRun parent = run(other_ns_parent, 5);
  put_run(*wf(std::string("b")), parent);
  WorkflowSubmission sub = chain("refused");
  sub.parent_run_id = other_ns_parent;
  EXPECT_EQ(refusal_of(submit_workflow(store(), *wf(std::string("a")), sub)),
            "parent_run_id names no workflow run of this queue: '" + other_ns_parent + "'");
  EXPECT_EQ(*s->get_definition_by_name("refused", std::nullopt), std::nullopt);
  // The store goes on: the same submission with a parent it sees.
  sub.parent_run_id = other_ns_parent;
  auto child = submit_workflow(store(), *wf(std::string("b")), sub);
  ASSERT_TRUE(child) << refusal_of(child);
  auto stored = wf(std::string("b"))->get_run(child->run_id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->parent_run_id, other_ns_parent);
}

// The write steps of a submission of a chain: 1 the definition, 2 the run,
// 3 its nodes, 4 the run running, 5 the jobs. Whichever of them the store
// fails, nothing is left, and the store takes the submission afterwards.
TEST_P(WorkflowEngineConformance, SubmissionFailedAfterItsFirstWriteLeavesNothing) {
  for (int step = 1; step <= 5; ++step) {
    SCOPED_TRACE("write step " + std::to_string(step));
    h().fail_write_step(step, StepFault::ConnectionLost);
    auto out = submit_workflow(store(), *s, chain("undone"));
    EXPECT_EQ(h().unfired_faults(), 0u);
    ASSERT_FALSE(out);
    EXPECT_TRUE(std::holds_alternative<CoreError>(out.error()));
    expect_nothing_of(*s, h(), "undone");
  }
  auto done = submit_workflow(store(), *s, chain("undone"));
  ASSERT_TRUE(done) << refusal_of(done);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
  auto nodes = s->list_run_nodes(done->run_id);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_EQ(stored_run(done->run_id).state, WorkflowRunState::Running);
}

// A definition an earlier submission registered stays when a later
// submission of it is undone; only what that submission wrote goes.
TEST_P(WorkflowEngineConformance, AnUndoneSubmissionKeepsTheDefinitionItReused) {
  auto first = submit_workflow(store(), *s, chain("kept"));
  ASSERT_TRUE(first) << refusal_of(first);
  // Write steps of the second: 1 the run, 2 its nodes, 3 running, 4 jobs.
  h().fail_write_step(4, StepFault::ConnectionLost);
  auto second = submit_workflow(store(), *s, chain("kept"));
  ASSERT_FALSE(second);
  auto def = s->get_definition_by_name("kept", 1);
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->id, first->definition_id);
  auto runs = s->list_runs({}, 100, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().id, first->run_id);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
}

// A quota that refuses the step jobs refuses the submission after its
// run and nodes were written: they are undone as well.
TEST_P(WorkflowEngineConformance, ASubmissionRefusedByAQuotaLeavesNothing) {
  ASSERT_TRUE(store().set_setting("quota:default", R"({"max_pending":0})"));
  auto out = submit_workflow(store(), *s, chain("over"));
  ASSERT_FALSE(out);
  EXPECT_EQ(std::get<CoreError>(out.error()).kind(), CoreError::Kind::QueueFull);
  expect_nothing_of(*s, h(), "over");
}

}  // namespace
}  // namespace tarvon::conformance
