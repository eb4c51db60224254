// WakeTimes: the future instants at which the run loop wants to poll (due
// times of deferred, retried and sleeping jobs), capped at 1024 so a burst of
// delayed jobs cannot grow it without bound; past the cap the latest instant
// gives way, and the jobs concerned are found by a later regular poll.
//
// EarliestDeferred: the earliest reschedule time of the poll round in
// progress, lowered by every put-back and taken at the end of the round.
//
// Both are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

namespace tarvon {

inline constexpr size_t kWakeTimesCapacity = 1024;
// The push-mode loop polls at least this often.
inline constexpr int64_t kMaxWakeDelayMs = 2000;

class WakeTimes {
 public:
  // Adds an instant (ms since the epoch); an instant present stays once.
  void schedule(int64_t at_ms);
  // The time until the earliest instant, clamped to [0, kMaxWakeDelayMs];
  // kMaxWakeDelayMs when there is none.
  int64_t next_wake_delay(int64_t now_ms) const;
  // Keeps only the instants strictly later than now_ms.
  void prune(int64_t now_ms);

  size_t size() const;
  std::optional<int64_t> earliest() const;
  std::optional<int64_t> latest() const;

 private:
  mutable std::mutex mu_;
  std::set<int64_t> times_;
};

class EarliestDeferred {
 public:
  // Lowers the stored time to at_ms when that is earlier.
  void lower(int64_t at_ms);
  // Takes the stored time and resets it; none when nothing was deferred.
  std::optional<int64_t> take();

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> at_{kNone};
};

}  // namespace tarvon
