// Time for the engine: wall-clock instants as signed 64-bit milliseconds since
// the Unix epoch, and the saturating arithmetic used wherever an instant and a
// duration are combined.
//
// Instants never wrap: sums, differences and products saturate at the int64
// limits, a clock reading before the epoch counts as 0 and a reading too large
// for int64 milliseconds counts as INT64_MAX.
//
// Code that needs "now" in a testable way takes a Clock&; production passes
// system_clock(), tests a ManualClock. All functions and classes here are
// thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace tarvon {

// a + b, a - b, a * b clamped to [INT64_MIN, INT64_MAX].
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

// The conversion rule of now_unix_ms for a clock reading of `sec` seconds and
// `nsec` nanoseconds (0 <= nsec < 1e9): 0 when sec is negative, else
// sec * 1000 + nsec / 1'000'000 (truncated), saturating at INT64_MAX.
int64_t unix_ms_from_timespec(int64_t sec, int64_t nsec);

// The system real-time clock in milliseconds since the Unix epoch (see
// unix_ms_from_timespec for the rule), moved by the wall-clock offset below
// (saturating). Never fails.
int64_t now_unix_ms();

// Moves this process's wall clock (now_unix_ms, SystemClock::now_ms) by
// `ms`, as if its machine's clock were that far ahead (negative: behind);
// 0 unless a test set another. The monotonic clock is not moved. Lets a
// test run workers whose clocks disagree.
void set_wall_clock_offset_ms(int64_t ms);

// The monotonic clock in milliseconds from an unspecified start.
int64_t monotonic_now_ms();

// A duration given in seconds as milliseconds (truncated toward zero);
// nullopt when `secs` is NaN or infinite or the milliseconds do not fit in
// int64.
std::optional<int64_t> secs_to_ms_checked(double secs);

// A source of time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the Unix epoch.
  virtual int64_t now_ms() = 0;
  // Monotonic milliseconds; only differences are meaningful.
  virtual int64_t monotonic_ms() = 0;
};

// The operating system's clocks.
class SystemClock final : public Clock {
 public:
  int64_t now_ms() override { return now_unix_ms(); }
  int64_t monotonic_ms() override { return monotonic_now_ms(); }
};

// The process-wide SystemClock.
Clock& system_clock();

// A clock that moves only when told to; for tests. Both readings start at
// the values given to the constructor.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_ms = 0, int64_t monotonic_ms = 0) : wall_(wall_ms), mono_(monotonic_ms) {}

  int64_t now_ms() override { return wall_.load(); }
  int64_t monotonic_ms() override { return mono_.load(); }

  // Sets the wall clock; it may step backwards. The monotonic clock is kept.
  void set_now_ms(int64_t wall_ms) { wall_.store(wall_ms); }
  // Moves both clocks forward by `ms` (saturating); a negative `ms` is
  // ignored so that the monotonic reading never goes back.
  void advance(int64_t ms);

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_;
};

}  // namespace tarvon
