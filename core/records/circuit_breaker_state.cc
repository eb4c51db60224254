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

Result<CircuitBreakerState> CircuitBreakerState::deserialize(std::string_view document) {
  return read_described_document<circuit_breaker_fields>(document, "CircuitBreakerState",
                                                         field_index(circuit_breaker_fields, "cooldown_ms") + 1);
}

std::string write_circuit_breaker_document(const CircuitBreakerState& s) {
  return write_described_document<circuit_breaker_fields>(s);
}

}  // namespace tarvon
