// Races of the workflow engine's moves across processes, on every store
// that keeps workflows: the store's guarded transitions give each parent,
// node and run one outcome however many processes report at once.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/conformance/workflow_engine_conformance.h"
#include "core/testing/child_processes.h"

namespace tarvon::conformance {
namespace {

constexpr int kProcs = 4;

// Runs `work(storage, store, p)` in kProcs forked processes released at
// once, each on a store of its own opened before the fork; the lines each
// printed.
std::vector<std::string> in_processes(StoreHarness& h,
                                      const std::function<std::string(const Storage&, const WorkflowStore&, int)>& work) {
  std::vector<std::optional<Storage>> stores;
  for (int p = 0; p < kProcs; ++p) {
    stores.push_back(h.open_another());
    EXPECT_TRUE(stores.back());
  }
  const testing_support::ChildRun run =
      testing_support::run_child_processes(kProcs, [&](const testing_support::ChildProcess& child) {
        if (!child.await_start()) return 3;
        const int p = child.index();
        auto w = stores[p]->workflow_store(std::nullopt);
        if (!w) return 2;
        const std::string text = work(*stores[p], **w, p);
        // Line by line: each write is then whole among the other
        // processes' lines.
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
          if (!child.report(std::string_view(text).substr(at, nl - at))) return 3;
        }
        return 0;
      });
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(run.exits[static_cast<std::size_t>(p)], 0) << p;
  return run.lines;
}

std::map<std::string, int> tally(const std::vector<std::string>& lines) {
  std::map<std::string, int> n;
  for (const auto& l : lines) ++n[l];
  return n;
}

TEST_P(WorkflowEngineConformance, RacingFanOutChecksResolveEachParentOnce) {
  constexpr int kParents = 50;
  const std::string r = make_run({});
  const std::vector<std::string> parents = add_parents(r, kParents);
  for (const std::string& parent : parents) {
    ASSERT_TRUE(expand_fan_out(store(), *s, r, parent, {parent + "[0]", parent + "[1]"}, {"a", "b"}, settings()));
    ASSERT_TRUE(s->complete_node(r, parent + "[0]", 5, std::nullopt));
    ASSERT_TRUE(s->set_node_status(r, parent + "[1]", WorkflowNodeStatus::Skipped));
  }
  auto lines = in_processes(h(), [&](const Storage&, const WorkflowStore& w, int p) {
    std::string out;
    for (int k = 0; k < kParents; ++k) {
      const std::string& parent = parents[(k + p * 13) % kParents];
      auto done = check_fan_out_completion(w, r, parent);
      if (!done) _exit(4);
      if (*done) out += parent + "\n";
    }
    return out;
  });
  auto n = tally(lines);
  ASSERT_EQ(n.size(), static_cast<std::size_t>(kParents));
  for (const auto& [parent, count] : n) EXPECT_EQ(count, 1) << parent;
}

TEST_P(WorkflowEngineConformance, RacingExpansionsEnqueueOneSetOfChildren) {
  constexpr int kParents = 25;
  const std::string r = make_run({});
  const std::vector<std::string> parents = add_parents(r, kParents);
  const int64_t before = *store().count_queue_jobs(std::nullopt, JobStatus::Pending);
  const NodeJobSettings st = settings();
  auto lines = in_processes(h(), [&](const Storage& storage, const WorkflowStore& w, int p) {
    std::string out;
    for (int k = 0; k < kParents; ++k) {
      const std::string& parent = parents[(k + p * 7) % kParents];
      auto ids = expand_fan_out(storage, w, r, parent, {parent + "[0]", parent + "[1]", parent + "[2]"},
                                {"a", "b", "c"}, st);
      if (ids) out += parent + "\n";
    }
    return out;
  });
  auto n = tally(lines);
  ASSERT_EQ(n.size(), static_cast<std::size_t>(kParents));
  for (const auto& [parent, count] : n) EXPECT_EQ(count, 1) << parent;
  EXPECT_EQ(*store().count_queue_jobs(std::nullopt, JobStatus::Pending), before + 3 * kParents);
  for (const auto& parent : parents) {
    auto job = store().get_job(*stored_node(r, parent + "[2]").job_id, std::nullopt);
    EXPECT_TRUE(job && *job) << parent;
  }
}

TEST_P(WorkflowEngineConformance, ACancellationRacingTheLastReportNeverEndsCompletedAfterCancelled) {
  constexpr int kRuns = 60;
  std::vector<std::string> runs;
  std::vector<std::string> jobs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(make_run({"x"}, JobStatus::Running));
    jobs.push_back(job_of(runs.back(), "x"));
  }
  auto lines = in_processes(h(), [&](const Storage& storage, const WorkflowStore& w, int p) {
    std::string out;
    for (int k = 0; k < kRuns; ++k) {
      if (p % 2 == 0) {
        auto o = mark_node_result(storage, w, std::nullopt, ok_report(jobs[k]));
        if (!o) _exit(4);
        if (*o && (*o)->final_state) out += "done " + runs[k] + "\n";
      } else if (!cancel_run(storage, w, std::nullopt, runs[k])) {
        _exit(5);
      }
    }
    return out;
  });
  auto n = tally(lines);
  for (const auto& r : runs) {
    const WorkflowRun run_now = stored_run(r);
    if (run_now.state == WorkflowRunState::Completed) {
      EXPECT_EQ(n["done " + r], 1) << r;
    } else {
      EXPECT_EQ(run_now.state, WorkflowRunState::Cancelled) << r;
      EXPECT_EQ(n["done " + r], 0) << r;
    }
    EXPECT_EQ(stored_node(r, "x").status, WorkflowNodeStatus::Completed);
  }
}

// Runs of many nodes written by several processes at once, each taking the
// runs in its own order: two report their steps' outcomes in batches that
// span runs (some failures, whose cascade cancels and skips the rest of
// their run), two cancel the runs one by one. Every call succeeds: no two
// of these store steps wait on each other's rows (a deadlock the database
// breaks by failing one), and each run ends once.
TEST_P(WorkflowEngineConformance, ReportsAndCancellationsOfTheSameRunsFromSeveralProcessesNeverFail) {
  constexpr int kRuns = 12;
  constexpr int kNodes = 15;
  std::vector<std::string> runs;
  std::vector<NodeOutcome> outcomes;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> names;
    for (int k = 0; k < kNodes; ++k) names.push_back("n" + std::to_string(k));
    runs.push_back(make_run(names, JobStatus::Running));
    for (int k = 0; k < kNodes; ++k) {
      NodeOutcome o{NodeRef{runs.back(), names[static_cast<size_t>(k)]}, ok_report(job_of(runs.back(), names[static_cast<size_t>(k)]))};
      if (k % 7 == 3) {
        o.report.succeeded = false;
        o.report.error = "step failed";
      }
      outcomes.push_back(std::move(o));
    }
  }
  auto lines = in_processes(h(), [&](const Storage& storage, const WorkflowStore& w, int p) {
    std::string out;
    if (p < 2) {
      // Batches of 8 that span runs, the second process from the other end.
      std::vector<NodeOutcome> mine = outcomes;
      if (p == 1) std::reverse(mine.begin(), mine.end());
      for (size_t at = 0; at < mine.size(); at += 8) {
        const std::vector<NodeOutcome> batch(mine.begin() + static_cast<std::ptrdiff_t>(at),
                                             mine.begin() + static_cast<std::ptrdiff_t>(std::min(at + 8, mine.size())));
        if (auto done = mark_node_outcomes(storage, w, std::nullopt, batch); !done) {
          const auto* e = std::get_if<CoreError>(&done.error());
          out += "report failed: " + (e ? e->message() : std::string("refused")) + "\n";
        }
      }
    } else {
      for (int k = 0; k < kRuns; ++k) {
        const std::string& r = runs[static_cast<size_t>(p == 2 ? k : kRuns - 1 - k)];
        if (auto done = cancel_run(storage, w, std::nullopt, r); !done) {
          out += "cancel failed: " + done.error().message() + "\n";
        }
      }
    }
    return out;
  });
  EXPECT_EQ(lines, std::vector<std::string>{});
  for (const std::string& r : runs) {
    const WorkflowRunState state = stored_run(r).state;
    EXPECT_TRUE(state == WorkflowRunState::Cancelled || state == WorkflowRunState::Failed) << r;
  }
}

// Four processes report the last two nodes of 200 runs at once (each
// process reports every node): one final word and one completion per run.
TEST_P(WorkflowEngineConformance, RacingLastReportsEndEachRunOnce) {
  constexpr int kRuns = 200;
  std::vector<std::string> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(make_run({"x", "y"}));
  std::vector<std::string> jobs;
  for (const auto& r : runs) {
    jobs.push_back(job_of(r, "x"));
    jobs.push_back(job_of(r, "y"));
  }
  const auto words = tally(in_processes(h(), [&](const Storage& storage, const WorkflowStore& w, int p) {
    std::string finals;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      auto out = mark_node_result(storage, w, std::nullopt, ok_report(jobs[(k + p * 7) % jobs.size()]));
      if (!out) _exit(2);
      if (*out && (*out)->final_state) finals += (*out)->run_id + "\n";
    }
    return finals;
  }));
  ASSERT_EQ(words.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [run_id, n] : words) EXPECT_EQ(n, 1) << run_id;
  for (const auto& r : runs) EXPECT_EQ(stored_run(r).state, WorkflowRunState::Completed);
}

}  // namespace
}  // namespace tarvon::conformance
