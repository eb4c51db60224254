// BoundedChannel<T>: a first-in first-out queue between threads that holds at
// most `capacity` values.
//
// Values passed to try_send and send are taken by rvalue reference and moved
// from only when they are accepted: after Full, Closed or a timeout the
// caller's value is untouched and may be sent again or handled otherwise.
//
// Closing: close() ends sending at once (senders blocked in send() wake and
// fail); receivers still get every value already queued, then nullopt without
// waiting. A channel also closes when its sender count, raised by
// add_sender() and lowered by drop_sender(), falls back to 0. A receiver that
// goes away calls close() so that senders learn there is nobody to send to.
//
// Storage grows with the values queued, never `capacity` slots up front, so
// a huge capacity costs nothing until values arrive.
//
// Thread-safe; share it through std::shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/deadline.h"

namespace tarvon {

enum class TrySend { Ok, Full, Closed };

template <typename T>
class BoundedChannel {
 public:
  // A capacity below 1 is taken as 1.
  explicit BoundedChannel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `value` if there is room, without waiting.
  TrySend try_send(T&& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return TrySend::Closed;
    if (items_.size() >= capacity_) return TrySend::Full;
    push_locked(std::move(value));
    return TrySend::Ok;
  }

  // try_send that, once `value` is accepted, runs `on_accepted` before any
  // receiver can take it (under the channel's lock: keep it short, and never
  // touch this channel from it). What it announces about the value then
  // comes before anything a receiver does with it.
  template <typename F>
  TrySend try_send_announced(T&& value, F&& on_accepted) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return TrySend::Closed;
    if (items_.size() >= capacity_) return TrySend::Full;
    on_accepted();
    push_locked(std::move(value));
    return TrySend::Ok;
  }

  // Waits for room, at most `timeout` when one is given, and queues `value`.
  // False when the channel closed or the time ran out first.
  bool send(T&& value, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return closed_ || items_.size() < capacity_; };
    if (timeout) {
      if (!not_full_.wait_until(lock, deadline_after(*timeout), ready)) return false;
    } else {
      not_full_.wait(lock, ready);
    }
    if (closed_) return false;
    push_locked(std::move(value));
    return true;
  }

  // The oldest value, waiting at most `timeout` for one; nullopt on timeout
  // or when the channel is closed and empty.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait_until(lock, deadline_after(timeout), [this] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // The oldest value, waiting as long as it takes; nullopt once the channel
  // is closed and empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // The oldest value if one is queued.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> lock(mu_);
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  bool closed_and_empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && items_.empty();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  size_t capacity() const { return capacity_; }

  // Counts one more sending end. Adding a sender does not reopen a closed
  // channel.
  void add_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    ++senders_;
  }

  // Counts one sending end fewer; the last one closes the channel.
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (senders_ == 0) return;
      last = --senders_ == 0;
    }
    if (last) close();
  }

 private:
  void push_locked(T&& value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace tarvon
