// Races of the workflow engine's moves across processes, on every store
// that keeps workflows: the store's guarded transitions give each parent,
// node and run one outcome however many processes report at once.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/storage/conformance/workflow_engine_conformance.h"

namespace tarvon::conformance {
namespace {

constexpr int kProcs = 4;

// Runs `work(storage, store, p)` in kProcs forked processes at once, each
// on a store of its own opened before the fork; the lines each printed.
std::vector<std::string> in_processes(StoreHarness& h,
                                      const std::function<std::string(const Storage&, const WorkflowStore&, int)>& work) {
  std::vector<std::optional<Storage>> stores;
  for (int p = 0; p < kProcs; ++p) stores.push_back(h.open_another());
  std::vector<std::string> lines;
  int pipes[kProcs][2];
  std::vector<pid_t> pids(kProcs);
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_TRUE(stores[p]);
    EXPECT_EQ(pipe(pipes[p]), 0);
    pids[p] = fork();
    if (pids[p] == 0) {
      close(pipes[p][0]);
      auto w = stores[p]->workflow_store(std::nullopt);
      if (!w) _exit(2);
      const std::string text = work(*stores[p], **w, p);
      if (write(pipes[p][1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
      _exit(0);
    }
    close(pipes[p][1]);
  }
  for (int p = 0; p < kProcs; ++p) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipes[p][0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(pipes[p][0]);
    int status = 0;
    EXPECT_EQ(waitpid(pids[p], &status, 0), pids[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(text.substr(at, nl - at));
    }
  }
  return lines;
}

std::map<std::string, int> tally(const std::vector<std::string>& lines) {
  std::map<std::string, int> n;
  for (const auto& l : lines) ++n[l];
  return n;
}

TEST_P(WorkflowEngineConformance, RacingFanOutChecksResolveEachParentOnce) {
  constexpr int kParents = 50;
  const std::string r = make_run({});
  std::vector<std::string> parents;
  for (int i = 0; i < kParents; ++i) {
    parents.push_back("p" + std::to_string(i));
    put_node(*s, node(r, parents.back()));
    ASSERT_TRUE(expand_fan_out(store(), *s, r, parents.back(), {parents.back() + "[0]", parents.back() + "[1]"},
                               {"a", "b"}, settings()));
    ASSERT_TRUE(s->complete_node(r, parents.back() + "[0]", 5, std::nullopt));
    ASSERT_TRUE(s->set_node_status(r, parents.back() + "[1]", WorkflowNodeStatus::Skipped));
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
  std::vector<std::string> parents;
  for (int i = 0; i < kParents; ++i) {
    parents.push_back("p" + std::to_string(i));
    put_node(*s, node(r, parents.back()));
  }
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
