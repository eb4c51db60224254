// CircuitBreakerState: the stored state of one task's circuit breaker, with
// the breaker's settings beside it so every worker sharing the store applies
// the same ones. At most one record per task name; every change reads and
// writes the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

// The meaning of the `state` number; any other number counts as closed.
enum class BreakerState : int32_t { Closed = 0, Open = 1, HalfOpen = 2 };

BreakerState breaker_state_from_number(int32_t n);
// "closed", "open", "half_open".
std::string_view breaker_state_word(int32_t n);

// A breaker's settings: what a task configures and what register_breaker
// copies into a new record. A task has a breaker only when its configuration
// sets a threshold; the rest default as below.
struct BreakerSettings {
  int64_t window_ms = 60000;
  int64_t cooldown_ms = 300000;
  double half_open_success_rate = 0.8;
  int32_t threshold = 0;
  int32_t half_open_max_probes = 5;

  bool operator==(const BreakerSettings&) const = default;
};

// The settings (the base) are copied from the task when the record is
// created; the columns and document keys keep them between the instants and
// the half-open counters (the description below).
struct CircuitBreakerState : BreakerSettings {
  std::string task_name;
  int32_t state = 0;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  // Counters of the current half-open period.
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;

  bool operator==(const CircuitBreakerState&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<CircuitBreakerState> circuit_breaker_fields[] = {
    {"task_name", &CircuitBreakerState::task_name},
    {"state", &CircuitBreakerState::state},
    {"failure_count", &CircuitBreakerState::failure_count},
    {"last_failure_at", &CircuitBreakerState::last_failure_at},
    {"opened_at", &CircuitBreakerState::opened_at},
    {"half_open_at", &CircuitBreakerState::half_open_at},
    {"threshold", &CircuitBreakerState::threshold},
    {"window_ms", &CircuitBreakerState::window_ms},
    {"cooldown_ms", &CircuitBreakerState::cooldown_ms},
    {"half_open_max_probes", &CircuitBreakerState::half_open_max_probes, Presence::Default},
    {"half_open_success_rate", &CircuitBreakerState::half_open_success_rate, Presence::Default},
    {"half_open_probe_count", &CircuitBreakerState::half_open_probe_count, Presence::Default},
    {"half_open_success_count", &CircuitBreakerState::half_open_success_count, Presence::Default},
    {"half_open_failure_count", &CircuitBreakerState::half_open_failure_count, Presence::Default},
};

// The compact document: the 14 keys in declaration order, `state` as its
// number, absent instants as null. The array form needs the first nine
// values; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<CircuitBreakerState>{
    "CircuitBreakerState", circuit_breaker_fields, "cooldown_ms"};

}  // namespace tarvon
