/*
 * Sends SIGSTOP once, then rereads the state of the target's threads from /proc about every
 * millisecond until all are stopped or the time is up.
 */
#include "core/testing/stopped_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tarvon::testing_support {

namespace {

// The state letter of /proc/<pid>/task/<tid>/stat: after the command name in
// parentheses, which may itself hold spaces and parentheses.
char task_state(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  // Searching from the right skips parentheses inside the name: in "7 (a) b) T" the last one is at
  // 7, so the state is at 9. A file that cannot be read gives '?', which counts as not stopped.
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

bool all_tasks_stopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  for (const auto& task : tasks) {
    const char state = task_state(task.path() / "stat");
    // 'T' is stopped by a signal, 't' by a tracer.
    if (state != 'T' && state != 't') return false;
  }
  return true;
}

}  // namespace

bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_tasks_stopped(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace tarvon::testing_support
