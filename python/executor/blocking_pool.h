// BlockingPool: the threads a dispatch loop runs its ordinary task calls on.
//
// Threads ("tarvon-task") are started as work arrives, up to `max_threads`; an idle thread
// takes the next queued work item. Each thread keeps one Python thread
// state for its whole life, so work that takes the interpreter lock does
// not create and destroy one per item. The dispatch loop's semaphore keeps
// the work in flight at or below the thread count, so work never waits for
// a thread. join() lets the queued and running work finish and then joins
// every thread; the destructor joins too.
//
// Thread-safe. A thread that cannot be started leaves the work queued for
// the threads that exist (or runs it on the caller when there are none).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvon::py {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  void submit(std::move_only_function<void()> work);
  // Waits for all work to finish, then ends and joins the threads. Never
  // call with the interpreter lock held: the work takes it.
  void join();

 private:
  void worker();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace tarvon::py
