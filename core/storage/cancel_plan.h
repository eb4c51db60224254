// The plan of a list cancellation (Store::cancel_jobs), worked out once from
// what a store read, so that every store ends the same jobs with the same
// errors as cancel_job called for each listed id in order would.
//
// Pure: no store is touched here. Not thread-safe beyond that (values only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvon {

// Each job's dependents (the jobs waiting on it), as stored edges read.
using CancelEdges = std::unordered_map<std::string, std::vector<std::string>>;

// The jobs cancelled by request, and per such job the pending dependents
// its cascade takes (those no earlier cascade took); per listed id, whether
// the call cancels it either way.
struct CancelPlan {
  std::vector<std::string> requested;
  std::vector<std::pair<std::string, std::vector<std::string>>> cascades;
  std::vector<bool> cancelled;
};

// `pending`: the jobs the call may end (pending, and of the namespace when
// one is given). A cascade walks every job `edges` reaches, whatever its
// status, each once.
CancelPlan plan_cancellation(const std::vector<std::string>& ids, const std::unordered_set<std::string>& pending,
                             const CancelEdges& edges);

// One job the plan ends: the error it is archived with, none to keep its
// own (a job cancelled by request).
struct PlannedEnd {
  std::string id;
  std::optional<std::string> error;
};

// Every job of `plan`, the jobs waiting on a job (through `edges`, any
// status on the way) before it, so that any first part of the list leaves
// no job it ended with a job its end takes still pending. Jobs on a cycle
// of stored edges come in walk order. A dependent's error is
// "<reason>: <the listed job whose cascade took it>".
std::vector<PlannedEnd> ends_dependents_first(const CancelPlan& plan, const CancelEdges& edges,
                                              const std::string& reason);

}  // namespace tarvon
