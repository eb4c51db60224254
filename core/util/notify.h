// Notify: wakes one waiting thread, or leaves a permit for the next wait.
//
// notify() with threads waiting wakes exactly one of them. With none waiting
// it stores a permit; permits do not add up, so several notifies with nobody
// waiting let exactly one later wait return at once. A wait consumes the
// permit if there is one, else sleeps until notified or until its deadline.
//
// Thread-safe; share it through std::shared_ptr or by reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/util/deadline.h"

namespace tarvon {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unserved_waiters_ == 0) {
        permit_ = true;
        return;
      }
      --unserved_waiters_;
      ++wakeups_;
    }
    cv_.notify_one();
  }

  // True when notified (or a permit was stored), false at the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (permit_) {
      permit_ = false;
      return true;
    }
    ++unserved_waiters_;
    if (cv_.wait_until(lock, deadline, [this] { return wakeups_ > 0; })) {
      --wakeups_;
      return true;
    }
    // No wakeup is outstanding, so this waiter is still counted as unserved.
    --unserved_waiters_;
    return false;
  }

  bool wait_for(std::chrono::milliseconds timeout) {
    return wait_until(deadline_after(timeout));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Invariant: unserved_waiters_ + wakeups_ == threads inside wait_until.
  size_t unserved_waiters_ = 0;
  // Notifies handed to waiters and not yet taken by one.
  size_t wakeups_ = 0;
  bool permit_ = false;
};

}  // namespace tarvon
