// BlockingPool: the threads a dispatch loop runs its ordinary task calls on.
//
// Threads are started as jobs arrive, up to `max_threads`; an idle thread
// takes the next queued job. Each thread keeps one Python thread state for
// its whole life, so jobs do not create and destroy one each.
//
// A thread that finishes a job while more are queued runs the next one
// without giving the interpreter lock up in between, for at most kMaxRun
// jobs and while the run has lasted less than kRunBudget; then it sends the
// run's outcomes, in order, and gives their permits back (so a job counts
// against its dispatch loop's limit until its outcome is sent). Handing the
// lock from one thread to the next costs a wake-up per job, which for short
// jobs was most of their cost; a job that blocks releases the lock itself,
// and a thread only ever takes a job when it is free, so no job waits
// longer to start than it would for an idle thread. The budget bounds how
// long a finished job's outcome waits for the run to end.
//
// The dispatch loop's semaphore keeps the jobs in flight at or below the
// thread count, so a job never waits for a thread. join() lets the queued
// and running jobs finish and then joins every thread; the destructor joins
// too.
//
// Thread-safe. A thread that cannot be started leaves the job queued for
// the threads that exist (or runs it on the caller when there are none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/records/job.h"
#include "python/executor/results.h"
#include "python/executor/semaphore.h"
#include "python/executor/task_call.h"

namespace tarvon::py {

class BlockingPool {
 public:
  static constexpr size_t kMaxRun = 32;
  static constexpr std::chrono::microseconds kRunBudget{2000};

  BlockingPool(size_t max_threads, TaskHandles handles, ResultSender results)
      : max_threads_(max_threads < 1 ? 1 : max_threads), handles_(std::move(handles)), results_(std::move(results)) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  // Queues `job`, which holds `permit` until its outcome is sent.
  void submit(Job job, Permit permit);
  // Waits for all jobs to finish, then ends and joins the threads. Never
  // call with the interpreter lock held: the jobs take it.
  void join();

 private:
  struct Item {
    Job job;
    Permit permit;
  };
  using Done = std::vector<std::pair<TaskOutcome, Permit>>;

  void worker();
  // Runs `first` and, while the run may go on, the jobs queued after it.
  void run(Item first, Done& done);
  std::optional<Item> try_take();

  const size_t max_threads_;
  const TaskHandles handles_;
  const ResultSender results_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace tarvon::py
