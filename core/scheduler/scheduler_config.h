// The settings a worker run's scheduler is built with: its own
// (SchedulerConfig), one TaskConfig per configured task and one QueueConfig
// per configured queue. Plain values, filled before the run loop starts and
// only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/circuit_breaker_state.h"

namespace tarvon {

// A token bucket: at most max_tokens, refilled at refill_rate tokens per
// second. Dispatch rate limits and retry budgets use it.
struct TokenBucketLimit {
  double max_tokens = 0;
  double refill_rate = 0;

  bool operator==(const TokenBucketLimit&) const = default;
};

// A task's circuit breaker: whether it has one, and the settings copied
// into the store's breaker record when it is registered.
struct CircuitBreakerConfig : BreakerSettings {
  bool enabled = false;

  bool operator==(const CircuitBreakerConfig&) const = default;
};

// A task's retry schedule; the defaults are those of a task without
// configuration.
struct RetryPolicy {
  // One delay per retry: retry n waits retry_delays[n] ms when given.
  std::optional<std::vector<int64_t>> retry_delays;
  // The backoff's first delay (retry_backoff).
  int64_t base_delay_ms = 1000;
  // The backoff never waits longer.
  int64_t max_retry_delay_ms = 300'000;
  // Retries across all jobs of the task draw from this bucket when given.
  std::optional<TokenBucketLimit> retry_budget;

  bool operator==(const RetryPolicy&) const = default;
};

struct TaskConfig {
  std::optional<TokenBucketLimit> rate_limit;
  CircuitBreakerConfig circuit_breaker;
  // The most running jobs of the task in the whole store.
  std::optional<int32_t> max_concurrent;
  // The most in-flight jobs of the task on this worker.
  std::optional<uint64_t> max_in_flight_per_task;
  // on_excess "drop" (true) or "defer" (false, the default).
  bool on_excess_drop = false;
  RetryPolicy retry;

  bool operator==(const TaskConfig&) const = default;
};

struct QueueConfig {
  std::optional<TokenBucketLimit> rate_limit;
  // The most running jobs of the queue in the whole store.
  std::optional<int32_t> max_concurrent;

  bool operator==(const QueueConfig&) const = default;
};

struct SchedulerConfig {
  // The first delay of the polling mode.
  std::chrono::milliseconds poll_interval{50};
  // The claim batch size; absent lets the store kind decide.
  std::optional<uint64_t> batch_size;
  // The most jobs this worker may have in flight at once.
  std::optional<uint64_t> max_in_flight;
};

}  // namespace tarvon
