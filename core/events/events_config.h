// The events configuration: where a queue's job events go. One CloudEvents
// source text shared by every event and an ordered list of sinks (HTTP
// webhook, Redis stream, Kafka topic, NATS subject), each with its
// connection settings, an event filter, a payload switch and its delivery
// settings.
//
// The configuration arrives as JSON text (the queue's `event_sinks`) and is
// read strictly: unknown, repeated and missing keys, values of the wrong
// type or range, and null where a field does not take it are refused with
// the reader's message and position. A sink's "kind" may stand anywhere
// among its keys; a key of another kind is an unknown field. Every record
// may also be written as an array of its field values in declared order (a
// sink's array starting with its kind word).
//
// The configuration never holds a secret or a server address: a key ending
// in "_env" names the environment variable that holds it. Nothing here
// reads the environment, opens a file or connects; the sinks do that when a
// worker builds them.
//
// Plain values, built once by from_json and never changed; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvon {

// Channel capacity, attempts and batching of one sink. A `delivery` object
// may give any subset; each key left out keeps its default.
struct Delivery {
  uint64_t buffer = 10000;     // capacity of the sink's bounded event channel
  uint32_t max_attempts = 5;   // attempts at one batch before it is given up
  uint64_t max_batch = 1;      // most events handed to the sink at once (1 to 1000)

  bool operator==(const Delivery&) const = default;
};

// Which events a sink receives. Each set empty: no restriction; non-empty:
// only events whose namespace, queue, task or type name is in it. A text
// given twice counts once.
struct Filter {
  std::set<std::string> namespaces{};
  std::set<std::string> queues{};
  std::set<std::string> tasks{};
  std::set<std::string> types{};  // event type names ("job.failed", ...)

  bool operator==(const Filter&) const = default;
};

enum class SaslMechanism : uint8_t { Plain, ScramSha256, ScramSha512 };
enum class NatsMode : uint8_t { Jetstream, Core };

struct KafkaSasl {
  SaslMechanism mechanism = SaslMechanism::Plain;
  std::string username_env{};
  std::string password_env{};

  bool operator==(const KafkaSasl&) const = default;
};

struct HttpSinkConfig {
  std::string name{};
  std::string url{};
  std::vector<std::string> allow{};  // hosts and networks the webhook may reach
  bool allow_loopback = false;
  std::optional<std::string> bearer_token_env{};
  std::optional<std::string> hmac_secret_env{};
  uint64_t timeout_ms = 10000;
  uint64_t connect_timeout_ms = 5000;
  Filter filter{};
  bool include_payload = false;
  Delivery delivery{};

  bool operator==(const HttpSinkConfig&) const = default;
};

struct RedisSinkConfig {
  std::string name{};
  std::string url_env{};
  std::string stream{};
  uint64_t max_len = 100000;  // approximate length cap of the stream
  Filter filter{};
  bool include_payload = false;
  Delivery delivery{};

  bool operator==(const RedisSinkConfig&) const = default;
};

struct KafkaSinkConfig {
  std::string name{};
  std::vector<std::string> brokers{};  // "host:port", used as given
  std::string topic{};
  bool tls = false;
  std::optional<std::string> ca_file{};
  std::optional<KafkaSasl> sasl{};  // none: no authentication
  uint64_t timeout_ms = 10000;
  Filter filter{};
  bool include_payload = false;
  Delivery delivery{};

  bool operator==(const KafkaSinkConfig&) const = default;
};

struct NatsSinkConfig {
  std::string name{};
  std::string url_env{};  // one URL or several separated by commas
  std::optional<std::string> credentials_env{};
  std::optional<std::string> ca_file{};
  std::string subject{};  // a subject template
  NatsMode mode = NatsMode::Jetstream;
  uint64_t timeout_ms = 10000;
  Filter filter{};
  bool include_payload = false;
  Delivery delivery{};

  bool operator==(const NatsSinkConfig&) const = default;
};

// In the fixed order of the kind words "http", "redis_streams", "kafka",
// "nats".
using SinkConfig = std::variant<HttpSinkConfig, RedisSinkConfig, KafkaSinkConfig, NatsSinkConfig>;

// The kind word of a sink ("http", ...).
std::string_view sink_kind_word(const SinkConfig& sink);
// The four settings every kind has.
const std::string& sink_name(const SinkConfig& sink);
const Filter& sink_filter(const SinkConfig& sink);
bool sink_include_payload(const SinkConfig& sink);
const Delivery& sink_delivery(const SinkConfig& sink);

// A fault of reading, validating or building the configuration; text() is
// what the Python caller sees as the ValueError's message.
class EventsConfigError {
 public:
  enum class Kind : uint8_t {
    Parse,             // "events config is not valid: {reader's message}"
    EmptySource,       // "events config source must not be empty"
    InvalidConfig,     // "events config {message}": a fault named by its key path
    NoSinks,           // "events config names no sinks"
    SinkName,          // "events sink name '{name}' is empty or not unique"
    UnknownEventType,  // "events sink '{name}': unknown event type '{type}'"
    InvalidSink,       // "events sink '{name}': {message}"
    SinkBuild,         // "events sink '{name}': {message}"
  };

  static EventsConfigError parse(std::string reader_message) { return {Kind::Parse, {}, std::move(reader_message)}; }
  static EventsConfigError empty_source() { return {Kind::EmptySource, {}, {}}; }
  static EventsConfigError invalid_config(std::string message) { return {Kind::InvalidConfig, {}, std::move(message)}; }
  static EventsConfigError no_sinks() { return {Kind::NoSinks, {}, {}}; }
  static EventsConfigError sink_name(std::string name) { return {Kind::SinkName, std::move(name), {}}; }
  static EventsConfigError unknown_event_type(std::string sink, std::string type) {
    return {Kind::UnknownEventType, std::move(sink), std::move(type)};
  }
  static EventsConfigError invalid_sink(std::string sink, std::string message) {
    return {Kind::InvalidSink, std::move(sink), std::move(message)};
  }
  static EventsConfigError sink_build(std::string sink, std::string message) {
    return {Kind::SinkBuild, std::move(sink), std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The sink's name (SinkName, UnknownEventType, InvalidSink, SinkBuild).
  const std::string& sink() const { return sink_; }
  // The reader's message, the unknown type name or the sink's message.
  const std::string& detail() const { return detail_; }
  std::string text() const;

  bool operator==(const EventsConfigError&) const = default;

 private:
  EventsConfigError(Kind kind, std::string sink, std::string detail)
      : kind_(kind), sink_(std::move(sink)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string sink_;
  std::string detail_;
};

struct EventsConfig {
  std::string source = "/tarvon";  // the CloudEvents source of every event
  std::vector<SinkConfig> sinks;   // in configuration order

  // Reads the text and validates the result (validate_events_config): the
  // configuration, or the first fault. A reading fault is Parse, its message
  // followed by " at line L column C".
  static std::expected<EventsConfig, EventsConfigError> from_json(std::string_view text);

  bool operator==(const EventsConfig&) const = default;
};

// Reading alone, without validation.
std::expected<EventsConfig, EventsConfigError> read_events_config(std::string_view text);

// The rules reading cannot check (blank texts, zero sizes and times, the
// batch bound, clashing names, filter type names, Kafka topic syntax, CA
// files and clear-text passwords without TLS, NATS subject templates), in a
// fixed order; the first one broken is returned. Names (sink names, filter
// entries, a Redis stream) hold no NUL and are at most 1,024 bytes; the
// source and a webhook URL are at most 8 KiB; allowlist entries, Kafka
// brokers ("host:port") and stream keys (no control character) must have
// their form. A message names the key path and never shows a URL. Reads no
// environment variable, opens no file, connects nowhere.
std::expected<void, EventsConfigError> validate_events_config(const EventsConfig& config);

}  // namespace tarvon
