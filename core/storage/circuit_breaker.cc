/*
 * Moves a task's breaker between closed, open and half-open as pure functions over one record.
 * Each step switches on the stored state number and returns a changed copy for the caller to save,
 * or nothing when no write is needed. Passing jobs, failures and successes have separate steps,
 * and these meet only in the record's counters and instants. The current time is passed in, so a
 * step gives the same answer for the same record and instant.
 */
#include "core/storage/circuit_breaker.h"

#include <limits>
#include <string>

namespace tarvon {
namespace {

// The record holds its state as an int32_t, so the enum is converted here once for the writes
// below.
constexpr int32_t kClosed = static_cast<int32_t>(BreakerState::Closed);
constexpr int32_t kOpen = static_cast<int32_t>(BreakerState::Open);
constexpr int32_t kHalfOpen = static_cast<int32_t>(BreakerState::HalfOpen);

// A plain increment at the int32_t maximum would be undefined behaviour; here the count stays at
// the maximum.
int32_t add_one_saturating(int32_t n) { return n == std::numeric_limits<int32_t>::max() ? n : n + 1; }

// Elapsed time since `since`; an absent instant counts as the epoch.
int64_t elapsed_since(std::optional<int64_t> since, int64_t now) { return since ? sat_sub(now, *since) : now; }

void clear_half_open_counters(CircuitBreakerState& s) {
  s.half_open_probe_count = 0;
  s.half_open_success_count = 0;
  s.half_open_failure_count = 0;
}

// Back to closed; the last failure instant and the settings stay.
void reset_to_closed(CircuitBreakerState& s) {
  s.state = kClosed;
  s.failure_count = 0;
  s.opened_at.reset();
  s.half_open_at.reset();
  clear_half_open_counters(s);
}

// Starts a fresh cooldown at `now`. The failure count stays; only a reset to closed clears it.
void open_again(CircuitBreakerState& s, int64_t now) {
  s.state = kOpen;
  s.opened_at = now;
  s.half_open_at.reset();
  clear_half_open_counters(s);
}

// Counts without looking at the window or the threshold, which matter only while closed.
void count_failure(CircuitBreakerState& s, int64_t now) {
  s.failure_count = add_one_saturating(s.failure_count);
  s.last_failure_at = now;
}

CircuitBreakerState closed_failure(CircuitBreakerState s, int64_t now) {
  // The window runs from the latest failure, not the first: with 1000 ms and a last failure at
  // 900, one at 1900 continues the row and one at 1901 starts again at 1.
  const bool in_row = s.last_failure_at && sat_sub(now, *s.last_failure_at) <= s.window_ms;
  const int32_t n = in_row ? add_one_saturating(s.failure_count) : 1;
  s.failure_count = n;
  s.last_failure_at = now;
  if (n >= s.threshold) {
    s.state = kOpen;
    s.opened_at = now;
    s.half_open_at.reset();
  }
  return s;
}

CircuitBreakerState half_open_failure(CircuitBreakerState s, int64_t now) {
  // Counters are bounded by the probe limit; int64 keeps the sums exact.
  const int64_t max = s.half_open_max_probes;
  const int64_t outcomes = int64_t{s.half_open_failure_count} + s.half_open_success_count + 1;
  // The share of successes still reachable if every other probe succeeds.
  const double best = max > 0 ? static_cast<double>(max - s.half_open_failure_count - 1) / static_cast<double>(max)
                              : 0.0;
  count_failure(s, now);
  // With 5 probes and a rate of 0.8, a first failure leaves 4/5 reachable and stays half-open; a
  // second leaves 3/5 and opens.
  if (outcomes >= max || s.half_open_success_rate > best) {
    open_again(s, now);
  } else {
    s.half_open_failure_count += 1;
  }
  return s;
}

std::optional<CircuitBreakerState> half_open_success(CircuitBreakerState s, int64_t now) {
  const int64_t outcomes = int64_t{s.half_open_success_count} + s.half_open_failure_count + 1;
  if (outcomes < s.half_open_max_probes) {
    s.half_open_success_count += 1;
    return s;
  }
  // `outcomes` counts this success too: three earlier successes and one failure give 4/5.
  const double ratio = static_cast<double>(int64_t{s.half_open_success_count} + 1) / static_cast<double>(outcomes);
  if (ratio >= s.half_open_success_rate) {
    reset_to_closed(s);
  } else {
    open_again(s, now);
  }
  return s;
}

}  // namespace

CircuitBreakerState new_breaker_record(std::string_view task_name, const BreakerSettings& settings) {
  CircuitBreakerState s;
  // Assigns only the settings part of the record.
  static_cast<BreakerSettings&>(s) = settings;
  s.task_name = std::string(task_name);
  s.state = kClosed;
  s.failure_count = 0;
  clear_half_open_counters(s);
  return s;
}

BreakerAllowStep breaker_allow_step(const CircuitBreakerState& s, int64_t now) {
  switch (breaker_state_from_number(s.state)) {
    case BreakerState::Closed:
      return {true, std::nullopt};
    case BreakerState::Open: {
      // Opened at 1000 with a 5000 ms cooldown, jobs are refused up to 5999 and one passes at
      // 6000.
      if (elapsed_since(s.opened_at, now) < s.cooldown_ms) {
        return {false, std::nullopt, sat_add(s.opened_at.value_or(0), s.cooldown_ms)};
      }
      // The job that turns the breaker half-open passes without being a probe.
      CircuitBreakerState next = s;
      next.state = kHalfOpen;
      next.half_open_at = now;
      clear_half_open_counters(next);
      return {true, std::move(next)};
    }
    case BreakerState::HalfOpen: {
      if (s.half_open_probe_count < s.half_open_max_probes) {
        CircuitBreakerState next = s;
        next.half_open_probe_count += 1;
        return {true, std::move(next)};
      }
      // Every probe is out: a probe's outcome decides, or, when none comes
      // within a cooldown, the breaker opens again.
      if (elapsed_since(s.half_open_at, now) < s.cooldown_ms) {
        return {false, std::nullopt, sat_add(s.half_open_at.value_or(0), s.cooldown_ms)};
      }
      CircuitBreakerState next = s;
      open_again(next, now);
      return {false, std::move(next), sat_add(now, s.cooldown_ms)};
    }
  }
  return {true, std::nullopt};
}

std::optional<CircuitBreakerState> breaker_failure_step(const CircuitBreakerState& s, int64_t now) {
  switch (breaker_state_from_number(s.state)) {
    case BreakerState::Closed:
      return closed_failure(s, now);
    case BreakerState::Open: {
      CircuitBreakerState next = s;
      // `opened_at` stays, so late failures do not lengthen the cooldown.
      count_failure(next, now);
      return next;
    }
    case BreakerState::HalfOpen:
      return half_open_failure(s, now);
  }
  return std::nullopt;
}

std::optional<CircuitBreakerState> breaker_success_step(const CircuitBreakerState& s, int64_t now) {
  switch (breaker_state_from_number(s.state)) {
    case BreakerState::Closed:
      // A healthy task stops here, without a write per successful run.
      if (s.failure_count == 0) return std::nullopt;
      [[fallthrough]];
    case BreakerState::Open: {
      CircuitBreakerState next = s;
      reset_to_closed(next);
      return next;
    }
    case BreakerState::HalfOpen:
      return half_open_success(s, now);
  }
  return std::nullopt;
}

}  // namespace tarvon
