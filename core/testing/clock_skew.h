// Processes whose clocks disagree, played by one test process: its wall
// clock (now_unix_ms) moved for a scope, and the pairs of offsets, 30 s and
// 5 min either way, that tests of the store's own clock run through. The
// test servers run on this host, so a store's clock is this host's clock,
// which the offset does not move. Header-only; tests only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/clock.h"

namespace tarvon::testing_support {

// Moves this process's wall clock by `ms` (set_wall_clock_offset_ms) until
// the end of the scope, then back to the true clock.
class ScopedWallClockOffset {
 public:
  explicit ScopedWallClockOffset(int64_t ms) { set_wall_clock_offset_ms(ms); }
  ~ScopedWallClockOffset() { set_wall_clock_offset_ms(0); }
  ScopedWallClockOffset(const ScopedWallClockOffset&) = delete;
  ScopedWallClockOffset& operator=(const ScopedWallClockOffset&) = delete;
};

// The clock offsets of a process that holds something (a lock, a lease)
// and of another that wants it.
struct ClockPair {
  const char* name;
  int64_t holder_ms;
  int64_t other_ms;
};

// The other process 30 s or 5 min ahead or behind a true holder, and a
// holder that far off beside a true other.
inline std::vector<ClockPair> clock_pairs() {
  constexpr int64_t k30s = 30'000;
  constexpr int64_t k5min = 300'000;
  return {{"other-30s-ahead", 0, k30s},          {"other-30s-behind", 0, -k30s},
          {"other-5min-ahead", 0, k5min},        {"other-5min-behind", 0, -k5min},
          {"holder-30s-ahead", k30s, 0},         {"holder-30s-behind", -k30s, 0},
          {"holder-5min-ahead", k5min, 0},       {"holder-5min-behind", -k5min, 0}};
}

}  // namespace tarvon::testing_support
