// The circuit breaker of a task: opens after `threshold` failures in a row,
// refuses the task's jobs for `cooldown_ms`, then lets a few probe jobs
// through (half-open) and closes or opens again by their outcomes.
//
// The state lives in the store as the task's CircuitBreakerState so every
// worker sharing the store shares one breaker per task. Each operation reads
// the record with `store.get_circuit_breaker(task)`, decides with one of the
// pure step functions below, and writes the whole record back with
// `store.save_circuit_breaker(record)` only when something changed. Any store
// with those two operations works (each backend, the Storage front, a test
// fake):
//   Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view) const;
//   Result<void> save_circuit_breaker(const CircuitBreakerState&) const;
//
// No lock spans the read and the save: workers that interleave them race and
// the last save wins. A task without a record passes every job and its
// recorders write nothing. Nothing is cached; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/records/circuit_breaker_state.h"
#include "core/base/core_error.h"
#include "core/base/clock.h"

namespace tarvon {

// The decision of allow_through_breaker and the record to save, if any.
// A refusal says when the cooldown it is in ends (the breaker then turns
// half-open, or, probing with every probe out, opens again); a probe's
// outcome or a success may close it sooner.
struct BreakerAllowStep {
  bool allow = true;
  std::optional<CircuitBreakerState> save;
  int64_t refused_until = 0;
};

// What admit_through_breaker answers: the decision and, for a refusal, the
// step's refused_until.
struct BreakerAdmission {
  bool allow = true;
  int64_t refused_until = 0;

  bool operator==(const BreakerAdmission&) const = default;
};

// A closed breaker with the settings copied in and every counter at 0.
CircuitBreakerState new_breaker_record(std::string_view task_name, const BreakerSettings& settings);

// The pure transitions over a record read at `now`; nullopt/no save means
// nothing is written.
BreakerAllowStep breaker_allow_step(const CircuitBreakerState& s, int64_t now);
std::optional<CircuitBreakerState> breaker_failure_step(const CircuitBreakerState& s, int64_t now);
std::optional<CircuitBreakerState> breaker_success_step(const CircuitBreakerState& s, int64_t now);

// Creates the task's record unless one exists; an existing record keeps its
// stored settings even when the task's have changed.
template <typename Store>
Result<void> register_breaker(const Store& store, std::string_view task_name, const BreakerSettings& settings) {
  auto read = store.get_circuit_breaker(task_name);
  if (!read) return fail(std::move(read.error()));
  if (read->has_value()) return {};
  return store.save_circuit_breaker(new_breaker_record(task_name, settings));
}

// Lets a job of the task through or refuses it, saying until when. A
// failed save is returned instead of the decision.
template <typename Store>
Result<BreakerAdmission> admit_through_breaker(const Store& store, std::string_view task_name,
                                               Clock& clock = system_clock()) {
  auto read = store.get_circuit_breaker(task_name);
  if (!read) return fail(std::move(read.error()));
  if (!read->has_value()) return BreakerAdmission{};
  BreakerAllowStep step = breaker_allow_step(**read, clock.now_ms());
  if (step.save) {
    if (auto saved = store.save_circuit_breaker(*step.save); !saved) return fail(std::move(saved.error()));
  }
  return BreakerAdmission{step.allow, step.refused_until};
}

// True lets a job of the task through, false refuses it.
template <typename Store>
Result<bool> allow_through_breaker(const Store& store, std::string_view task_name, Clock& clock = system_clock()) {
  auto admitted = admit_through_breaker(store, task_name, clock);
  if (!admitted) return fail(std::move(admitted.error()));
  return admitted->allow;
}

// Counts one failed run of the task.
template <typename Store>
Result<void> record_breaker_failure(const Store& store, std::string_view task_name, Clock& clock = system_clock()) {
  const int64_t now = clock.now_ms();
  auto read = store.get_circuit_breaker(task_name);
  if (!read) return fail(std::move(read.error()));
  if (!read->has_value()) return {};
  auto next = breaker_failure_step(**read, now);
  if (!next) return {};
  return store.save_circuit_breaker(*next);
}

// Counts one successful run of the task.
template <typename Store>
Result<void> record_breaker_success(const Store& store, std::string_view task_name, Clock& clock = system_clock()) {
  auto read = store.get_circuit_breaker(task_name);
  if (!read) return fail(std::move(read.error()));
  if (!read->has_value()) return {};
  auto next = breaker_success_step(**read, clock.now_ms());
  if (!next) return {};
  return store.save_circuit_breaker(*next);
}

}  // namespace tarvon
