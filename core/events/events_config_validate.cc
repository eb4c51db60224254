// validate_events_config: the rules in the order they are applied; the
// first one broken is the one reported.
#include <optional>
#include <set>

#include "core/attach/allowlist.h"
#include "core/base/text_forms.h"
#include "core/base/utf8_chars.h"
#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/outbound/policy.h"
#include "core/events/subject_template.h"

namespace tarvon {
namespace {

constexpr uint64_t kMaxBatch = 1000;
constexpr size_t kMaxKafkaTopicBytes = 249;
// The names of the configuration (sinks, filter entries, a stream key) are
// names as every other argument's: keys, not a place for data.
constexpr size_t kMaxNameBytes = 1024;
// A URL (the webhook's, the CloudEvents source) of more than 8 KiB is more
// than HTTP servers and proxies take in a request line.
constexpr size_t kMaxUrlBytes = 8192;

using Fault = std::optional<std::string>;

// Whether to refuse the empty text, and control characters besides NUL.
enum class Empty : uint8_t { Refused, Allowed };
enum class Controls : uint8_t { Refused, Allowed };

// The name rule of every name: not empty (unless allowed), at most
// kMaxNameBytes bytes, no NUL (no control character at all where refused).
// `what` names the key; the value is shown cut short.
Fault name_fault(std::string_view value, std::string_view what, Empty empty = Empty::Refused,
                 Controls controls = Controls::Allowed) {
  const std::string key(what);
  if (value.empty() && empty == Empty::Refused) return key + " must not be empty";
  if (value.size() > kMaxNameBytes) {
    return key + " is too long: " + shown_text(value) + ", at most " + std::to_string(kMaxNameBytes) + " bytes";
  }
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) return key + " must not contain a NUL character: " + shown_text(value);
    if (controls == Controls::Refused && (u < 0x20 || u == 0x7f)) {
      return key + " must not contain a control character: " + shown_text(value);
    }
  }
  return std::nullopt;
}

// A URL is never shown: it may carry a token in its query.
Fault url_fault(std::string_view url, std::string_view what) {
  if (url.size() <= kMaxUrlBytes) return std::nullopt;
  return std::string(what) + " is " + std::to_string(url.size()) + " bytes long, at most " +
         std::to_string(kMaxUrlBytes);
}

Fault filter_fault(const Filter& f) {
  // Queue and task names are never empty; the empty namespace is one.
  const struct {
    const std::set<std::string>& names;
    const char* what;
    Empty empty;
  } sets[] = {{f.namespaces, "filter.namespaces entry", Empty::Allowed},
              {f.queues, "filter.queues entry", Empty::Refused},
              {f.tasks, "filter.tasks entry", Empty::Refused}};
  for (const auto& set : sets) {
    for (const std::string& name : set.names) {
      if (Fault fault = name_fault(name, set.what, set.empty)) return fault;
    }
  }
  return std::nullopt;
}

// "host:port", the host a name, an IPv4 address or an IPv6 address in
// brackets, the port 1 to 65535.
bool broker_ok(std::string_view broker) {
  std::string_view host;
  std::string_view port;
  if (broker.starts_with('[')) {
    const size_t close = broker.find(']');
    if (close == std::string_view::npos || broker.substr(close + 1, 1) != ":") return false;
    host = broker.substr(1, close - 1);
    port = broker.substr(close + 2);
    const auto ip = IpAddress::parse(host);
    if (!ip || !ip->v6) return false;
  } else {
    const size_t colon = broker.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = broker.substr(0, colon);
    port = broker.substr(colon + 1);
    const auto ip = IpAddress::parse(host);
    if (ip ? ip->v6 : !is_host_name(host)) return false;
  }
  const auto number = parse_unsigned_decimal(port, 65535);
  return number && *number >= 1 && !port.starts_with('+');
}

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
  // The secret names are the sink's to read when a worker builds it; the
  // entries' form, the URL's size and the URL's policy (its scheme, no
  // userinfo, a host the allowlist names, cleartext only to a loopback
  // host) are judged here, as the sink judges them again when it is built.
  if (s.allow.empty()) return "allow must name at least one host or network";
  std::string joined;
  for (size_t i = 0; i < s.allow.size(); ++i) {
    const std::string key = "allow[" + std::to_string(i) + "]";
    if (is_blank(s.allow[i])) return key + " must not be empty";
    if (auto entry = Allowlist::parse(s.allow[i]); !entry) return key + ": " + entry.error().text();
    joined += (i > 0 ? "," : "") + s.allow[i];
  }
  if (Fault fault = url_fault(s.url, "url")) return fault;
  auto allowlist = Allowlist::parse(joined);
  if (!allowlist) return "allow: " + allowlist.error().text();
  if (auto url = validate_sink_url(s.url, OutboundPolicy{std::move(*allowlist), s.allow_loopback}); !url) {
    return url.error().text();
  }
  if (s.timeout_ms == 0) return "timeout_ms must be at least 1 ms";
  if (s.connect_timeout_ms == 0) return "connect_timeout_ms must be at least 1 ms";
  return std::nullopt;
}

Fault kind_fault(const RedisSinkConfig& s) {
  if (is_blank(s.url_env)) return "url_env must not be empty";
  if (is_blank(s.stream)) return "stream must not be empty";
  // A key others read with redis-cli and in logs: no control characters.
  if (Fault fault = name_fault(s.stream, "stream", Empty::Refused, Controls::Refused)) return fault;
  if (s.max_len == 0) return "max_len must be at least 1";
  return std::nullopt;
}

Fault kind_fault(const KafkaSinkConfig& s) {
  bool brokers_ok = !s.brokers.empty();
  for (const std::string& b : s.brokers) brokers_ok = brokers_ok && !is_blank(b);
  if (!brokers_ok) return "brokers must name at least one host:port, none empty";
  for (size_t i = 0; i < s.brokers.size(); ++i) {
    if (!broker_ok(s.brokers[i])) {
      return "brokers[" + std::to_string(i) + "] must be host:port with a port from 1 to 65535, got " +
             shown_text(s.brokers[i]);
    }
  }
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
  Fault source = url_fault(config.source, "source");
  for (size_t i = 0; !source && i < config.source.size(); ++i) {
    const auto u = static_cast<unsigned char>(config.source[i]);
    if (u < 0x20 || u == 0x7f) source = "source must not contain a control character";
  }
  if (source) return std::unexpected(EventsConfigError::invalid_config(std::move(*source)));
  if (config.sinks.empty()) return std::unexpected(EventsConfigError::no_sinks());
  std::set<std::string_view> names;
  for (size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkConfig& sink = config.sinks[i];
    const std::string& name = sink_name(sink);
    // Every message about a sink names it: a name that cannot be shown as
    // it is names the sink by its place instead.
    if (Fault fault = name_fault(name, "sinks[" + std::to_string(i) + "].name", Empty::Allowed)) {
      return std::unexpected(EventsConfigError::invalid_config(std::move(*fault)));
    }
    // Names are compared as written: "a" and "a " are two sinks.
    if (is_blank(name) || !names.insert(name).second) return std::unexpected(EventsConfigError::sink_name(name));
    // The set is ordered, so of several unknown types the smallest in byte
    // order is named, the same one every time.
    for (const std::string& type : sink_filter(sink).types) {
      if (!parse_event_kind(type)) return std::unexpected(EventsConfigError::unknown_event_type(name, type));
    }
    Fault fault = filter_fault(sink_filter(sink));
    if (!fault) fault = delivery_fault(sink_delivery(sink));
    if (!fault) fault = std::visit([](const auto& s) { return kind_fault(s); }, sink);
    if (fault) return std::unexpected(EventsConfigError::invalid_sink(name, std::move(*fault)));
  }
  return {};
}

}  // namespace tarvon
