// The workflow_engine family of the conformance suite: its fixture, shared
// by the family's tests and by each store's instantiation. Tests only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/storage/conformance/workflow_conformance.h"
#include "core/testing/job_fixtures.h"
#include "core/workflow/node_job_metadata.h"
#include "core/workflow/transitions.h"

namespace tarvon::conformance {

// A successful report of the node whose job is `job_id`.
inline NodeReport ok_report(std::string job_id) {
  NodeReport r;
  r.job_id = std::move(job_id);
  return r;
}

// How a node ended: its status, and its error when it failed.
struct NodeEnd {
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> error;
  bool operator==(const NodeEnd&) const = default;
};

inline std::string text_of(const NodeEnd& e) {
  return std::string(node_status_text(e.status)) + (e.error ? " (" + *e.error + ")" : "");
}

class WorkflowEngineConformance : public WorkflowStoreConformance {
 protected:
  void SetUp() override {
    WorkflowStoreConformance::SetUp();
    // A harness without its server skipped (or failed) the test: there is no
    // store to set up.
    if (IsSkipped() || HasFailure()) return;
    s = wf();
    ASSERT_TRUE(s->create_definition(definition("def-1", "flow", 1)));
  }

  // A running run with one pending node per name, each with a job of
  // `job_status` carrying the node's metadata.
  std::string make_run(const std::vector<std::string>& names, JobStatus job_status = JobStatus::Pending,
                       const std::optional<std::string>& parent = std::nullopt) {
    const std::string id = new_uuid7();
    WorkflowRun r = run(id, 1000);
    r.parent_run_id = parent;
    put_run(*s, r);
    for (const std::string& name : names) add_node(id, name, job_status);
    return id;
  }

  std::string add_node(const std::string& run_id, const std::string& name, JobStatus job_status) {
    Job j = testing::pending_job(new_uuid7());
    j.status = job_status;
    j.task_name = "t";
    j.metadata = build_node_job_metadata(run_id, name, std::nullopt);
    h().put_job(j);
    WorkflowNode n = node(run_id, name);
    n.job_id = j.id;
    put_node(*s, n);
    return j.id;
  }

  // A pending node of run `run_id` whose job ended complete and was archived.
  std::string archived_node(const std::string& run_id, const std::string& name) {
    Job j = testing::pending_job(new_uuid7());
    j.status = JobStatus::Complete;
    j.task_name = "t";
    j.started_at = now_unix_ms() - 1000;
    j.completed_at = now_unix_ms();
    j.metadata = build_node_job_metadata(run_id, name, std::nullopt);
    h().put_archived(j);
    WorkflowNode n = node(run_id, name);
    n.job_id = j.id;
    put_node(*s, n);
    return j.id;
  }

  // `n` pending nodes "p0", "p1", ... of run `run_id` without jobs: parents
  // of fan-outs.
  std::vector<std::string> add_parents(const std::string& run_id, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back("p" + std::to_string(i));
      put_node(*s, node(run_id, names.back()));
    }
    return names;
  }

  std::string job_of(const std::string& run_id, const std::string& name) { return *stored_node(run_id, name).job_id; }

  JobStatus job_status(const std::string& id) {
    auto j = store().get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? (*j)->status : JobStatus::Pending;
  }

  WorkflowRun stored_run(const std::string& id) {
    auto r = s->get_run(id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : WorkflowRun{};
  }

  std::optional<NodeReportOutcome> report(const std::string& run_id, const std::string& name, bool ok,
                                          std::optional<std::string> error = std::nullopt, bool skip_cascade = false) {
    NodeReport r{job_of(run_id, name), ok, std::move(error), skip_cascade, ok ? std::optional<std::string>("h")
                                                                              : std::nullopt};
    auto out = mark_node_result(store(), *s, std::nullopt, r);
    EXPECT_TRUE(out) << name;
    return out ? *out : std::nullopt;
  }

  NodeJobSettings settings() const {
    NodeJobSettings st;
    st.task_name = "child";
    st.queue = "q";
    st.timeout_ms = 1000;
    return st;
  }

  // A running run with one node "n" whose job is `job` written as it stands
  // (live, or archived when it has ended), or gone (`job` none: the node
  // names `gone_id`).
  std::string run_with(const std::optional<Job>& job, const std::string& gone_id) {
    const std::string r = make_run({});
    WorkflowNode n = node(r, "n");
    if (job) {
      Job j = *job;
      j.metadata = build_node_job_metadata(r, "n", std::nullopt);
      if (j.status == JobStatus::Complete || j.status == JobStatus::Cancelled || j.status == JobStatus::Dead) {
        h().put_archived(j);
      } else {
        h().put_job(j);
      }
      n.job_id = j.id;
    } else {
      n.job_id = gone_id;
    }
    put_node(*s, n);
    return r;
  }

  NodeEnd node_end(const std::string& r) {
    const WorkflowNode n = stored_node(r, "n");
    return {n.status, n.status == WorkflowNodeStatus::Failed ? n.error : std::nullopt};
  }

  // The reconciliation pass over a run that ended without its nodes
  // settled: the engine's step for the node, and, for a pending job, the
  // run's cancellation again (the tracker's answer to "pending").
  NodeEnd by_the_pass(const std::string& r) {
    EXPECT_TRUE(s->finish_run(r, WorkflowRunState::Cancelled, std::nullopt, now_unix_ms(),
                              {WorkflowRunState::Pending, WorkflowRunState::Running}));
    auto word = reconcile_node(store(), *s, std::nullopt, r, "n", *stored_node(r, "n").job_id, false);
    EXPECT_TRUE(word) << word.error().message();
    if (word && *word == "pending") {
      EXPECT_TRUE(cancel_run(store(), *s, std::nullopt, r));
    }
    return node_end(r);
  }

  NodeEnd by_the_cancel(const std::string& r) {
    EXPECT_TRUE(cancel_run(store(), *s, std::nullopt, r));
    return node_end(r);
  }

  std::shared_ptr<const WorkflowStore> s;
};

}  // namespace tarvon::conformance
