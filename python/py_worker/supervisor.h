// The supervising side of one worker run, on the thread that called
// run_worker: it waits for outcomes (at most 100 ms at a time, with the
// interpreter lock released), lets Python handle pending signals, settles
// outcomes in batches and runs the middleware hooks for them, and on the
// way out drains for a bounded time and tears the run down.
//
// The way out is the same on every path, a raising signal handler included:
// stop_claiming, drain (the bounded wait for running jobs), close_and_join.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/scheduler/worker_scheduler.h"
#include "python/py_worker/run_state.h"

namespace tarvon::py {

class TaskRunner;

enum class WorkerEvent { Outcome, Timeout, Disconnected, Stop };

class Supervisor {
 public:
  Supervisor(WorkerScheduler& scheduler, std::shared_ptr<WorkerRunState> state, std::string worker_id,
             std::shared_ptr<TaskRunner> runner, std::thread runner_thread,
             std::shared_ptr<std::atomic<bool>> runner_ended);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until a stop, the end of the runner with nothing in flight, or the
  // results channel losing every sender; false with the Python error set
  // when a signal handler raised.
  bool supervise();
  // Tells the scheduler's run loop to stop and joins it (nothing is claimed
  // afterwards), then puts back to pending the jobs no runner took yet.
  void stop_claiming();
  // Settles outcomes until the runner has ended with nothing in flight, the
  // results channel has lost every sender, or `bound` has passed. With
  // `check_signals`, false with the Python error set when a signal handler
  // raised.
  bool drain(std::chrono::seconds bound, bool check_signals);
  // Closes the results channel, so that no sender stays blocked, and joins
  // the runner with the interpreter lock released. Outcomes still queued
  // are dropped.
  void close_and_join();

 private:
  WorkerEvent wait_event(bool check_stop, std::optional<TaskOutcome>& out);
  void handle_batch(TaskOutcome first);
  bool runner_done() const;
  void put_back_undispatched();

  WorkerScheduler& scheduler_;
  std::shared_ptr<WorkerRunState> state_;
  const std::string worker_id_;
  std::shared_ptr<TaskRunner> runner_;
  std::thread runner_thread_;
  std::shared_ptr<std::atomic<bool>> runner_ended_;
};

}  // namespace tarvon::py
