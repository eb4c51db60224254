// Workflow records: a registered definition, one run of it, one node (step) of
// a run, the per-step settings, the two state enumerations and the workflow
// errors.
//
// Every store keeps a state or status as its lower-case text; a stored text
// that names no value reads as pending (parse_* answers none, the readers
// turn none into Pending), so a stored text is never a reading error. Times
// are ms since the Unix epoch.
//
// Plain values; copy them across threads freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

enum class WorkflowRunState : uint8_t {
  Pending = 0,
  Running = 1,
  Paused = 2,
  Completed = 3,
  CompletedWithFailures = 4,
  Failed = 5,
  Cancelled = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};
inline constexpr int kWorkflowRunStateCount = 10;

enum class WorkflowNodeStatus : uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Skipped = 4,
  WaitingApproval = 5,
  CacheHit = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};
inline constexpr int kWorkflowNodeStatusCount = 10;

std::string_view run_state_text(WorkflowRunState state);
std::string_view node_status_text(WorkflowNodeStatus status);
// Exact, case-sensitive, untrimmed; none for a text that names no value.
std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);
// The readers' rule: an unknown stored text is Pending.
WorkflowRunState stored_run_state(std::string_view text);
WorkflowNodeStatus stored_node_status(std::string_view text);

// The settings of one step. The engine reads task_name, queue, max_retries,
// timeout_ms and priority; the others are carried for the Python side.
struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;

  // All 14 fields; an absent field equals only an absent one.
  bool operator==(const StepMetadata&) const = default;
};

// Step name to settings. Map equality (same names, equal settings) is what
// submission compares; the order of entries plays no part.
using StepMetadataMap = std::map<std::string, StepMetadata, std::less<>>;

struct WorkflowDefinition {
  std::string id;
  std::string name;
  int32_t version = 1;
  std::string dag_data;  // the DAG document's bytes as submitted
  StepMetadataMap step_metadata;
  int64_t created_at = 0;

  bool operator==(const WorkflowDefinition&) const = default;
};

// The namespace of a run is the store's, never a field of the record.
struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  WorkflowRunState state = WorkflowRunState::Pending;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  int64_t created_at = 0;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;

  bool operator==(const WorkflowRun&) const = default;
};

// Addressed by (run_id, node_name), never by id.
struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<int32_t> fan_out_count;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<int64_t> compensation_started_at;
  std::optional<int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  bool operator==(const WorkflowNode&) const = default;
};

// A run state and a node status are kept as their texts in columns; an
// unknown stored text reads as pending.
template <>
struct StoredEnum<WorkflowRunState> {
  static std::string_view column_text(WorkflowRunState s) { return run_state_text(s); }
  static WorkflowRunState from_column_text(std::string_view t) { return stored_run_state(t); }
};
template <>
struct StoredEnum<WorkflowNodeStatus> {
  static std::string_view column_text(WorkflowNodeStatus s) { return node_status_text(s); }
  static WorkflowNodeStatus from_column_text(std::string_view t) { return stored_node_status(t); }
};

// The descriptions: the columns of workflow_runs and workflow_nodes, in order.
inline constexpr RecordField<WorkflowRun, WorkflowRunState> workflow_run_fields[] = {
    {"id", &WorkflowRun::id},
    {"definition_id", &WorkflowRun::definition_id},
    {"params", &WorkflowRun::params},
    {"state", &WorkflowRun::state},
    {"started_at", &WorkflowRun::started_at},
    {"completed_at", &WorkflowRun::completed_at},
    {"error", &WorkflowRun::error},
    {"parent_run_id", &WorkflowRun::parent_run_id},
    {"parent_node_name", &WorkflowRun::parent_node_name},
    {"created_at", &WorkflowRun::created_at},
    {"traceparent", &WorkflowRun::traceparent},
    {"tracestate", &WorkflowRun::tracestate},
};
inline constexpr RecordField<WorkflowNode, WorkflowNodeStatus> workflow_node_fields[] = {
    {"id", &WorkflowNode::id},
    {"run_id", &WorkflowNode::run_id},
    {"node_name", &WorkflowNode::node_name},
    {"job_id", &WorkflowNode::job_id},
    {"status", &WorkflowNode::status},
    {"result_hash", &WorkflowNode::result_hash},
    {"fan_out_count", &WorkflowNode::fan_out_count},
    {"started_at", &WorkflowNode::started_at},
    {"completed_at", &WorkflowNode::completed_at},
    {"error", &WorkflowNode::error},
    {"compensation_job_id", &WorkflowNode::compensation_job_id},
    {"compensation_started_at", &WorkflowNode::compensation_started_at},
    {"compensation_completed_at", &WorkflowNode::compensation_completed_at},
    {"compensation_error", &WorkflowNode::compensation_error},
};

// The workflow errors. Each leaves the engine and the stores only as
// CoreError::other, whose display text is the message alone.
CoreError workflow_run_not_found(std::string_view run_id);
CoreError workflow_node_not_found(std::string_view run_id, std::string_view node_name);
CoreError invalid_step_metadata(std::string_view message);

}  // namespace tarvon
