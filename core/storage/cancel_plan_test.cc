#include "core/storage/cancel_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarvon {
namespace {

// The order of the ends: every job waiting on a planned job, directly or
// through jobs of any status, comes before it, and each carries the error
// its cascade gives it. Among the cases, a graph whose breadth-first walk
// is no such order (X waits on A and on C, C on B, B on A: the walk from A
// meets X before C).
TEST(CancelPlan, EndsComeDependentsFirstWithTheirErrors) {
  struct Case {
    const char* name;
    CancelEdges edges;
    std::vector<std::string> pending;
    std::vector<std::string> listed;
    std::map<std::string, std::string> errors;  // "" keeps its own
  };
  const std::vector<Case> cases = {
      {"chain", {{"A", {"B"}}, {"B", {"C"}}}, {"A", "B", "C"}, {"A"},
       {{"A", ""}, {"B", "dependency cancelled: A"}, {"C", "dependency cancelled: A"}}},
      {"walk meets a job before one it waits on", {{"A", {"B", "X"}}, {"B", {"C"}}, {"C", {"X"}}},
       {"A", "B", "C", "X"}, {"A"},
       {{"A", ""}, {"B", "dependency cancelled: A"}, {"C", "dependency cancelled: A"},
        {"X", "dependency cancelled: A"}}},
      {"through a running job", {{"A", {"R"}}, {"R", {"C"}}}, {"A", "C"}, {"A"},
       {{"A", ""}, {"C", "dependency cancelled: A"}}},
      {"a dependent listed before its job", {{"A", {"B"}}}, {"A", "B"}, {"B", "A"}, {{"A", ""}, {"B", ""}}},
      {"a cycle of stored edges", {{"A", {"B"}}, {"B", {"A"}}}, {"A", "B"}, {"A"},
       {{"A", ""}, {"B", "dependency cancelled: A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CancelPlan plan =
        plan_cancellation(c.listed, std::unordered_set<std::string>(c.pending.begin(), c.pending.end()), c.edges);
    const std::vector<PlannedEnd> ends = ends_dependents_first(plan, c.edges, "dependency cancelled");
    std::map<std::string, size_t> at;
    std::map<std::string, std::string> errors;
    for (size_t i = 0; i < ends.size(); ++i) {
      at[ends[i].id] = i;
      errors[ends[i].id] = ends[i].error.value_or("");
    }
    EXPECT_EQ(errors, c.errors);
    if (std::string(c.name) == "a cycle of stored edges") continue;
    // Every job reachable from a planned job ends before it.
    for (const auto& [job, _] : at) {
      std::vector<std::string> reach{job};
      std::set<std::string> seen{job};
      for (size_t i = 0; i < reach.size(); ++i) {
        auto out = c.edges.find(reach[i]);
        if (out == c.edges.end()) continue;
        for (const std::string& d : out->second) {
          if (seen.insert(d).second) reach.push_back(d);
        }
      }
      for (const std::string& d : reach) {
        if (d != job && at.contains(d)) {
          EXPECT_LT(at[d], at[job]) << d << " waits on " << job;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvon
