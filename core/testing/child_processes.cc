/*
 * Runs a body in n forked children and gathers their report lines and exit statuses into one
 * ChildRun. Children share the read end of the start pipe and the write end of the report pipe,
 * while the parent holds the opposite ends.
 */
#include "core/testing/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace tarvon::testing_support {

bool ChildProcess::await_start() const {
  char byte = 0;
  return ::read(start_fd_, &byte, 1) == 1;
}

bool ChildProcess::report(std::string_view line) const {
  std::string text(line);
  text += '\n';
  return ::write(report_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildRun::all_exited_with(int status) const {
  for (int e : exits) {
    if (e != status) return false;
  }
  return true;
}

ChildRun run_child_processes(int n, const std::function<int(const ChildProcess&)>& body) {
  ChildRun run;
  int start[2];
  int reports[2];
  if (::pipe(start) != 0) {
    run.exits.assign(static_cast<size_t>(n), -1);
    return run;
  }
  if (::pipe(reports) != 0) {
    ::close(start[0]);
    ::close(start[1]);
    run.exits.assign(static_cast<size_t>(n), -1);
    return run;
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(reports[0]);
      ::_exit(body(ChildProcess(i, start[0], reports[1])));
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(reports[1]);
  // One byte for each child, as await_start takes one: n = 3 writes "ggg".
  const std::string go(pids.size(), 'g');
  (void)!::write(start[1], go.data(), go.size());
  ::close(start[1]);
  std::string log;
  char buf[4096];
  // Drained before waitpid, because a child blocked on a full pipe could not exit.
  for (ssize_t got; (got = ::read(reports[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(got));
  ::close(reports[0]);
  for (pid_t pid : pids) {
    int status = 0;
    // A failed fork left -1 in pids, and waitpid(-1) would reap some other child, hence the pid >
    // 0 test.
    const bool exited = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    run.exits.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

}  // namespace tarvon::testing_support
