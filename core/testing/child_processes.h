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

}  // namespace tarvon::testing_support
