// Child processes for tests that race real processes: forked together,
// released together through a start pipe, each with an exit status as its
// verdict and a shared report pipe for lines the parent reads in pipe order.
// Tests only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvon::testing_support {

// What one child sees.
class ChildProcess {
 public:
  ChildProcess(int index, int start_fd, int report_fd) : index_(index), start_fd_(start_fd), report_fd_(report_fd) {}
  int index() const { return index_; }
  // Blocks until the parent releases every child; false if it never does.
  bool await_start() const;
  // Writes `line` and a newline in one write, so that the pipe keeps it
  // whole and in order among the other children's lines.
  bool report(std::string_view line) const;
  int report_fd() const { return report_fd_; }

 private:
  int index_;
  int start_fd_;
  int report_fd_;
};

// Why a child process stopped, as its exit status. Tests that race
// processes share these so that a failed run names the same cause alike.
enum ChildExit : int {
  kChildDone = 0,
  // Could not open a store of its own.
  kChildNoStore = 90,
  // Never released by the parent.
  kChildNoStart = 91,
  kChildStoreError = 92,
  kChildLostWhileHolding = 93,
  kChildLetGoRefused = 94,
  kChildTooFewHolds = 95,
  kChildReportFailed = 96,
};

struct ChildRun {
  // Each child's exit status in index order; -1 where a child did not exit
  // normally (or could not be forked).
  std::vector<int> exits;
  // Every reported line, in pipe order.
  std::vector<std::string> lines;
  bool all_exited_with(int status) const;
};

// Forks `n` children that each exit with `body(child)`; the parent releases
// them all at once after the last fork, reads the report pipe to its end and
// waits for each child.
ChildRun run_child_processes(int n, const std::function<int(const ChildProcess&)>& body);

// Forks `n` children; each opens a store of its own with `open()` (a result
// holding the store), waits until all are released together and exits with
// `body(child, store)`.
template <typename Open, typename Body>
ChildRun run_store_processes(int n, const Open& open, const Body& body) {
  return run_child_processes(n, [&](const ChildProcess& child) -> int {
    auto store = open();
    if (!store) return kChildNoStore;
    if (!child.await_start()) return kChildNoStart;
    return body(child, *store);
  });
}

}  // namespace tarvon::testing_support
