// The workflow_store family of the conformance suite: its fixture, shared
// by the family's tests and by each store's instantiation. Tests only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/workflow_docs.h"
#include "core/storage/conformance/store_harness.h"
#include "core/storage/workflow_store.h"

namespace tarvon::conformance {

using Ns = std::optional<std::string>;

// What the contract leaves to each store. The SQL stores: a completion
// without hash clears the stored one, a fan-out child's success keeps its
// error, the name filter takes every version of the name, a limit of 0
// gives nothing.
struct WorkflowDifferences {
  bool completion_without_hash_clears = true;
  bool fan_out_success_keeps_error = true;
  bool name_filter_takes_every_version = true;
  bool limit_zero_is_empty = true;
};

// A run id in the form the engine makes (36 lower-case hex digits and
// hyphens; the Redis store keys by it unescaped and takes no other) named
// after `label`: its bytes in hex, padded with zeros. Ids of labels of at
// most 16 bytes sort as the labels do.
inline std::string rid(std::string_view label) {
  static constexpr char kHex[] = "0123456789abcdef";
  EXPECT_LE(label.size(), 16u) << label;
  std::string hex;
  for (unsigned char c : label.substr(0, 16)) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  hex.resize(32, '0');
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

inline WorkflowDifferences differences_of(const std::string& store_name) {
  WorkflowDifferences d;
  if (store_name == "redis") {
    d.completion_without_hash_clears = false;
    d.fan_out_success_keeps_error = false;
    d.name_filter_takes_every_version = false;
    d.limit_zero_is_empty = false;
  }
  return d;
}

inline const std::vector<WorkflowNodeStatus> kAllStatuses = {
    WorkflowNodeStatus::Pending,      WorkflowNodeStatus::Running,     WorkflowNodeStatus::Completed,
    WorkflowNodeStatus::Failed,       WorkflowNodeStatus::Skipped,     WorkflowNodeStatus::WaitingApproval,
    WorkflowNodeStatus::CacheHit,     WorkflowNodeStatus::Compensating, WorkflowNodeStatus::Compensated,
    WorkflowNodeStatus::CompensationFailed};

class WorkflowStoreConformance : public StoreConformance {
 protected:
  std::shared_ptr<const WorkflowStore> wf(const Ns& ns = std::nullopt) {
    auto opened = store().workflow_store(ns);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : nullptr;
  }

  WorkflowDifferences differences() const { return differences_of(GetParam().name); }

  static WorkflowDefinition definition(const std::string& id, const std::string& name, int32_t version) {
    WorkflowDefinition d;
    d.id = id;
    d.name = name;
    d.version = version;
    d.dag_data = write_workflow_dag({{{"a", std::nullopt}}, {}});
    StepMetadata step;
    step.task_name = "task.a";
    step.queue = "q";
    step.timeout_ms = 9000000000LL;
    step.priority = -3;
    d.step_metadata = {{"a", step}};
    d.created_at = 1000 + version;
    return d;
  }

  static WorkflowRun run(const std::string& id, int64_t created_at, const std::string& definition_id = "def-1") {
    WorkflowRun r;
    r.id = id;
    r.definition_id = definition_id;
    r.state = WorkflowRunState::Running;
    r.started_at = created_at;
    r.created_at = created_at;
    return r;
  }

  static WorkflowNode node(const std::string& run_id, const std::string& name) {
    WorkflowNode n;
    n.id = run_id + "/" + name;
    n.run_id = run_id;
    n.node_name = name;
    return n;
  }

  void put_run(const WorkflowStore& s, const WorkflowRun& r) {
    auto done = s.create_run(r);
    ASSERT_TRUE(done) << r.id << ": " << done.error().message();
  }

  void put_node(const WorkflowStore& s, const WorkflowNode& n) {
    auto done = s.insert_node(n);
    ASSERT_TRUE(done) << n.node_name << ": " << done.error().message();
  }

  WorkflowNode stored_node(const std::string& run_id, const std::string& name) {
    auto got = wf()->get_node(run_id, name);
    EXPECT_TRUE(got && *got) << name;
    return got && *got ? **got : WorkflowNode{};
  }

  // A fresh node of run rid("run-g") in `status`, named after it.
  std::string node_in(WorkflowNodeStatus status) {
    const std::string name = "n-" + std::string(node_status_text(status));
    put_node(*wf(), node(rid("run-g"), name));
    auto set = wf()->set_node_status(rid("run-g"), name, status);
    EXPECT_TRUE(set) << set.error().message();
    return name;
  }
};

// settle_node and the counts and order it rests on
// (workflow_settle_conformance_test.cc).
class WorkflowSettleConformance : public WorkflowStoreConformance {};

}  // namespace tarvon::conformance
