/*
 * Turns the settings given to a worker run into typed limits for the scheduler, or into one error
 * text when a value cannot be used. build_task_config handles one task, parse_queue_configs the
 * JSON text of the queues, and check_run_arguments the remaining arguments. Each stops at its
 * first fault and hands back only the message, so a caller gets a complete result or none. Range
 * checks come before conversions, because the conversions clamp or saturate without a word. The
 * functions share no mutable state.
 */
#include "python/py_worker/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/doc_writer.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/records/quota.h"
#include "python/py/checks.h"
#include "python/py_queue/queue_config.h"

namespace tarvon::py {
namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Saturates instead of multiplying past 64 bits, since signed overflow is undefined. kI64Max /
// 1000 is 9223372036854775, so that many seconds still multiply exactly, while one second more
// gives kI64Max.
int64_t whole_seconds_to_ms(int64_t secs) {
  if (secs > kI64Max / 1000) return kI64Max;
  if (secs < std::numeric_limits<int64_t>::min() / 1000) return std::numeric_limits<int64_t>::min();
  return secs * 1000;
}

// An integer JSON value within the signed 64-bit range.
std::optional<int64_t> json_i64(const nlohmann::json& v) {
  // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
  // reading one above 2**63 - 1 as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(kI64Max)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Only integers pass. A value written as 5.0 is a float to the JSON library and gives nullopt,
  // as do strings and booleans.
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

constexpr const char* kSettingsLogTarget = "_tarvon::py_worker::settings";

// "invalid {setting} {value} for {kind} {owner}: expected {rule}", the form
// every refused setting of a run takes.
std::string invalid_setting(std::string_view setting, std::string_view value, std::string_view owner_kind,
                            std::string_view owner, std::string_view rule) {
  // The value is inserted as it stands, so callers pass text that is already formatted for
  // display, from shown_json, plain_decimal or std::to_string.
  std::string msg = "invalid ";
  msg += setting;
  msg += " ";
  msg += value;
  msg += " for ";
  msg += owner_kind;
  msg += " ";
  msg += named_text(owner);
  msg += ": expected ";
  msg += rule;
  return msg;
}

// A JSON value as a refusal shows it: its text, cut as a quoted value is.
std::string shown_json(const nlohmann::json& value) {
  // The JSON form keeps the type visible: the string "5" is shown with its quotes and the number 5
  // without.
  const std::string text = value.dump();
  const ShownCut cut = shown_cut(text);
  return std::string(cut.shown) + cut.after;
}

// A concurrency limit of 0 or less would stop the queue's work without a
// word; one beyond 32 bits would wrap.
std::expected<std::optional<int32_t>, std::string> read_queue_max_concurrent(const nlohmann::json& entry,
                                                                           std::string_view queue) {
  auto it = entry.find("max_concurrent");
  // A missing key and an explicit null both mean that no limit was set, which is a success holding
  // an empty optional.
  if (it == entry.end() || it->is_null()) return std::optional<int32_t>();
  const auto n = json_i64(*it);
  // The emptiness test guards the two reads of *n, and the upper bound makes the narrowing below
  // lossless: 2147483647 passes, 2147483648 is refused.
  if (!n || *n < 1 || *n > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(
        invalid_setting("max_concurrent", shown_json(*it), "queue", queue, "an integer from 1 to 2147483647"));
  }
  return std::optional<int32_t>(static_cast<int32_t>(*n));
}

// The refusal text in queue_settings_fault spells these names out again, so a new key has to be
// added in both places.
constexpr std::string_view kQueueSettingKeys[] = {"rate_limit", "max_concurrent", "codel_target_ms",
                                                  "codel_interval_ms", "dispatch_order"};

// Keys this build does not know, a dispatch order other than the two it
// serves and a CoDel pair it cannot use are refused: a mistyped key would
// otherwise silently change nothing.
std::optional<std::string> queue_settings_fault(const nlohmann::json& entry, std::string_view queue) {
  const std::string at = "queue_configs for queue " + named_text(queue) + ": ";
  // Expects an object, which parse_queue_configs has already made sure of. Keys come in sorted
  // order, so of two unknown keys the alphabetically first is reported.
  for (const auto& [key, value] : entry.items()) {
    if (std::find(std::begin(kQueueSettingKeys), std::end(kQueueSettingKeys), key) == std::end(kQueueSettingKeys)) {
      return at + "unknown setting " + quoted_for_display(key) +
             " (known: rate_limit, max_concurrent, codel_target_ms, codel_interval_ms, dispatch_order)";
    }
  }
  auto order = entry.find("dispatch_order");
  // An explicit null is refused here, unlike for rate_limit and max_concurrent, because a key that
  // is present must hold one of the two strings.
  if (order != entry.end() && !(order->is_string() && (*order == "lifo" || *order == "fifo"))) {
    return at + "dispatch_order " + shown_json(*order) + " is not \"lifo\" or \"fifo\"";
  }
  const bool target = entry.contains("codel_target_ms");
  const bool interval = entry.contains("codel_interval_ms");
  // One key is enough to demand the whole pair: {"codel_target_ms": 5} alone is refused. A key
  // holding null counts as present too.
  if ((target || interval) && !read_queue_codel(entry)) {
    return at + "CoDel needs both codel_target_ms and codel_interval_ms as integers of at least 1";
  }
  return std::nullopt;
}

// A duration or count in seconds that must be finite and not negative.
bool valid_seconds(double secs) { return std::isfinite(secs) && secs >= 0; }

// The ranges a task configuration must keep; PyTaskConfig itself stores
// whatever it was given.
std::optional<std::string> task_config_fault(const TaskConfig& py) {
  const std::string& task = py.name;
  auto bad = [&](std::string_view setting, std::string value, std::string_view rule) {
    return std::optional<std::string>(invalid_setting(setting, value, "task", task, rule));
  };
  if (py.max_retries < 0) return bad("max_retries", std::to_string(py.max_retries), "0 or more");
  // Has to be refused here: seconds_to_ms would later turn a negative or NaN backoff into 0, which
  // means no delay at all.
  if (!valid_seconds(py.retry_backoff)) {
    return bad("retry_backoff", plain_decimal(py.retry_backoff), "a finite number of seconds, 0 or more");
  }
  if (py.retry_delays) {
    // One bad entry refuses the whole list. An empty list passes and is handed on as an empty
    // list, not as an unset one.
    for (double d : *py.retry_delays) {
      if (!valid_seconds(d)) {
        return bad("retry_delays entry", plain_decimal(d), "a finite number of seconds, 0 or more");
      }
    }
  }
  if (py.max_retry_delay && *py.max_retry_delay < 0) {
    return bad("max_retry_delay", std::to_string(*py.max_retry_delay), "0 or more seconds");
  }
  if (py.max_concurrent && *py.max_concurrent < 1) {
    return bad("max_concurrent", std::to_string(*py.max_concurrent), "at least 1");
  }
  if (py.circuit_breaker_threshold && *py.circuit_breaker_threshold < 1) {
    return bad("circuit_breaker_threshold", std::to_string(*py.circuit_breaker_threshold), "at least 1");
  }
  // The breaker's other settings are judged even when no threshold is set, so a window of 0 is
  // refused although breaker_config would not have read it.
  if (py.circuit_breaker_window && *py.circuit_breaker_window < 1) {
    return bad("circuit_breaker_window", std::to_string(*py.circuit_breaker_window), "at least 1 second");
  }
  if (py.circuit_breaker_cooldown && *py.circuit_breaker_cooldown < 0) {
    return bad("circuit_breaker_cooldown", std::to_string(*py.circuit_breaker_cooldown), "0 or more seconds");
  }
  if (py.circuit_breaker_half_open_probes && *py.circuit_breaker_half_open_probes < 1) {
    return bad("circuit_breaker_half_open_probes", std::to_string(*py.circuit_breaker_half_open_probes),
               "at least 1");
  }
  if (const auto& rate = py.circuit_breaker_half_open_success_rate;
      rate && !(std::isfinite(*rate) && *rate >= 0 && *rate <= 1)) {
    return bad("circuit_breaker_half_open_success_rate", plain_decimal(*rate), "a number from 0 to 1");
  }
  return std::nullopt;
}

// False covers both "fifo" and a missing key. The type test must precede the read, which throws on
// a value that is not a string.
bool is_lifo(const nlohmann::json& entry) {
  auto it = entry.find("dispatch_order");
  return it != entry.end() && it->is_string() && it->get<std::string>() == "lifo";
}

// The threshold alone switches the breaker on; without it the other breaker settings have no
// effect. A threshold of 3 and nothing else gives a window of 60000 ms, a cooldown of 300000 ms, 5
// probes and a success rate of 0.8.
std::optional<CircuitBreakerConfig> breaker_config(const TaskConfig& py) {
  if (!py.circuit_breaker_threshold) return std::nullopt;
  CircuitBreakerConfig cb;
  cb.enabled = true;
  cb.threshold = *py.circuit_breaker_threshold;
  cb.window_ms = whole_seconds_to_ms(py.circuit_breaker_window.value_or(60));
  cb.cooldown_ms = whole_seconds_to_ms(py.circuit_breaker_cooldown.value_or(300));
  cb.half_open_max_probes = py.circuit_breaker_half_open_probes.value_or(5);
  cb.half_open_success_rate = py.circuit_breaker_half_open_success_rate.value_or(0.8);
  return cb;
}

}  // namespace

// The result has two layers: the outer one says whether the text was accepted, the inner one
// whether there is a limit at all. Callers must test the outer layer before they read the inner.
std::expected<std::optional<TokenBucketLimit>, std::string> parse_rate_setting(
    std::string_view label, const std::optional<std::string>& text, std::string_view owner_kind,
    std::string_view owner) {
  if (!text) return std::optional<TokenBucketLimit>();
  auto rate = parse_rate_limit(*text);
  if (!rate) {
    std::string msg = "invalid ";
    msg += label;
    msg += " " + quoted_for_display(*text) + " for ";
    msg += owner_kind;
    msg += " ";
    msg += named_text(owner);
    msg += ": expected a count of at least 1 over a unit, as in \"100/m\"";
    return std::unexpected(std::move(msg));
  }
  return std::optional<TokenBucketLimit>(TokenBucketLimit{rate->max_tokens, rate->refill_per_second});
}

std::expected<std::optional<TokenBucketLimit>, std::string> read_queue_rate_limit(const nlohmann::json& entry,
                                                                                  std::string_view queue) {
  // parse_queue_configs refuses such an entry before it gets here, so this matters only to a
  // caller that passes an unchecked value.
  if (!entry.is_object()) return std::optional<TokenBucketLimit>();
  auto it = entry.find("rate_limit");
  if (it == entry.end() || it->is_null()) return std::optional<TokenBucketLimit>();
  // Only text can carry the unit, so a bare number such as 100 goes on to the refusal below.
  if (it->is_string()) return parse_rate_setting("rate_limit", it->get<std::string>(), "queue", queue);
  std::string msg = "invalid rate_limit " + shown_json(*it) + " for queue ";
  msg += named_text(queue);
  msg += ": expected a rate string like \"100/m\"";
  return std::unexpected(std::move(msg));
}

// Serves as the check in queue_settings_fault and as the reader in parse_queue_configs. The empty
// result does not tell missing from unusable; once the check has passed, it can only mean that
// neither key was given.
std::optional<std::pair<int64_t, int64_t>> read_queue_codel(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto target = entry.find("codel_target_ms");
  auto interval = entry.find("codel_interval_ms");
  if (target == entry.end() || interval == entry.end()) return std::nullopt;
  auto t = json_i64(*target);
  auto i = json_i64(*interval);
  if (!t || !i || *t < 1 || *i < 1) return std::nullopt;
  return std::pair{*t, *i};
}

// The match is exact, so "Drop" is refused rather than read as "drop".
std::expected<bool, std::string> parse_on_excess(const std::optional<std::string>& text, std::string_view task) {
  if (!text || *text == "defer") return false;
  if (*text == "drop") return true;
  std::string msg = "invalid on_excess " + quoted_for_display(*text) + " for task ";
  msg += named_text(task);
  msg += ": expected \"defer\" or \"drop\"";
  return std::unexpected(std::move(msg));
}

int64_t seconds_to_ms(double secs) {
  if (!std::isfinite(secs) || secs <= 0) return 0;
  // Casting a double outside the int64_t range is undefined, so the largest inputs must be caught
  // before the cast. The literal in the next test rounds to 2**63 as a double, the first value
  // that does not fit. Fractions of a millisecond are cut off: 1.5 gives 1500 and 0.0004 gives 0.
  const double ms = std::min(secs, 9223372036854776.0) * 1000.0;
  if (ms >= 9223372036854775807.0) return kI64Max;
  return static_cast<int64_t>(ms);
}

std::expected<::tarvon::TaskConfig, std::string> build_task_config(const TaskConfig& py) {
  ::tarvon::TaskConfig c;
  // Comes first because the refusals that follow name the task.
  if (py.name.empty()) return std::unexpected("task_configs: a PyTaskConfig has an empty name");
  auto rate = parse_rate_setting("rate_limit", py.rate_limit, "task", py.name);
  if (!rate) return std::unexpected(std::move(rate.error()));
  auto budget = parse_rate_setting("retry_budget", py.retry_budget, "task", py.name);
  if (!budget) return std::unexpected(std::move(budget.error()));
  auto drop = parse_on_excess(py.on_excess, py.name);
  if (!drop) return std::unexpected(std::move(drop.error()));
  // Must run before the conversions below, which would hide a value out of range instead of
  // reporting it.
  if (auto fault = task_config_fault(py)) return std::unexpected(std::move(*fault));
  c.rate_limit = *rate;
  if (auto cb = breaker_config(py)) c.circuit_breaker = *cb;
  c.retry.retry_budget = *budget;
  if (py.max_in_flight_per_task) {
    // Values below 1 are raised to 1 instead of being refused. This also keeps a negative number
    // from becoming a huge one in the unsigned cast: -1 gives 1.
    c.max_in_flight_per_task = static_cast<uint64_t>(std::max<int32_t>(*py.max_in_flight_per_task, 1));
  }
  if (py.retry_delays) {
    std::vector<int64_t> delays;
    for (double d : *py.retry_delays) delays.push_back(seconds_to_ms(d));
    c.retry.retry_delays = std::move(delays);
  }
  c.retry.base_delay_ms = seconds_to_ms(py.retry_backoff);
  // Without a setting the cap is 300 seconds. A given 0 is kept as 0 and does not fall back to
  // that default.
  c.retry.max_retry_delay_ms = py.max_retry_delay ? whole_seconds_to_ms(*py.max_retry_delay) : 300'000;
  c.max_concurrent = py.max_concurrent;
  c.on_excess_drop = *drop;
  return c;
}

std::expected<QueueSettings, std::string> parse_queue_configs(const std::optional<std::string>& text) {
  QueueSettings out;
  if (!text) return out;
  // The last argument turns parse exceptions off, so broken text comes back as a discarded value
  // that has to be tested before any other use.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("queue_configs is not valid JSON");
  if (!doc.is_object()) return std::unexpected("queue_configs must be a JSON object of queue name to settings");
  for (auto& [queue, entry] : doc.items()) {
    if (queue.empty()) return std::unexpected("queue_configs names a queue with an empty name");
    if (!entry.is_object()) {
      return std::unexpected(invalid_setting("queue_configs entry", shown_json(entry), "queue", queue, "a JSON object"));
    }
    auto rate = read_queue_rate_limit(entry, queue);
    if (!rate) return std::unexpected(std::move(rate.error()));
    auto max_concurrent = read_queue_max_concurrent(entry, queue);
    if (!max_concurrent) return std::unexpected(std::move(max_concurrent.error()));
    // The faults are settled before anything is appended for this queue. A fault in a later queue
    // still drops what was gathered for the earlier ones, as only the message is returned.
    if (auto fault = queue_settings_fault(entry, queue)) return std::unexpected(std::move(*fault));
    if (auto codel = read_queue_codel(entry)) out.codel.push_back({queue, codel->first, codel->second});
    if (is_lifo(entry)) out.lifo.push_back(queue);
    // Each queue named gets an entry here, even one with empty settings, while codel and lifo list
    // just the queues that ask for them. {"a": {"max_concurrent": 4, "dispatch_order": "lifo"}}
    // gives a limit of 4 without a rate, one lifo name and no codel entry.
    out.limits.emplace_back(queue, ::tarvon::QueueConfig{*rate, *max_concurrent});
  }
  return out;
}

std::optional<std::string> check_run_arguments(const RunArgumentChecks& a) {
  if (a.queues) {
    // A list that is given but empty is refused, whereas leaving it out is accepted.
    if (a.queues->empty()) return "queues must name at least one queue (None serves \"default\")";
    for (const std::string& q : *a.queues) {
      if (q.empty()) return "queues must not contain an empty queue name";
      if (auto fault = name_fault(q, "queues")) return fault;
    }
  }
  if (a.worker_id && a.worker_id->empty()) return "worker_id must not be empty (None makes a fresh one)";
  if (a.worker_id) {
    if (auto fault = name_fault(*a.worker_id, "worker_id")) return fault;
  }
  // Absent tags are judged as empty text, which this call explicitly allows, so they need no
  // branch of their own.
  if (auto fault = name_fault(a.tags.value_or(""), "tags", EmptyName::Allowed)) return fault;
  if (a.resources) {
    if (auto fault = json_object_fault(*a.resources, "resources")) return fault;
  }
  if (a.threads < 1) return "threads must be at least 1, got " + std::to_string(a.threads);
  if (a.pool && *a.pool != "prefork") {
    return "invalid pool " + quoted_for_display(*a.pool) +
           ": expected \"prefork\", or None to run tasks in this process";
  }
  // A child's command line ends each argument at its first NUL: the children
  // would import the file named by the text before it, not the one given.
  if (a.app_path && a.app_path->find('\0') != std::string::npos) {
    return "app_path must not contain a NUL character: " + shown(*a.app_path);
  }
  return std::nullopt;
}

void warn_ignored_run_arguments(const RunArgumentChecks& a) {
  // check_run_arguments refuses counts below 1, so after that check this warning concerns 2 or
  // more.
  if (a.threads != 1) {
    log_warn(kSettingsLogTarget, "[tarvon] threads=" + std::to_string(a.threads) +
                                     " is recorded in the worker registry only; this worker runs one worker thread");
  }
  // Only its presence counts; the content is not parsed, so malformed text gives the same warning
  // and no error.
  if (a.mesh_config) log_warn(kSettingsLogTarget, "[tarvon] mesh_config is not used by this build and is ignored");
}

}  // namespace tarvon::py
