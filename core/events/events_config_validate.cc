// validate_events_config: the rules in the order they are applied; the
// first one broken is the one reported.
#include <optional>
#include <set>

#include "core/base/utf8_chars.h"
#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/subject_template.h"

namespace tarvon {
namespace {

constexpr uint64_t kMaxBatch = 1000;
constexpr size_t kMaxKafkaTopicBytes = 249;

using Fault = std::optional<std::string>;

bool kafka_topic_ok(std::string_view topic) {
  if (topic.empty() || topic.size() > kMaxKafkaTopicBytes || topic == "." || topic == "..") return false;
  for (char c : topic) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Fault delivery_fault(const Delivery& d) {
  if (d.buffer == 0) return "delivery.buffer must be at least 1";
  if (d.max_attempts == 0) return "delivery.max_attempts must be at least 1";
  if (d.max_batch == 0 || d.max_batch > kMaxBatch) {
    return "delivery.max_batch must be between 1 and " + std::to_string(kMaxBatch);
  }
  return std::nullopt;
}

Fault kind_fault(const HttpSinkConfig& s) {
  // The entries themselves, the URL and the secret names are the sink's to
  // judge when a worker builds it.
  if (s.allow.empty()) return "allow must name at least one host or network";
  if (s.timeout_ms == 0 || s.connect_timeout_ms == 0) return "timeouts must be at least 1 ms";
  return std::nullopt;
}

Fault kind_fault(const RedisSinkConfig& s) {
  if (is_blank(s.url_env)) return "url_env must not be empty";
  if (is_blank(s.stream)) return "stream must not be empty";
  if (s.max_len == 0) return "max_len must be at least 1";
  return std::nullopt;
}

Fault kind_fault(const KafkaSinkConfig& s) {
  bool brokers_ok = !s.brokers.empty();
  for (const std::string& b : s.brokers) brokers_ok = brokers_ok && !is_blank(b);
  if (!brokers_ok) return "brokers must name at least one host:port, none empty";
  if (!kafka_topic_ok(s.topic)) return "topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'";
  if (s.timeout_ms == 0) return "timeout_ms must be at least 1";
  if (s.ca_file && !s.tls) return "ca_file needs tls";
  if (s.sasl) {
    if (is_blank(s.sasl->username_env) || is_blank(s.sasl->password_env)) {
      return "sasl username_env and password_env must not be empty";
    }
    // SCRAM never sends the password itself, so it may go without TLS.
    if (s.sasl->mechanism == SaslMechanism::Plain && !s.tls) {
      return "sasl mechanism 'plain' sends the password in clear, so it needs tls";
    }
  }
  return std::nullopt;
}

Fault kind_fault(const NatsSinkConfig& s) {
  if (is_blank(s.url_env)) return "url_env must not be empty";
  if (s.credentials_env && is_blank(*s.credentials_env)) return "credentials_env must not be empty";
  if (s.timeout_ms == 0) return "timeout_ms must be at least 1";
  if (auto subject = SubjectTemplate::parse(s.subject); !subject) return std::move(subject.error());
  return std::nullopt;
}

}  // namespace

std::expected<void, EventsConfigError> validate_events_config(const EventsConfig& config) {
  // Only the test ignores white space: the source is used as written.
  if (is_blank(config.source)) return std::unexpected(EventsConfigError::empty_source());
  if (config.sinks.empty()) return std::unexpected(EventsConfigError::no_sinks());
  std::set<std::string_view> names;
  for (const SinkConfig& sink : config.sinks) {
    const std::string& name = sink_name(sink);
    // Names are compared as written: "a" and "a " are two sinks.
    if (is_blank(name) || !names.insert(name).second) return std::unexpected(EventsConfigError::sink_name(name));
    // The set is ordered, so of several unknown types the smallest in byte
    // order is named, the same one every time.
    for (const std::string& type : sink_filter(sink).types) {
      if (!parse_event_kind(type)) return std::unexpected(EventsConfigError::unknown_event_type(name, type));
    }
    Fault fault = delivery_fault(sink_delivery(sink));
    if (!fault) fault = std::visit([](const auto& s) { return kind_fault(s); }, sink);
    if (fault) return std::unexpected(EventsConfigError::invalid_sink(name, std::move(*fault)));
  }
  return {};
}

}  // namespace tarvon
