#include "python/py_queue/enqueue_plan.h"

#include "core/storage/validate_debounce.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/base/clock.h"
#include "core/storage/capabilities.h"
#include "python/py/checks.h"

namespace tarvon::py {
namespace {

constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();
// The largest signed 64-bit integer divided by 1000, as a double.
constexpr double kMaxDelaySecs = 9223372036854776.0;

bool finite_non_negative(double secs) { return std::isfinite(secs) && secs >= 0.0; }

// Non-negative seconds as milliseconds, truncated; the largest value beyond
// the range.
int64_t secs_to_ms_saturating(double secs) {
  const double ms = std::trunc(secs * 1000.0);
  if (ms >= 9223372036854775808.0) return kMaxMs;
  return static_cast<int64_t>(ms);
}

std::optional<int64_t> checked_ms(int64_t secs) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

// now + `secs` for enqueue: refuses what is not a finite non-negative number,
// what is too large for milliseconds, and a sum that overflows.
std::expected<int64_t, std::string> strict_instant(double secs, int64_t now, const std::string& name) {
  if (!finite_non_negative(secs)) return std::unexpected(name + " must be a finite non-negative number");
  if (secs > kMaxDelaySecs) return std::unexpected(name + " too large");
  int64_t at = 0;
  if (__builtin_add_overflow(now, secs_to_ms_saturating(secs), &at)) {
    return std::unexpected(name + " too large, would overflow");
  }
  return at;
}

// The first fault of the debounce combination, if any: the three window
// arguments travel together, the two options need the window, and a
// debounced job holds no unique key (a window's job is whichever the burst
// slid, not one key's holder).
std::optional<std::string> debounce_fault(const EnqueueArgs& a) {
  const std::string together = "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together";
  if (a.debounce_key) {
    if (!a.debounce_window_ms || !a.debounce_max_wait_ms) return together;
    if (a.unique_key) return std::string(kDebouncedUniqueKeyRefusal);
    return std::nullopt;
  }
  if (a.debounce_window_ms || a.debounce_max_wait_ms) return together;
  if (a.debounce_max_pending || a.debounce_replace_payload) {
    return "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
           "debounce_max_wait_ms";
  }
  return std::nullopt;
}

// What the store would take as is but no job can use: an empty or
// oversized name, a negative retry count given with the job (the queue's
// own default is not judged here), metadata that readers cannot parse as an
// object. `at` is "" for enqueue and "[i]" for entry i of a batch.
std::optional<std::string> job_fields_fault(const EnqueueRequest& r, std::optional<int32_t> given_max_retries,
                                            uint64_t payload_bound, const std::string& at) {
  const bool batch = !at.empty();
  if (auto fault = payload_fault(r.payload.size(), payload_bound, (batch ? "payloads" : "payload") + at)) {
    return fault;
  }
  if (auto fault = name_fault(r.task_name, (batch ? "task_names" : "task_name") + at)) return fault;
  if (auto fault = name_fault(r.queue, (batch ? "queues" : "queue") + at)) return fault;
  if (r.unique_key) {
    if (auto fault = name_fault(*r.unique_key, (batch ? "unique_keys" : "unique_key") + at)) return fault;
  }
  if (r.debounce_key) {
    if (auto fault = name_fault(*r.debounce_key, "debounce_key", EmptyName::Allowed)) return fault;
  }
  for (std::size_t i = 0; i < r.depends_on.size(); ++i) {
    if (auto fault = name_fault(r.depends_on[i], "depends_on[" + std::to_string(i) + "]")) return fault;
  }
  if (given_max_retries && *given_max_retries < 0) {
    return (batch ? "max_retries_list" : "max_retries") + at + " must be non-negative, got " +
           std::to_string(*given_max_retries);
  }
  if (r.metadata) {
    if (auto fault = json_object_fault(*r.metadata, (batch ? "metadata_list" : "metadata") + at)) return fault;
  }
  return std::nullopt;
}

EnqueueRoute route_of(const EnqueueArgs& a) {
  if (a.debounce_key) return EnqueueRoute::Debounced;
  if (a.unique_key) return EnqueueRoute::Unique;
  return EnqueueRoute::Plain;
}

// Takes entry i of an optional list whose entries may be None; absent when
// the list is absent, too short, or holds None there.
template <typename T>
std::optional<T> entry(std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
  if (!list || i >= list->size()) return std::nullopt;
  return std::move((*list)[i]);
}

std::optional<int64_t> lenient_instant(const std::optional<double>& secs, int64_t now) {
  if (!secs || !finite_non_negative(*secs)) return std::nullopt;
  return sat_add(now, secs_to_ms_saturating(*secs));
}

}  // namespace

std::expected<EnqueuePlan, std::string> plan_enqueue(EnqueueArgs a, const QueueConfig& queue, int64_t now,
                                                     uint64_t payload_bound) {
  if (auto fault = debounce_fault(a)) return std::unexpected(std::move(*fault));
  EnqueuePlan plan;
  EnqueueRequest& r = plan.request;
  r.scheduled_at = now;
  if (a.delay_seconds) {
    auto at = strict_instant(*a.delay_seconds, now, "delay_seconds");
    if (!at) return std::unexpected(std::move(at.error()));
    r.scheduled_at = *at;
  }
  if (a.expires) {
    auto at = strict_instant(*a.expires, now, "expires");
    if (!at) return std::unexpected(std::move(at.error()));
    r.expires_at = *at;
  }
  if (a.result_ttl) {
    r.result_ttl_ms = checked_ms(*a.result_ttl);
    if (!r.result_ttl_ms) return std::unexpected("result_ttl too large, would overflow");
  }
  const auto timeout_ms = checked_ms(a.timeout.value_or(queue.default_timeout));
  if (!timeout_ms) return std::unexpected("timeout too large, would overflow");
  r.timeout_ms = *timeout_ms;
  r.priority = a.priority.value_or(queue.default_priority);
  r.max_retries = a.max_retries.value_or(queue.default_retry);
  const std::optional<int32_t> given_max_retries = a.max_retries;
  plan.route = route_of(a);
  if (plan.route == EnqueueRoute::Debounced) {
    plan.debounce = DebounceOptions{*a.debounce_window_ms, *a.debounce_max_wait_ms, a.debounce_max_pending,
                                    a.debounce_replace_payload};
  }
  r.task_name = std::move(a.task_name);
  r.payload = std::move(a.payload);
  r.queue = std::move(a.queue);
  r.unique_key = std::move(a.unique_key);
  r.metadata = std::move(a.metadata);
  r.notes = std::move(a.notes);
  if (a.depends_on) r.depends_on = std::move(*a.depends_on);
  r.ns = queue.ns;
  r.debounce_key = std::move(a.debounce_key);
  if (auto fault = job_fields_fault(r, given_max_retries, payload_bound, "")) {
    return std::unexpected(std::move(*fault));
  }
  return plan;
}

std::expected<std::vector<EnqueueRequest>, std::string> plan_batch(BatchArgs a, const QueueConfig& queue,
                                                                   int64_t now, uint64_t payload_bound) {
  if (a.task_names.size() != a.payloads.size()) {
    return std::unexpected("task_names and payloads must have the same length");
  }
  std::vector<EnqueueRequest> requests(a.task_names.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EnqueueRequest& r = requests[i];
    r.scheduled_at = lenient_instant(entry(a.delay_seconds_list, i), now).value_or(now);
    r.expires_at = lenient_instant(entry(a.expires_list, i), now);
    if (auto ttl = entry(a.result_ttl_list, i)) r.result_ttl_ms = sat_mul(*ttl, 1000);
    if (a.queues && i < a.queues->size()) r.queue = std::move((*a.queues)[i]);
    r.task_name = std::move(a.task_names[i]);
    r.payload = std::move(a.payloads[i]);
    r.priority = entry(a.priorities, i).value_or(queue.default_priority);
    const std::optional<int32_t> given_max_retries = entry(a.max_retries_list, i);
    r.max_retries = given_max_retries.value_or(queue.default_retry);
    const auto timeout_ms = checked_ms(entry(a.timeouts, i).value_or(queue.default_timeout));
    if (!timeout_ms) return std::unexpected("timeout too large, would overflow");
    r.timeout_ms = *timeout_ms;
    r.unique_key = entry(a.unique_keys, i);
    r.metadata = entry(a.metadata_list, i);
    r.notes = entry(a.notes_list, i);
    r.ns = queue.ns;
    if (auto fault = job_fields_fault(r, given_max_retries, payload_bound, "[" + std::to_string(i) + "]")) {
      return std::unexpected(std::move(*fault));
    }
  }
  return requests;
}

}  // namespace tarvon::py
