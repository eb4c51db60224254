// A server process a test runs on its own, out of a fresh temporary
// directory that goes with it: started, awaited until it answers, signalled
// and reaped. Tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvon::testing_support {

class ServerProcess {
 public:
  // Makes the directory "<temp dir>/<prefix>XXXXXX"; dir() is empty if that
  // failed.
  explicit ServerProcess(const std::string& prefix);
  // Kills a running process (SIGKILL) and removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  enum class Start { Ready, Exited, NoAnswer, NoFork };
  // Runs `args` (the program looked up on PATH), its standard output thrown
  // away, and asks `ready` up to `tries` times, `every` apart, until it
  // says yes. A process that exits is reaped; one that never answers is
  // left running for stop().
  Start start(std::vector<std::string> args, const std::function<bool()>& ready, int tries,
              std::chrono::milliseconds every);
  // Sends `signal` (after SIGCONT: a stopped process acts on nothing else)
  // and waits for the process to end.
  void stop(int signal);

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace tarvon::testing_support
