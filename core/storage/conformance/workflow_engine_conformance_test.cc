// The workflow engine's moves (core/workflow/transitions.h) on every store
// that keeps workflows: node outcomes and the run's one end, cascades,
// cancellation trees, fan-out, deferred jobs and compensation, with real
// jobs behind the nodes.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/uuid7.h"
#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/job_fixtures.h"
#include "core/workflow/node_job_metadata.h"

namespace tarvon::conformance {
namespace {

// Folds two cases into one empty answer: a report that gave no outcome at all, and one that
// settled its node without ending the run. Tests that must tell them apart look at the outcome
// first.
std::optional<WorkflowRunState> final_of(const std::optional<NodeReportOutcome>& o) {
  return o ? o->final_state : std::nullopt;
}

// mark_node_result can answer in three ways: an error, a success holding nothing, and a success
// holding an outcome. This test pins the first two: an unknown job is refused, while a job that
// belongs to no node is simply passed over.
TEST_P(WorkflowEngineConformance, JobsThatAreNoNodeJobsAndMissingJobs) {
  auto missing = mark_node_result(store(), *s, std::nullopt, ok_report("nope"));
  ASSERT_FALSE(missing);
  // std::get throws when the error holds its other type, so this also pins that the answer is a
  // refusal and not a CoreError.
  EXPECT_EQ(std::get<WorkflowRefusal>(missing.error()).message, "job 'nope' not found");
  // In turn: no metadata, JSON that is no object, text that is no JSON, a run id of the wrong
  // type, and a node name without a run id. None of them may turn into an error.
  for (const std::optional<std::string>& meta : std::vector<std::optional<std::string>>{
           std::nullopt, "[1,2]", "not json", R"({"workflow_run_id":5,"workflow_node_name":"a"})",
           R"({"workflow_node_name":"a"})"}) {
    Job j = testing::pending_job(new_uuid7());
    j.metadata = meta;
    h().put_job(j);
    auto out = mark_node_result(store(), *s, std::nullopt, ok_report(j.id));
    ASSERT_TRUE(out);
    // The assertion above tests the call itself; this tests the optional inside it, which is empty
    // for a job without a node.
    EXPECT_FALSE(*out) << meta.value_or("<none>");
  }
  // Another namespace's job reads as absent.
  const std::string run_id = make_run({"a"});
  auto other = mark_node_result(store(), *s, std::string("elsewhere"), ok_report(job_of(run_id, "a")));
  ASSERT_FALSE(other);
  EXPECT_TRUE(std::holds_alternative<WorkflowRefusal>(other.error()));
}

// The store holds no links between a, b and c; only the order of the reports makes the chain. With
// three open nodes, the first two reports give no final state and the third gives Completed.
TEST_P(WorkflowEngineConformance, AChainEndsOnceAndLateReportsChangeNothing) {
  const std::string r = make_run({"a", "b", "c"});
  auto first = report(r, "a", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->run_id, r);
  EXPECT_EQ(first->node_name, "a");
  EXPECT_FALSE(first->final_state);
  EXPECT_EQ(stored_node(r, "a").status, WorkflowNodeStatus::Completed);
  // The "h" comes from report(), which adds it to each successful report and leaves the hash out
  // of a failed one.
  EXPECT_EQ(stored_node(r, "a").result_hash, "h");
  // A repeated report, even a failure, leaves the node as it was.
  auto again = report(r, "a", false, "late");
  ASSERT_TRUE(again);
  // A late report is still answered with an outcome, not with an error; only its final state stays
  // empty.
  EXPECT_FALSE(again->final_state);
  EXPECT_EQ(stored_node(r, "a").status, WorkflowNodeStatus::Completed);
  EXPECT_FALSE(stored_node(r, "a").error);
  EXPECT_FALSE(final_of(report(r, "b", true)));
  EXPECT_EQ(final_of(report(r, "c", true)), WorkflowRunState::Completed);
  const WorkflowRun done = stored_run(r);
  EXPECT_EQ(done.state, WorkflowRunState::Completed);
  EXPECT_FALSE(done.error);
  // Asserted so that the comparison at the end of the test is between two real times and cannot
  // pass on two absent ones.
  ASSERT_TRUE(done.completed_at);
  // Every node is terminal: the repeated last report gets no final word.
  EXPECT_FALSE(final_of(report(r, "c", true)));
  // Finalising directly, without a report, must find the run already ended, give no state and
  // leave the completion time alone.
  auto fin = finalize_run_if_terminal(*s, r);
  ASSERT_TRUE(fin);
  EXPECT_FALSE(*fin);
  EXPECT_EQ(stored_run(r).completed_at, done.completed_at);
}

// All the nodes start out Pending, so only their jobs tell them apart. The failure of a skips
// those whose job is pending (b, other) or already cancelled (gone), and leaves the one whose job
// is running (busy).
TEST_P(WorkflowEngineConformance, AFailureSkipsPendingNodesButNotOnesWhoseJobRuns) {
  const std::string r = make_run({"a", "b", "other"});
  const std::string busy = add_node(r, "busy", JobStatus::Running);
  // Ended without starting (cancelled with its dependency): no report comes.
  add_node(r, "gone", JobStatus::Cancelled);
  auto failed = report(r, "a", false);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->final_state);  // busy is still open
  EXPECT_EQ(stored_node(r, "a").status, WorkflowNodeStatus::Failed);
  // The report carried no error text, so the node gets this default one.
  EXPECT_EQ(stored_node(r, "a").error, "failed");
  for (const char* name : {"b", "other"}) {
    EXPECT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
    // Node and job must move together: a skipped node whose job stayed pending would still have
    // its work run.
    EXPECT_EQ(job_status(job_of(r, name)), JobStatus::Cancelled) << name;
    // Each says why it never ran.
    auto job = store().get_job(job_of(r, name), std::nullopt);
    ASSERT_TRUE(job && *job) << name;
    EXPECT_EQ((*job)->error, kRunFailedError) << name;
  }
  // If this node stayed pending it would hold the run open for good, as its cancelled job will
  // never report.
  EXPECT_EQ(stored_node(r, "gone").status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(stored_node(r, "busy").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(job_status(busy), JobStatus::Running);
  // The running job's own report settles its node, and the run ends failed
  // (a node failed earlier) without an error text (this report gave none).
  EXPECT_EQ(final_of(report(r, "busy", true)), WorkflowRunState::Failed);
  EXPECT_EQ(stored_node(r, "busy").status, WorkflowNodeStatus::Completed);
  EXPECT_FALSE(stored_run(r).error);
  // A late report for a skipped node changes nothing.
  EXPECT_FALSE(final_of(report(r, "b", true)));
  EXPECT_EQ(stored_node(r, "b").status, WorkflowNodeStatus::Skipped);
}

TEST_P(WorkflowEngineConformance, SkipCascadeLeavesOtherNodesAndTheFailureErrorEndsTheRun) {
  const std::string r = make_run({"a", "b"});
  // Without the cascade b stays open, so the run does not end here although one of its nodes has
  // failed.
  EXPECT_FALSE(final_of(report(r, "a", false, "boom", /*skip_cascade=*/true)));
  EXPECT_EQ(stored_node(r, "b").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(final_of(report(r, "b", false, "second")), WorkflowRunState::Failed);
  // The run takes its error from the report that ends it, not from the first failure, whose text
  // was "boom".
  EXPECT_EQ(stored_run(r).error, "second");
}

// These calls settle a node by its name, with no report from a job: resolve_gate approves or
// rejects, skip_node also cancels the node's job, and the store's own setters check nothing about
// the status they replace.
TEST_P(WorkflowEngineConformance, GatesSkipsAndTheUnguardedSetters) {
  const std::string r = make_run({"g", "h", "s", "x"});
  ASSERT_TRUE(resolve_gate(*s, r, "g", true, std::nullopt));
  EXPECT_EQ(stored_node(r, "g").status, WorkflowNodeStatus::Completed);
  EXPECT_TRUE(stored_node(r, "g").completed_at);
  ASSERT_TRUE(resolve_gate(*s, r, "h", false, std::nullopt));
  // The rejection was given no reason, so the default text is stored.
  EXPECT_EQ(stored_node(r, "h").error, "rejected");
  ASSERT_TRUE(skip_node(store(), *s, std::nullopt, r, "s"));
  EXPECT_EQ(stored_node(r, "s").status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(job_status(job_of(r, "s")), JobStatus::Cancelled);
  // Skipping an unknown node succeeds and does nothing, unlike resolve_gate, which gives an error
  // for one at the end of this test.
  EXPECT_TRUE(skip_node(store(), *s, std::nullopt, r, "missing"));
  // The setters write as told, over a terminal status too.
  ASSERT_TRUE(s->fail_node(r, "g", "over"));
  EXPECT_EQ(stored_node(r, "g").status, WorkflowNodeStatus::Failed);
  auto gone = resolve_gate(*s, r, "missing", true, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "node 'missing' not found in workflow run " + r);
}

// A run ends only when none of its nodes is open. Waiting for approval and compensating count as
// open. Once all are terminal, a single Failed node makes the run Failed, whereas
// CompensationFailed does not. A run without nodes completes at once.
TEST_P(WorkflowEngineConformance, FinalizeCountsTerminalStatusesAndEndsOnce) {
  struct Case {
    std::vector<WorkflowNodeStatus> statuses;
    std::optional<WorkflowRunState> word;
  };
  using S = WorkflowNodeStatus;
  const std::vector<Case> cases = {
      {{}, WorkflowRunState::Completed},
      {{S::Skipped, S::CacheHit, S::Compensated, S::CompensationFailed}, WorkflowRunState::Completed},
      {{S::Completed, S::Failed}, WorkflowRunState::Failed},
      {{S::Completed, S::WaitingApproval}, std::nullopt},
      {{S::Completed, S::Compensating}, std::nullopt},
      {{S::Running}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string r = make_run({});
    int i = 0;
    for (S st : c.statuses) {
      const std::string name = "n" + std::to_string(i++);
      // These nodes have no jobs and get their status directly, so the result can rest on the
      // stored statuses alone.
      put_node(*s, node(r, name));
      ASSERT_TRUE(s->set_node_status(r, name, st));
    }
    auto fin = finalize_run_if_terminal(*s, r);
    ASSERT_TRUE(fin);
    EXPECT_EQ(*fin, c.word) << c.statuses.size();
    if (c.word == WorkflowRunState::Failed) {
      // No report supplies an error on this path, so the failed run gets a fixed text, even though
      // nothing here was fanned out.
      EXPECT_EQ(stored_run(r).error, "fan-out child failed");
    }
    // Empty in every case, for one of two reasons: the first call has already ended the run, or a
    // node is still open.
    auto second = finalize_run_if_terminal(*s, r);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
  }
  // A cancelled or compensating run is never finalised over.
  for (WorkflowRunState st : {WorkflowRunState::Cancelled, WorkflowRunState::Compensating}) {
    // A run without nodes would complete at once, as the first case above shows, so only the state
    // set here can hold it back.
    const std::string r = make_run({});
    ASSERT_TRUE(s->set_run_state(r, st, std::nullopt));
    auto fin = finalize_run_if_terminal(*s, r);
    ASSERT_TRUE(fin);
    EXPECT_FALSE(*fin);
    EXPECT_EQ(stored_run(r).state, st);
  }
}

// The tree: root has the children paused, done and loop_a; under_done hangs below done, and loop_b
// below loop_a. The walk cancels open runs and goes on to their children, but stops at a finished
// run, so under_done is never reached.
TEST_P(WorkflowEngineConformance, CancellationWalksTheTreeOnceAndKeepsFinishedRuns) {
  const std::string root = make_run({"p"});
  add_node(root, "r", JobStatus::Running);
  const std::string paused = make_run({"pp"}, JobStatus::Pending, root);
  ASSERT_TRUE(s->set_run_state(paused, WorkflowRunState::Paused, std::nullopt));
  const std::string done = make_run({"dp"}, JobStatus::Pending, root);
  // The completion time of 77 is far from any real clock reading, so a cancellation that wrote
  // over it would show.
  ASSERT_TRUE(s->finish_run(done, WorkflowRunState::Completed, std::nullopt, 77, {WorkflowRunState::Running}));
  const std::string under_done = make_run({"ud"}, JobStatus::Pending, done);
  // A grandchild under an open child is reached too.
  const std::string loop_a = make_run({}, JobStatus::Pending, root);
  const std::string loop_b = make_run({}, JobStatus::Pending, loop_a);
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, root));
  const WorkflowRun r = stored_run(root);
  EXPECT_EQ(r.state, WorkflowRunState::Cancelled);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.completed_at);
  EXPECT_EQ(stored_node(root, "p").status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(job_status(job_of(root, "p")), JobStatus::Cancelled);
  // A running job is not stopped by the cancellation. Its node stays pending until the job's own
  // report settles it.
  EXPECT_EQ(stored_node(root, "r").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(job_status(job_of(root, "r")), JobStatus::Running);
  EXPECT_EQ(stored_run(paused).state, WorkflowRunState::Cancelled);
  // The whole tree is closed with one completion time, the root's, rather than a time taken for
  // each run.
  EXPECT_EQ(stored_run(paused).completed_at, r.completed_at);
  EXPECT_EQ(stored_run(done).state, WorkflowRunState::Completed);
  EXPECT_EQ(stored_run(done).completed_at, 77);
  EXPECT_EQ(stored_run(under_done).state, WorkflowRunState::Running);
  EXPECT_EQ(stored_node(under_done, "ud").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(stored_run(loop_b).state, WorkflowRunState::Cancelled);
  // The running node's report after cancellation settles the node but
  // never ends the cancelled run.
  EXPECT_FALSE(final_of(report(root, "r", true)));
  EXPECT_EQ(stored_run(root).state, WorkflowRunState::Cancelled);
  // A finished root keeps its state and completion time.
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, done));
  EXPECT_EQ(stored_run(done).state, WorkflowRunState::Completed);
  EXPECT_EQ(stored_run(done).completed_at, 77);
}

// A chain's jobs wait on each other: cancelling the run cancels the first
// job and, with it, every later one (each with kRunCancelledError), and
// skips every node but the one whose job runs (its report settles it); a
// pending job waiting on that running one is cancelled by request.
TEST_P(WorkflowEngineConformance, CancellingAChainSkipsEveryNodeItsFirstJobTookAlong) {
  const std::string r = make_run({"s0", "s1", "s2", "s3"});
  const std::string busy = add_node(r, "busy", JobStatus::Running);
  const std::string after = add_node(r, "after", JobStatus::Pending);
  for (int i = 1; i < 4; ++i) {
    // The first job waits on the second: for i = 1, the job of s1 waits on that of s0.
    h().put_dependency(job_of(r, "s" + std::to_string(i)), job_of(r, "s" + std::to_string(i - 1)));
  }
  // The job of busy is not cancelled, so nothing carries over to this one; the run's cancellation
  // has to reach it by itself.
  h().put_dependency(after, busy);
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, r));
  EXPECT_EQ(stored_run(r).state, WorkflowRunState::Cancelled);
  for (const char* name : {"s0", "s1", "s2", "s3"}) {
    EXPECT_EQ(stored_node(r, name).status, WorkflowNodeStatus::Skipped) << name;
    const auto job = store().get_job(job_of(r, name), std::nullopt);
    ASSERT_TRUE(job && *job) << name;
    EXPECT_EQ((*job)->status, JobStatus::Cancelled) << name;
    // Jobs cancelled only because the one before them was must carry the run's reason too, not one
    // of their own.
    EXPECT_EQ((*job)->error, kRunCancelledError) << name;
  }
  EXPECT_EQ(stored_node(r, "busy").status, WorkflowNodeStatus::Pending);
  EXPECT_EQ(job_status(busy), JobStatus::Running);
  EXPECT_EQ(stored_node(r, "after").status, WorkflowNodeStatus::Skipped);
  EXPECT_EQ(job_status(after), JobStatus::Cancelled);
}

// A walk that followed child links without noting the runs it had already handled would go round
// between a and b without end.
TEST_P(WorkflowEngineConformance, CancellationEndsAParentLinkCycle) {
  // Without a namespace any parent id is stored as given: a names b, b names a.
  const std::string a = new_uuid7();
  const std::string b = new_uuid7();
  WorkflowRun ra = run(a, 1000);
  ra.parent_run_id = b;
  WorkflowRun rb = run(b, 1000);
  rb.parent_run_id = a;
  // At this point b is not stored yet, so the parent id names a run that does not exist.
  put_run(*s, ra);
  put_run(*s, rb);
  ASSERT_TRUE(cancel_run(store(), *s, std::nullopt, a));
  EXPECT_EQ(stored_run(a).state, WorkflowRunState::Cancelled);
  EXPECT_EQ(stored_run(b).state, WorkflowRunState::Cancelled);
}

TEST_P(WorkflowEngineConformance, FanOutRefusalsAndEdges) {
  const std::string r = make_run({"fan"});
  // Gives the refusal's message as it is, but puts "error: " before a CoreError's, so a check on
  // the text also pins the kind of error.
  auto refusal = [&](const std::vector<std::string>& names, std::size_t payloads) -> std::string {
    auto out = expand_fan_out(store(), *s, r, "fan", names, std::vector<Bytes>(payloads), settings());
    if (out) return "accepted";
    const auto* refused = std::get_if<WorkflowRefusal>(&out.error());
    return refused ? refused->message : "error: " + std::get<CoreError>(out.error()).message();
  };
  EXPECT_EQ(refusal({"fan[0]", "fan[1]", "fan[2]"}, 2), "child_names and child_payloads must have the same length");
  // Names and payloads agree in number and each name has the right prefix, so the limit is what
  // gets reported, ahead of the repeated names.
  EXPECT_EQ(refusal(std::vector<std::string>(10001, "fan[x]"), 10001),
            "fan-out of 10001 children exceeds the limit of 10000");
  // The bracket is part of the prefix: "fan[0]" passes, while "fanout" shares only the parent's
  // name. One bad name refuses the whole list.
  EXPECT_EQ(refusal({"fan[0]", "fanout"}, 2), "child name 'fanout' must begin with 'fan['");
  // The refusals leave the parent as it was, still pending and without a count, so a correct
  // expansion could follow.
  EXPECT_EQ(stored_node(r, "fan").status, WorkflowNodeStatus::Pending);
  EXPECT_FALSE(stored_node(r, "fan").fan_out_count);
  auto no_run = expand_fan_out(store(), *s, "no-run", "fan", {"fan[0]"}, {"p"}, settings());
  ASSERT_FALSE(no_run);
  // A missing run is reported as a CoreError, unlike the bad arguments above, which are refusals.
  EXPECT_EQ(std::get<CoreError>(no_run.error()).message(), "workflow run not found: no-run");

  // No children: the parent completes with a count of 0.
  const std::string empty = make_run({"fan"});
  auto none = expand_fan_out(store(), *s, empty, "fan", {}, {}, settings());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stored_node(empty, "fan").status, WorkflowNodeStatus::Completed);
  // A count of 0 is a stored value and differs from no count, which marks a node that was never
  // expanded. With no child to report, the parent has to complete right here.
  EXPECT_EQ(stored_node(empty, "fan").fan_out_count, 0);
}

TEST_P(WorkflowEngineConformance, FanOutAcceptsTheLimitOnce) {
  const std::string r = make_run({"fan"});
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("fan[" + std::to_string(i) + "]");
  // The store already holds pending jobs, at least the one of "fan" itself, so the test compares
  // the growth and not the total.
  auto before = store().count_queue_jobs(std::nullopt, JobStatus::Pending);
  ASSERT_TRUE(before);
  auto ids = expand_fan_out(store(), *s, r, "fan", names, std::vector<Bytes>(10000, "p"), settings());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 10000u);
  // The ids come back in the order of the names, so index 9999 belongs to the last child.
  EXPECT_EQ(stored_node(r, "fan[9999]").job_id, (*ids)[9999]);
  EXPECT_EQ(stored_node(r, "fan").fan_out_count, 10000);
  EXPECT_EQ(stored_node(r, "fan").status, WorkflowNodeStatus::Running);
  EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), *before + 10000);
  auto j = store().get_job((*ids)[0], std::nullopt);
  ASSERT_TRUE(j && *j);
  EXPECT_EQ((*j)->task_name, "child");
  // The metadata of a child's job names the child, not the parent, so its report settles the
  // child's own node.
  EXPECT_EQ(node_of_job_metadata((*j)->metadata)->node_name, "fan[0]");
  // A second expansion of the same parent enqueues nothing.
  auto second = expand_fan_out(store(), *s, r, "fan", {"fan[a]"}, {"p"}, settings());
  ASSERT_FALSE(second);
  EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), *before + 10000);
}

TEST_P(WorkflowEngineConformance, FanOutCompletionOncePerParent) {
  const std::string r = make_run({"fan", "fanout"});
  // The node "fanout" is there as a near miss: its name begins with "fan" but it is no child of
  // it.
  auto ids = expand_fan_out(store(), *s, r, "fan", {"fan[0]", "fan[1]"}, {"a", "b"}, settings());
  ASSERT_TRUE(ids);
  auto check = [&] {
    auto c = check_fan_out_completion(*s, r, "fan");
    EXPECT_TRUE(c);
    return c ? *c : std::nullopt;
  };
  EXPECT_FALSE(check());
  ASSERT_TRUE(s->complete_node(r, "fan[0]", 5, std::nullopt));
  EXPECT_FALSE(check());
  // A skipped child counts as ended and does not spoil success: one completed and one skipped
  // child give all_succeeded.
  ASSERT_TRUE(s->set_node_status(r, "fan[1]", WorkflowNodeStatus::Skipped));
  ASSERT_TRUE(s->complete_node(r, "fanout", 5, std::nullopt));
  auto done = check();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->all_succeeded);
  // Exactly the two children's jobs, in the order of expansion; the job of "fanout" is not among
  // them.
  EXPECT_EQ(done->child_job_ids, *ids);
  EXPECT_EQ(stored_node(r, "fan").status, WorkflowNodeStatus::Completed);
  // Only one check gets the completion, so whatever follows from it cannot be started twice.
  EXPECT_FALSE(check());

  // A failed child fails the parent; fewer children than the count is not
  // complete.
  const std::string f = make_run({"p"});
  ASSERT_TRUE(expand_fan_out(store(), *s, f, "p", {"p[0]", "p[1]"}, {"a", "b"}, settings()));
  ASSERT_TRUE(s->fail_node(f, "p[0]", "x"));
  ASSERT_TRUE(s->complete_node(f, "p[1]", 5, std::nullopt));
  // Two children are stored and both have ended, but 2 is less than 3, so the check must wait.
  // Setting the count back to 2 lets it go through.
  ASSERT_TRUE(s->set_node_fan_out_count(f, "p", 3));
  EXPECT_FALSE(*check_fan_out_completion(*s, f, "p"));
  ASSERT_TRUE(s->set_node_fan_out_count(f, "p", 2));
  auto failed = check_fan_out_completion(*s, f, "p");
  ASSERT_TRUE(failed && *failed);
  EXPECT_FALSE((*failed)->all_succeeded);
  EXPECT_EQ(stored_node(f, "p").status, WorkflowNodeStatus::Failed);
  EXPECT_EQ(stored_node(f, "p").error, "fan-out child failed");
}

TEST_P(WorkflowEngineConformance, DeferredJobsAreLinkedOnce) {
  const std::string r = make_run({});
  // Added by hand because make_run would give the node a job, and a deferred job can only be
  // linked to a node without one.
  put_node(*s, node(r, "late"));
  auto before = *store().count_queue_jobs(std::nullopt, JobStatus::Pending);
  auto id = create_deferred_job(store(), *s, r, "late", "payload", settings());
  ASSERT_TRUE(id);
  EXPECT_EQ(stored_node(r, "late").job_id, *id);
  EXPECT_EQ(stored_node(r, "late").status, WorkflowNodeStatus::Pending);
  auto again = create_deferred_job(store(), *s, r, "late", "payload", settings());
  ASSERT_FALSE(again);
  EXPECT_EQ(std::get<CoreError>(again.error()).message(), "node 'late' in workflow run " + r + " already has a job");
  auto missing = create_deferred_job(store(), *s, r, "ghost", "payload", settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<CoreError>(missing.error()).message(), "node 'ghost' not found in workflow run " + r);
  // Three calls, one new job: neither the second link nor the unknown node may leave a job in the
  // queue that no node names.
  EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), before + 1);
  // The job reports for its node.
  EXPECT_EQ(final_of(report(r, "late", true)), WorkflowRunState::Completed);
}

TEST_P(WorkflowEngineConformance, CompensationStartsOncePerNode) {
  const std::string r = make_run({"a", "b"});
  // Only a is completed, which is what lets its compensation start. Node b stays pending to be
  // refused below.
  ASSERT_TRUE(s->complete_node(r, "a", 5, std::nullopt));
  Job first = testing::pending_job(new_uuid7());
  Job second = testing::pending_job(new_uuid7());
  h().put_job(first);
  h().put_job(second);
  ASSERT_TRUE(start_compensation(*s, r, "a", first.id, 10));
  // Every refusal leaves the job it was given as it was: the caller may
  // still hand it to another node, or cancel it itself.
  const struct {
    std::string node;
    std::string message;
  } refusals[] = {
      {"a", "node 'a' in workflow run " + r + " is compensating"},
      {"b", "node 'b' in workflow run " + r + " is pending"},
      {"ghost", "node 'ghost' not found in workflow run " + r},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.node);
    auto refused = start_compensation(*s, r, refusal.node, second.id, 11);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal.message);
    EXPECT_EQ(job_status(second.id), JobStatus::Pending);
  }
  EXPECT_EQ(job_status(first.id), JobStatus::Pending);
  // The refused second attempt has not replaced the link to the first job.
  EXPECT_EQ(stored_node(r, "a").compensation_job_id, first.id);
  EXPECT_EQ(stored_node(r, "b").status, WorkflowNodeStatus::Pending);
  EXPECT_FALSE(stored_node(r, "b").compensation_job_id.has_value());
}

}  // namespace
}  // namespace tarvon::conformance
