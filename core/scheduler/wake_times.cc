/*
 * Holds wake instants in an ordered set under one mutex, where the first element sets the delay
 * and the last gives way at the cap, and keeps a poll round's minimum in a lock-free atomic.
 */
#include "core/scheduler/wake_times.h"

#include <algorithm>
#include <iterator>

#include "core/base/clock.h"

namespace tarvon {

void WakeTimes::schedule(int64_t at_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  times_.insert(at_ms);
  // Trimming after the insert lets a 1025th instant that is itself the latest be the one dropped.
  if (times_.size() > kWakeTimesCapacity) times_.erase(std::prev(times_.end()));
}

int64_t WakeTimes::next_wake_delay(int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (times_.empty()) return kMaxWakeDelayMs;
  const int64_t delay = std::max<int64_t>(sat_sub(*times_.begin(), now_ms), 0);
  return std::min(delay, kMaxWakeDelayMs);
}

void WakeTimes::prune(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // upper_bound removes an instant equal to now_ms too; left in, it would keep next_wake_delay at
  // 0.
  times_.erase(times_.begin(), times_.upper_bound(now_ms));
}

size_t WakeTimes::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return times_.size();
}

std::optional<int64_t> WakeTimes::earliest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (times_.empty()) return std::nullopt;
  return *times_.begin();
}

std::optional<int64_t> WakeTimes::latest() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (times_.empty()) return std::nullopt;
  return *times_.rbegin();
}

void EarliestDeferred::lower(int64_t at_ms) {
  int64_t cur = at_.load();
  // A failed exchange reloads cur, so the loop ends once the stored time is at_ms or earlier.
  while (at_ms < cur && !at_.compare_exchange_weak(cur, at_ms)) {
  }
}

std::optional<int64_t> EarliestDeferred::take() {
  const int64_t old = at_.exchange(kNone);
  if (old == kNone) return std::nullopt;
  return old;
}

}  // namespace tarvon
