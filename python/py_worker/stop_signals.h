// StopSignalWatch: a stop signal seen the moment it arrives, whatever the
// run's main thread is waiting in.
//
// Python runs a signal's handler only once the main thread is back in the
// interpreter. A worker's main thread spends its time in store calls with
// the interpreter lock released; with a server that answers nothing each
// waits up to its bound (a second), and meanwhile the runner would go on
// starting jobs that were dispatched before the signal, whose outcomes
// could then not be written. While a watch lives, each watched signal's
// process-level handler is a small one in front of Python's own: it writes
// the signal's number to a pipe (async-signal-safe) and then calls
// Python's handler exactly as before, so that Python still runs its
// handler (the queue's drain, KeyboardInterrupt) in its own time. The
// watch's thread ("tarvon-signals") reads the pipe and calls `on_signal`
// at once, which stops the run's dispatch without the interpreter.
//
// Armed on the main thread only (where Python keeps its handlers), for the
// given signals; one watch per process at a time (a second arm answers
// null). The destructor puts each handler back unless Python replaced it
// meanwhile (signal.signal during the run: the new handler stands), and
// joins the thread. `on_signal` runs on the watch's thread, never inside
// the signal handler; it must not need the interpreter lock.
//
// A child forked while a watch is armed (a task's os.fork(), a
// multiprocessing child) is not the worker: right after the fork each
// watched signal gets the handling the caller gave for a child (what the
// process had before the run), and the child may arm a watch of its own.
// The forking thread blocks the watched signals across the fork, so that a
// signal sent to the new child waits for that handling.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvon::py {

class StopSignalWatch {
 public:
  // A watched signal's handling in a forked child: the handler found when
  // the watch was armed (Python's, which runs the Python-level handler the
  // child then has), the system default, or ignored.
  enum class InChild { Previous, Default, Ignore };
  struct Watched {
    int sig;
    InChild in_child = InChild::Previous;
  };

  // Null when there is nothing to watch, the caller is not the process's
  // main thread, another watch is armed, or the pipe or thread cannot be
  // had (the run then learns of signals from Python alone, as before).
  static std::unique_ptr<StopSignalWatch> arm(const std::vector<Watched>& signals, std::function<void(int)> on_signal);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  StopSignalWatch(std::vector<int> signals, int read_fd, int write_fd);
  void run(const std::function<void(int)>& on_signal) const;

  std::vector<int> signals_;
  int read_fd_;
  int write_fd_;
  std::thread thread_;
};

}  // namespace tarvon::py
