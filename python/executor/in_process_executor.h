// InProcessExecutor: runs a worker's jobs inside its own process.
//
// Each worker thread's dispatch loop takes the jobs its poller dispatches,
// in order, and
//   - runs an ordinary task on the loop's blocking pool (task_call.h),
//     holding one of `blocking_limit` permits until its outcome is sent;
//   - hands a coroutine task (its callable's `_tarvon_is_async` is True) to
//     the Python AsyncTaskExecutor through `submit_job`, with a PyJobPermit
//     holding one of `async_limit` permits, which Python gives back.
// Waiting for a permit holds up only the loop (it takes no further job), so
// jobs leave the channel in order. The limits apply per loop. Once a job
// holds its permit the start check decides whether it still starts
// (task_runner.h). After begin_stop() nothing starts: a job taken from the
// channel, or waiting for a permit, is kept for take_unstarted(); the loop
// runs until its channel is closed and empty.
// A running in-process task is never interrupted: cancel requests are
// ignored.
//
// The loop takes the interpreter lock only to learn a task's kind the first
// time it sees the task (the answer is kept per task name) and to submit a
// coroutine job; it never waits on a channel or a permit while
// holding it. When the loop ends it closes its job channel and waits for
// the ordinary tasks it started to send their outcomes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/executor/semaphore.h"
#include "python/executor/task_call.h"
#include "python/executor/task_runner.h"

namespace tarvon::py {

inline constexpr const char* kPoolLogTarget = "_tarvon::native_async::pool";

class InProcessExecutor : public TaskRunner, public std::enable_shared_from_this<InProcessExecutor> {
 public:
  // `blocking_limit` is the queue's `workers`, `async_concurrency` the run's
  // setting; both are raised to at least 1.
  static std::shared_ptr<InProcessExecutor> create(TaskHandles handles, SharedObject async_executor,
                                                   size_t blocking_limit, int64_t async_concurrency);

  std::function<void()> start(std::shared_ptr<DispatchChannel> jobs, ResultSender results,
                              const StartCheck* check) override;
  bool begin_stop() override;
  std::vector<DispatchedJob> take_unstarted() override;
  void request_cancel(const std::string&) override {}
  void shutdown() override {}
  void set_lease_map(LeaseMap*) override {}

  size_t blocking_limit() const { return blocking_limit_; }
  size_t async_limit() const { return async_limit_; }

 private:
  InProcessExecutor(TaskHandles handles, SharedObject async_executor, size_t blocking_limit, size_t async_limit)
      : handles_(std::move(handles)),
        async_executor_(std::move(async_executor)),
        blocking_limit_(blocking_limit),
        async_limit_(async_limit) {}

  void run_dispatch_loop(DispatchChannel& jobs, const ResultSender& results, const StartCheck* check);
  bool is_coroutine_job(const Job& job) const;
  // Looks the task's kind up in the registry; none while it is not there.
  std::optional<bool> lookup_coroutine_task(const std::string& task_name) const;
  void keep_unstarted(DispatchedJob job);
  void submit_coroutine_job(const DispatchedJob& job, Permit permit, const ResultSender& results) const;

  const TaskHandles handles_;
  const SharedObject async_executor_;
  const size_t blocking_limit_;
  const size_t async_limit_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards the two below
  std::vector<std::shared_ptr<Semaphore>> semaphores_;
  std::vector<DispatchedJob> unstarted_;
  // Task name -> whether it is a coroutine task, as first looked up.
  mutable std::mutex kinds_mu_;
  mutable std::unordered_map<std::string, bool> kinds_;
};

}  // namespace tarvon::py
