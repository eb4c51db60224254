// The worker settings readers: a run's per-task settings (PyTaskConfig) and
// per-queue settings (the `queue_configs` JSON text) turned into the
// scheduler's typed limits, with the ValueError text a wrong setting gives.
//
// No Python, no store (ignored settings are logged). They run once per worker run, before any
// thread starts, so a bad setting stops the run before it claims a job.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/scheduler/scheduler_config.h"
#include "core/scheduler/worker_scheduler.h"
#include "python/py_task_config.h"

namespace tarvon::py {

// Absent text: no limit. Otherwise the token bucket of a rate text
// ("100/m"), or the ValueError text naming the setting and its owner.
std::expected<std::optional<TokenBucketLimit>, std::string> parse_rate_setting(
    std::string_view label, const std::optional<std::string>& text, std::string_view owner_kind,
    std::string_view owner);

// A queue entry's "rate_limit": absent, null or a non-object entry gives
// no limit; a string is parsed as a rate; anything else is refused.
std::expected<std::optional<TokenBucketLimit>, std::string> read_queue_rate_limit(const nlohmann::json& entry,
                                                                                  std::string_view queue);

// (target ms, interval ms) when both are integers of at least 1; never an
// error.
std::optional<std::pair<int64_t, int64_t>> read_queue_codel(const nlohmann::json& entry);

// Absent or "defer": false; "drop": true; anything else is refused.
std::expected<bool, std::string> parse_on_excess(const std::optional<std::string>& text, std::string_view task);

// Seconds to milliseconds: negative, infinite and NaN give 0, values beyond
// the signed 64-bit range saturate.
int64_t seconds_to_ms(double secs);

// The scheduler's record of one task; checks the name, rate_limit,
// retry_budget and on_excess in that order, then the ranges of the counts,
// durations and the half-open success rate.
std::expected<::tarvon::TaskConfig, std::string> build_task_config(const TaskConfig& py);

struct QueueSettings {
  std::vector<std::pair<std::string, ::tarvon::QueueConfig>> limits;
  std::vector<CodelQueueSettings> codel;
  std::vector<std::string> lifo;
};

// The per-queue settings of `queue_configs`: a JSON object of queue name to
// an object of settings. Text that is no JSON object, an entry that is no
// object, a bad rate or a max_concurrent outside 1 to 2**31 - 1 is refused;
// unknown keys, an incomplete CoDel pair and an unknown dispatch order are
// ignored with a warning.
std::expected<QueueSettings, std::string> parse_queue_configs(const std::optional<std::string>& text);

// The run_worker arguments judged before anything starts.
struct RunArgumentChecks {
  const std::optional<std::vector<std::string>>& queues;
  const std::optional<std::string>& worker_id;
  int32_t threads;
  const std::optional<std::string>& pool;
  const std::optional<std::string>& mesh_config;
  const std::optional<std::string>& tags;
  const std::optional<std::string>& resources;
  const std::optional<std::string>& app_path;
};

// The ValueError text of the first bad argument: an empty queue list or
// name, a worker id, queue name or tags text that breaks the name rule
// (python/py/checks.h), resources that are not a JSON object, fewer than 1
// thread, a pool other than "prefork", an app_path holding a NUL.
std::optional<std::string> check_run_arguments(const RunArgumentChecks& args);
// Logs a warning for each argument the run accepts but does not act on.
void warn_ignored_run_arguments(const RunArgumentChecks& args);

}  // namespace tarvon::py
