// Counts the calls another thread makes to a callback, and lets a test wait
// for a number of them. Header-only; tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarvon::testing_support {

class CallCounter {
 public:
  // The callback to hand out. The counter must outlive whatever calls it.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lk(mu_);
      ++calls_;
      cv_.notify_all();
    };
  }
  int calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // True once `n` calls have come, within `timeout`.
  bool wait_for(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

}  // namespace tarvon::testing_support
