// Notify: wakes one waiting thread, or leaves a permit for the next wait.
//
// notify() with threads waiting wakes exactly one of them. With none waiting
// it stores a permit; permits do not add up, so several notifies with nobody
// waiting let exactly one later wait return at once. A wait consumes the
// permit if there is one, else sleeps until notified or until its deadline.
//
// A watcher is another Notify that every later notify() pokes too, for as
// long as the watcher lives: a thread that must wake on any of several
// signals waits on one watcher that they all poke.
//
// Thread-safe; share it through std::shared_ptr or by reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/deadline.h"

namespace tarvon {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() {
    bool wake_one = false;
    std::vector<std::shared_ptr<Notify>> watchers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (unserved_waiters_ == 0) {
        permit_ = true;
      } else {
        --unserved_waiters_;
        ++wakeups_;
        wake_one = true;
      }
      if (!watchers_.empty()) watchers = live_watchers_locked();
    }
    if (wake_one) cv_.notify_one();
    for (const auto& w : watchers) w->notify();
  }

  void add_watcher(std::weak_ptr<Notify> watcher) {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.push_back(std::move(watcher));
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
  // The watchers still alive; drops the others.
  std::vector<std::shared_ptr<Notify>> live_watchers_locked() {
    std::vector<std::shared_ptr<Notify>> live;
    size_t kept = 0;
    for (size_t i = 0; i < watchers_.size(); ++i) {
      auto strong = watchers_[i].lock();
      if (!strong) continue;
      live.push_back(std::move(strong));
      // Never move an entry onto itself: a self-moved weak_ptr may come out empty.
      if (kept != i) watchers_[kept] = std::move(watchers_[i]);
      ++kept;
    }
    watchers_.resize(kept);
    return live;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<Notify>> watchers_;
  // Invariant: unserved_waiters_ + wakeups_ == threads inside wait_until.
  size_t unserved_waiters_ = 0;
  // Notifies handed to waiters and not yet taken by one.
  size_t wakeups_ = 0;
  bool permit_ = false;
};

}  // namespace tarvon
