// The queue-wide configuration of a VeZadad, and the checks its constructor
// applies to its 22 arguments before any store is opened.
//
// check_queue_args() runs the argument checks in their fixed order and gives
// the first fault's ValueError text; bind_queue_args() binds and converts the
// constructor's Python arguments (the binding layer's TypeError and
// OverflowError texts). Opening the store comes after both.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/retention.h"
#include "core/storage/store_options.h"

namespace tarvon::py {

// The constructor's text signature and the class description.
extern const char* const kVeZadadDoc;

struct DrainDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

// The constructor's arguments as native values, defaults filled in.
struct QueueArgs {
  std::string db_path = ".tarvon/tarvon.db";
  uint64_t workers = 0;
  int32_t default_retry = 3;
  int64_t default_timeout = 300;  // seconds
  int32_t default_priority = 0;
  std::optional<int64_t> result_ttl;  // seconds
  std::string backend = "sqlite";
  std::optional<std::string> db_url;  // never shown in errors, logs or repr
  std::string schema = "tarvon";
  std::optional<uint32_t> pool_size;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  std::optional<uint64_t> scheduler_batch_size;
  std::optional<std::string> ns;  // `namespace`
  std::optional<bool> push_dispatch;
  std::optional<int64_t> dlq_auto_retry_delay;  // seconds
  int32_t dlq_auto_retry_max = 1;
  std::optional<std::vector<std::pair<std::string, int64_t>>> retention;  // seconds, in the dict's order
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  double event_sinks_drain = 5.0;
  std::optional<double> call_timeout;  // seconds; the PostgreSQL statement bound
};

// The checked configuration the queue keeps (durations in milliseconds).
struct QueueConfig {
  std::string db_path;
  uint64_t workers = 0;  // resolved: never 0
  int32_t default_retry = 3;
  int64_t default_timeout = 300;  // seconds
  int32_t default_priority = 0;
  std::optional<int64_t> result_ttl_ms;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  std::optional<uint64_t> scheduler_batch_size;  // absent, or at least 1
  std::optional<std::string> ns;
  std::optional<bool> push_dispatch;
  std::optional<int64_t> dlq_auto_retry_delay_ms;
  int32_t dlq_auto_retry_max = 1;
  // The `retention` windows as configured, in milliseconds; an absent
  // window was not configured, and an empty configuration differs from none.
  std::optional<RetentionConfig> retention;
  bool auto_migrate = true;
  std::optional<std::string> event_sinks;
  DrainDuration event_sinks_drain;
  // The PostgreSQL statement bound; absent: the store's default.
  std::optional<std::chrono::milliseconds> call_timeout;
};

// Binds and converts the constructor's arguments; false with the Python
// error set. Needs the interpreter lock.
bool bind_queue_args(PyObject* args, PyObject* kwargs, QueueArgs& out);

// The argument checks, in order; the first fault's ValueError text. Right
// after the drain time, a given events configuration is read and validated
// (its error text is the ValueError's); the queue keeps only its text.
// Pure: no Python, no store, no environment.
std::expected<QueueConfig, std::string> check_queue_args(const QueueArgs& args);

// Seconds as a duration; the drain ValueError text for a negative, NaN,
// infinite or too large value (minus zero is zero).
std::expected<DrainDuration, std::string> drain_duration(double secs);

// The shortest decimal that reads back to `x`, without exponent and without
// a fraction when whole; "NaN", "inf", "-inf".
std::string plain_decimal(double x);

// Table windows in seconds to milliseconds; ValueError texts for a negative
// or too large window and an unknown table (value checks first).
std::expected<RetentionConfig, std::string> parse_retention_config(
    const std::vector<std::pair<std::string, int64_t>>& windows);

// The store kind a backend name selects, or the ValueError text for an
// unknown name or a server backend without `db_url`.
std::expected<StoreBackend, std::string> select_backend(const std::string& backend,
                                                       const std::optional<std::string>& db_url);

}  // namespace tarvon::py
