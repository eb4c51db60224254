/*
 * Turns POSIX clock readings into int64 milliseconds that clamp rather than wrap. Every reading
 * goes from read_ms into unix_ms_from_timespec, which scales and sums through sat_mul and sat_add.
 * Wall time then also takes a process-wide atomic offset, which monotonic time skips.
 */
#include "core/base/clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvon {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::atomic<int64_t> wall_offset_ms{0};

int64_t read_ms(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return unix_ms_from_timespec(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

// A plain fetch_add would wrap at the limits. When the exchange fails it reloads old, so the
// clamped sum is worked out again from the current value.
void saturating_fetch_add(std::atomic<int64_t>& value, int64_t ms) {
  int64_t old = value.load();
  while (!value.compare_exchange_weak(old, sat_add(old, ms))) {
  }
}

}  // namespace

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both signs agree, so the sign of b alone picks the limit.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kMin : kMax;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

int64_t unix_ms_from_timespec(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  const int64_t ms = sat_add(sat_mul(sec, 1000), nsec / 1'000'000);
  return ms < 0 ? 0 : ms;
}

int64_t now_unix_ms() {
  const int64_t offset = wall_offset_ms.load(std::memory_order_relaxed);
  const int64_t now = read_ms(CLOCK_REALTIME);
  return offset == 0 ? now : std::max<int64_t>(0, sat_add(now, offset));
}

void set_wall_clock_offset_ms(int64_t ms) { wall_offset_ms.store(ms, std::memory_order_relaxed); }

int64_t monotonic_now_ms() { return read_ms(CLOCK_MONOTONIC); }

std::optional<int64_t> secs_to_ms_checked(double secs) {
  if (!std::isfinite(secs)) return std::nullopt;
  const double ms = std::trunc(secs * 1000.0);
  // 2^63 is exactly representable; every double in [-2^63, 2^63) fits.
  constexpr double kLimit = 9223372036854775808.0;
  // A finite input can still become infinite once multiplied, as 1e306 does, and is refused here
  // before the cast, which would be undefined.
  if (!(ms < kLimit) || ms < -kLimit) return std::nullopt;
  return static_cast<int64_t>(ms);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void ManualClock::advance(int64_t ms) {
  if (ms <= 0) return;
  saturating_fetch_add(wall_, ms);
  saturating_fetch_add(mono_, ms);
}

}  // namespace tarvon
