/*
 * Runs queued work on threads started on demand; submit() and the workers share one queue under
 * one mutex, and join() closes and drains it.
 */
#include "python/executor/blocking_pool.h"

#include <system_error>
#include <utility>

#include "core/base/thread_name.h"
#include "python/py/gil.h"

namespace tarvon::py {

void BlockingPool::submit(std::move_only_function<void()> work) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(work));
  // The queue already counts the new item: with one idle thread and two items queued, another
  // thread is started if the maximum allows.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) {
      // The item just pushed is at the back. It runs unlocked, so it may call submit() itself.
      std::move_only_function<void()> now = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      now();
      return;
    }
  }
  cv_.notify_one();
}

void BlockingPool::worker() {
  name_this_thread("tarvon-task");
  // Every work item takes the interpreter lock; one thread state serves them all.
  KeepThreadState keep;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closing, nothing left
    std::move_only_function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work held goes before the next wait
    lock.lock();
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    // Workers need the mutex to finish, so they are joined outside it.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace tarvon::py
