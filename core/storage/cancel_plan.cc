#include "core/storage/cancel_plan.h"

namespace tarvon {

CancelPlan plan_cancellation(const std::vector<std::string>& ids, const std::unordered_set<std::string>& pending,
                             const CancelEdges& edges) {
  CancelPlan plan;
  std::unordered_set<std::string> ended;
  // A job walked by an earlier cascade had every job after it walked too,
  // so no walk needs to pass it again.
  std::unordered_set<std::string> walked;
  for (const std::string& id : ids) {
    if (ended.contains(id)) {
      plan.cancelled.push_back(true);
      continue;
    }
    if (!pending.contains(id)) {
      plan.cancelled.push_back(false);
      continue;
    }
    plan.cancelled.push_back(true);
    ended.insert(id);
    walked.insert(id);
    plan.requested.push_back(id);
    std::vector<std::string> taken;
    std::vector<std::string> queue{id};
    for (size_t at = 0; at < queue.size(); ++at) {
      auto out = edges.find(queue[at]);
      if (out == edges.end()) continue;
      for (const std::string& next : out->second) {
        if (!walked.insert(next).second) continue;
        queue.push_back(next);
        if (pending.contains(next) && ended.insert(next).second) taken.push_back(next);
      }
    }
    if (!taken.empty()) plan.cascades.emplace_back(id, std::move(taken));
  }
  return plan;
}

// A depth-first walk from each job cancelled by request, a job given out
// once every job reached from it is: after all that wait on it. The walk
// keeps its own stack, so a chain of any length does not deepen the
// thread's.
std::vector<PlannedEnd> ends_dependents_first(const CancelPlan& plan, const CancelEdges& edges,
                                              const std::string& reason) {
  std::unordered_map<std::string, std::optional<std::string>> error_of;
  for (const std::string& id : plan.requested) error_of.emplace(id, std::nullopt);
  for (const auto& [root, taken] : plan.cascades) {
    for (const std::string& id : taken) error_of.emplace(id, reason + ": " + root);
  }
  std::vector<PlannedEnd> out;
  out.reserve(error_of.size());
  const std::vector<std::string> none;
  auto dependents = [&](const std::string& id) -> const std::vector<std::string>& {
    auto found = edges.find(id);
    return found == edges.end() ? none : found->second;
  };
  struct Frame {
    const std::string* id;
    size_t next;
  };
  std::unordered_set<std::string> visited;
  std::vector<Frame> stack;
  for (const std::string& root : plan.requested) {
    if (!visited.insert(root).second) continue;
    stack.push_back({&root, 0});
    while (!stack.empty()) {
      const std::string& id = *stack.back().id;
      const std::vector<std::string>& next = dependents(id);
      if (stack.back().next < next.size()) {
        const std::string& dependent = next[stack.back().next++];
        if (visited.insert(dependent).second) stack.push_back({&dependent, 0});
        continue;
      }
      if (auto planned = error_of.find(id); planned != error_of.end()) out.push_back({id, planned->second});
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace tarvon
