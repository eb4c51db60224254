// VeZadad.publish: the checks and conversions of its arguments against one
// clock reading, then the publish itself (core/topics/publish.h) with the
// interpreter lock released, and the jobs back as PyJobs.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/topics/publish.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/errors.h"
#include "python/py_job.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/topics_support.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

constexpr const char* kPublishNames[] = {"topic",    "payload",       "idempotency_key", "metadata",
                                         "notes",    "priority",      "delay_seconds",   "max_retries",
                                         "timeout",  "expires",       "result_ttl"};
const Signature kPublish{"VeZadad.publish()", kPublishNames, 2};

// now + `seconds` in ms: the seconds finite and not negative, the
// milliseconds truncated (saturating), the sum not overflowing. nullopt
// with the ValueError set naming `what`.
std::optional<int64_t> instant_after(int64_t now, double seconds, const std::string& what) {
  if (!std::isfinite(seconds) || seconds < 0) {
    raise_value_error(what + " must be a finite non-negative number");
    return std::nullopt;
  }
  const double ms = seconds * 1000.0;
  // 2^63 as a double: anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  const int64_t whole = ms >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(ms);
  int64_t at = 0;
  if (__builtin_add_overflow(now, whole, &at)) {
    raise_value_error(what + " too large, would overflow");
    return std::nullopt;
  }
  return at;
}

// seconds * 1000, or nullopt with the ValueError set naming `what`.
std::optional<int64_t> seconds_to_ms(int64_t seconds, const std::string& what) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) {
    raise_value_error(what + " too large, would overflow");
    return std::nullopt;
  }
  return ms;
}

PyObject* publish(Queue& q, BoundArgs& a) {
  PublishRequest r;
  ByteString payload;
  std::optional<double> delay_seconds;
  std::optional<int64_t> timeout;
  std::optional<double> expires;
  std::optional<int64_t> result_ttl;
  if (!a.extract(0, r.topic) || !a.extract(1, payload) || !a.extract(2, r.idempotency_key) ||
      !a.extract(3, r.metadata) || !a.extract(4, r.notes) || !a.extract(5, r.priority) ||
      !a.extract(6, delay_seconds) || !a.extract(7, r.max_retries) || !a.extract(8, timeout) ||
      !a.extract(9, expires) || !a.extract(10, result_ttl)) {
    return nullptr;
  }
  // The metadata goes to the log and the jobs as the publisher wrote it,
  // whatever it holds; a log reader may expect any text there.
  if (!check_name(r.topic, "topic") || !check_topic_name(q, r.topic, "topic") ||
      !check_optional_name(r.idempotency_key, "idempotency_key") ||
      !check_min(r.max_retries, 0, "max_retries") ||
      !check_payload(payload.bytes, q.storage.capabilities().max_payload_bytes, "payload")) {
    return nullptr;
  }
  r.payload = std::move(payload.bytes);
  const int64_t now = now_unix_ms();
  r.scheduled_at = now;
  if (delay_seconds) {
    auto at = instant_after(now, *delay_seconds, "delay_seconds");
    if (!at) return nullptr;
    r.scheduled_at = *at;
  }
  if (expires) {
    r.expires_at = instant_after(now, *expires, "expires");
    if (!r.expires_at) return nullptr;
  }
  if (result_ttl) {
    r.result_ttl_ms = seconds_to_ms(*result_ttl, "result_ttl");
    if (!r.result_ttl_ms) return nullptr;
  }
  if (timeout) {
    r.timeout_ms = seconds_to_ms(*timeout, "timeout");
    if (!r.timeout_ms) return nullptr;
  }
  r.ns = q.config.ns;
  r.default_timeout_ms = sat_mul(q.config.default_timeout, 1000);
  r.default_priority = q.config.default_priority;
  r.default_max_retries = q.config.default_retry;
  auto jobs = with_store(q, [&](const Storage& s) { return tarvon::publish(s, r); });
  if (!jobs) return raise_core_error(jobs.error());
  return py_job_list(std::move(*jobs));
}

MethodGroup topic_publish_group() {
  MethodGroup g;
  g.order = kTopicPublishGroup;
  g.methods = {
      queue_method_def<kPublish, publish>(
          "publish",
          "publish($self, topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
          "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)\n--\n\n"
          "Publish a payload to a topic: one job per active subscription.\n"
          "Returns the created jobs \xe2\x80\x94 empty when nothing is subscribed."),
  };
  return g;
}

const GroupRegistrar kTopicPublishGroupRegistrar(vezadad_class(), topic_publish_group());

}  // namespace
}  // namespace tarvon::py
