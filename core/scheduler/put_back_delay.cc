/*
 * Turns a caller's random number into a delay with plain arithmetic: a point in a cause's fixed
 * band, or a deferral stretched by up to half; due_after then adds a delay to the clock.
 */
#include "core/scheduler/put_back_delay.h"

#include <limits>

#include "core/base/clock.h"

namespace tarvon {

uint64_t put_back_delay_ms(PutBackCause cause, uint64_t r) {
  switch (cause) {
    case PutBackCause::ChannelUnavailable:
      return 100 + r % 51;
    case PutBackCause::ClaimFailed:
      return 250 + r % 126;
    case PutBackCause::ConcurrencyCap:
      return 500 + r % 251;
  }
  return 500 + r % 251;
}

uint64_t jitter_deferral(uint64_t d, uint64_t r) {
  if (d < 2) return d;
  // For d = 1000 this is r % 501, so 0 to 500.
  const uint64_t extra = r % (d / 2 + 1);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return extra > max - d ? max : d + extra;
}

int64_t due_after(int64_t now_ms, uint64_t delay_ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return sat_add(now_ms, static_cast<int64_t>(delay_ms > kMax ? kMax : delay_ms));
}

}  // namespace tarvon
