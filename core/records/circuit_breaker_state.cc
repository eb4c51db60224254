/*
 * Maps a stored state number to its enumerator and word. The word is chosen through the
 * enumerator, so both treat an unknown number alike: 7 gives "closed".
 */
#include "core/records/circuit_breaker_state.h"

namespace tarvon {

BreakerState breaker_state_from_number(int32_t n) {
  if (n == 1) return BreakerState::Open;
  if (n == 2) return BreakerState::HalfOpen;
  return BreakerState::Closed;
}

std::string_view breaker_state_word(int32_t n) {
  switch (breaker_state_from_number(n)) {
    case BreakerState::Open: return "open";
    case BreakerState::HalfOpen: return "half_open";
    case BreakerState::Closed: break;
  }
  return "closed";
}

}  // namespace tarvon
