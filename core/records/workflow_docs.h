// The two documents a workflow definition keeps: the DAG document (its graph,
// written pretty by the builder, stored and compared as submitted bytes) and
// the step-metadata document (compact, one member per step).
//
// load_workflow_dag checks a DAG document and returns its steps in the order
// submission creates them: Kahn's order, sources in name order and, among the
// steps one step makes ready, name order again (names compare by bytes).
// Every failure is CoreError::serialization with one of four message forms.
//
// The step-metadata document is read with the strict record reader: a step
// without "task_name", a member twice in one step or a number out of range
// fails; null means absent; unknown members are ignored; a later step of the
// same name replaces an earlier one. The writer leaves absent fields out.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/workflow.h"

namespace tarvon {

struct DagNodeRecord {
  std::string name;
  std::optional<std::string> payload;  // any JSON value, as its text
};

struct DagEdgeRecord {
  std::string from;  // the predecessor
  std::string to;
  double weight = 1.0;  // written null when not finite
  std::optional<std::string> label;
};

struct DagGraphRecord {
  std::vector<DagNodeRecord> nodes;
  std::vector<DagEdgeRecord> edges;
};

// The pretty form: two spaces per level, ": " after names, "[]" for an empty
// array, whole weights with ".0", no line break at the end.
std::string write_workflow_dag(const DagGraphRecord& graph);

struct OrderedStep {
  std::string name;
  // The "from" of every edge into this step, in document order.
  std::vector<std::string> predecessors;

  bool operator==(const OrderedStep&) const = default;
};

Result<std::vector<OrderedStep>> load_workflow_dag(std::string_view document);

// A directed graph of named nodes that never holds a cycle: an edge that
// would close one is refused, naming the path it would close.
class WorkflowGraph {
 public:
  // Refused when the name is already a node.
  std::expected<size_t, std::string> add_node(std::string name);
  // Refused when either end is not a node or the edge would close a cycle
  // ("Edge {} -> {} would create a cycle: {}", the path joined by " -> ").
  std::expected<void, std::string> add_edge(std::string_view from, std::string_view to);
  // The nodes reachable from `from` to `to` along edges, both ends included;
  // empty when `to` is not reachable. Breadth first, successors in the order
  // their edges were added, so the path is a shortest one.
  std::vector<size_t> path(size_t from, size_t to) const;
  // Kahn's order (see the top of this file); "Graph contains a cycle" when
  // some node is never ready.
  std::expected<std::vector<size_t>, std::string> topological_order() const;

  std::optional<size_t> find(std::string_view name) const;
  const std::string& name(size_t node) const { return names_[node]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<size_t>> successors_;  // one entry per edge
  std::map<std::string, size_t, std::less<>> index_;
};

// The compact document, members in field order, absent fields left out.
std::string write_step_metadata_map(const StepMetadataMap& steps);
// The reader's description of the first fault, unchanged.
std::expected<StepMetadataMap, std::string> read_step_metadata_map(std::string_view document);
// Submission's reading: the fault as "invalid step_metadata: invalid JSON: {}".
Result<StepMetadataMap> parse_step_metadata_map(std::string_view document);

}  // namespace tarvon
