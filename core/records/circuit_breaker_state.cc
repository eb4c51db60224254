#include "core/records/circuit_breaker_state.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

enum Field : size_t {
  kTaskName, kState, kFailureCount, kLastFailureAt, kOpenedAt, kHalfOpenAt, kThreshold, kWindowMs, kCooldownMs,
  kMaxProbes, kSuccessRate, kProbeCount, kSuccessCount, kFailureCountHalfOpen, kFieldCount
};

constexpr FieldDef kFields[kFieldCount] = {
    {"task_name", Presence::Required},
    {"state", Presence::Required},
    {"failure_count", Presence::Required},
    {"last_failure_at", Presence::Optional},
    {"opened_at", Presence::Optional},
    {"half_open_at", Presence::Optional},
    {"threshold", Presence::Required},
    {"window_ms", Presence::Required},
    {"cooldown_ms", Presence::Required},
    {"half_open_max_probes", Presence::Default},
    {"half_open_success_rate", Presence::Default},
    {"half_open_probe_count", Presence::Default},
    {"half_open_success_count", Presence::Default},
    {"half_open_failure_count", Presence::Default},
};

DocStatus read_field(DocReader& r, CircuitBreakerState& s, size_t i) {
  switch (static_cast<Field>(i)) {
    case kTaskName: return r.read_string(s.task_name);
    case kState: return r.read_i32(s.state);
    case kFailureCount: return r.read_i32(s.failure_count);
    case kLastFailureAt: return read_opt(r, s.last_failure_at, &DocReader::read_i64);
    case kOpenedAt: return read_opt(r, s.opened_at, &DocReader::read_i64);
    case kHalfOpenAt: return read_opt(r, s.half_open_at, &DocReader::read_i64);
    case kThreshold: return r.read_i32(s.threshold);
    case kWindowMs: return r.read_i64(s.window_ms);
    case kCooldownMs: return r.read_i64(s.cooldown_ms);
    case kMaxProbes: return r.read_i32(s.half_open_max_probes);
    case kSuccessRate: return r.read_f64(s.half_open_success_rate);
    case kProbeCount: return r.read_i32(s.half_open_probe_count);
    case kSuccessCount: return r.read_i32(s.half_open_success_count);
    case kFailureCountHalfOpen: return r.read_i32(s.half_open_failure_count);
    case kFieldCount: break;
  }
  return {};
}

}  // namespace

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
  return read_record<CircuitBreakerState>(document, "CircuitBreakerState", kFields, kCooldownMs + 1, read_field);
}

std::string write_circuit_breaker_document(const CircuitBreakerState& s) {
  DocWriter w;
  w.str("task_name", s.task_name)
      .i64("state", s.state)
      .i64("failure_count", s.failure_count)
      .opt_i64("last_failure_at", s.last_failure_at)
      .opt_i64("opened_at", s.opened_at)
      .opt_i64("half_open_at", s.half_open_at)
      .i64("threshold", s.threshold)
      .i64("window_ms", s.window_ms)
      .i64("cooldown_ms", s.cooldown_ms)
      .i64("half_open_max_probes", s.half_open_max_probes)
      .f64("half_open_success_rate", s.half_open_success_rate)
      .i64("half_open_probe_count", s.half_open_probe_count)
      .i64("half_open_success_count", s.half_open_success_count)
      .i64("half_open_failure_count", s.half_open_failure_count);
  return std::move(w).finish();
}

}  // namespace tarvon
