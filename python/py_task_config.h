// PyTaskConfig: how one registered task is to be run (retry policy, time
// limit, priority, default queue, rate limit, concurrency caps, circuit
// breaker), as the Python side describes it.
//
// The object stores what it was given: no ranges, signs, rate syntax or
// words are judged here; the worker judges the values when it starts. The
// worker reads a configuration with downcast_task_config() and a shared
// borrow of the cell.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/py/cell.h"

namespace tarvon::py {

struct TaskConfig {
  std::string name;
  int32_t max_retries = 3;
  double retry_backoff = 1.0;
  int64_t timeout = 300;  // seconds
  int32_t priority = 0;
  std::optional<std::string> rate_limit;
  std::string queue = "default";
  std::optional<int32_t> circuit_breaker_threshold;
  std::optional<int64_t> circuit_breaker_window;
  std::optional<int64_t> circuit_breaker_cooldown;
  std::optional<std::vector<double>> retry_delays;
  std::optional<int64_t> max_retry_delay;
  std::optional<int32_t> max_concurrent;
  std::optional<int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;  // None means "defer"
};

ClassDef& task_config_class();

// `o` as a PyTaskConfig cell, or null with the downcast TypeError naming
// PyTaskConfig.
Cell<TaskConfig>* downcast_task_config(PyObject* o);

}  // namespace tarvon::py
