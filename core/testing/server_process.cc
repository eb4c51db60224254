/*
 * Forks and executes a server, polls it until it is ready, and reaps it either when it exits early
 * or in stop(). pid_ is positive only while there is a child left to reap.
 */
#include "core/testing/server_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace tarvon::testing_support {

ServerProcess::ServerProcess(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

ServerProcess::~ServerProcess() {
  stop(SIGKILL);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

ServerProcess::Start ServerProcess::start(std::vector<std::string> args, const std::function<bool()>& ready,
                                          int tries, std::chrono::milliseconds every) {
  // The pointers refer to the strings in `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Start::NoFork;
  // If the program cannot be run, _exit ends the child without the test's exit handlers, and the
  // parent sees Exited.
  if (pid == 0) {
    // The server's chatter stays out of the test's output.
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  for (int i = 0; i < tries; ++i) {
    if (ready()) return Start::Ready;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Start::Exited;
    }
    std::this_thread::sleep_for(every);
  }
  return Start::NoAnswer;
}

void ServerProcess::stop(int signal) {
  // Without this guard, kill() with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tarvon::testing_support
