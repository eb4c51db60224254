// OneShot<T>: hands a single value from one thread to another.
//
// The first send() stores the value and wakes the receiver; later sends are
// refused and their value dropped. recv_for() takes the value out, so only
// one receive gets it; once taken, further receives give nullopt at once.
//
// Thread-safe; share it through std::shared_ptr (the sender may outlive a
// receiver that stopped waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/deadline.h"

namespace tarvon {

template <typename T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // False when a value was already sent.
  bool send(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (sent_) return false;
      sent_ = true;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // The value, waiting at most `timeout` for it to be sent.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline_after(timeout), [this] { return sent_; });
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

  // True while a sent value waits to be received.
  bool is_ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool sent_ = false;
};

}  // namespace tarvon
