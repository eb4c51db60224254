/*
 * Reads the events configuration from JSON text into plain structs and gives access to what the
 * sink kinds share. Tables list each record's keys, and the reader calls back with a key's index,
 * which a switch maps to the member to fill. For a sink, the kind word first selects the variant
 * alternative, and the fields then go to the read_field overload for that type. from_json reads
 * and then validates, and both steps report the first fault as an EventsConfigError.
 */
#include "core/events/events_config.h"

#include <array>
#include <functional>

#include "core/base/doc_reader.h"
#include "core/base/text_forms.h"

namespace tarvon {
namespace {

// The order is shared with the alternatives of SinkConfig and the switch in read_sink.
// sink_kind_word indexes this table with the variant's index, so a new kind must take the same
// position in all three.
constexpr std::array<std::string_view, 4> kKindWords = {"http", "redis_streams", "kafka", "nats"};
// Kept in the order of SaslMechanism's enumerators: read_word gets only this table and the field
// to set, so nothing else ties a word to its value. kNatsModeWords and NatsMode pair up in the
// same way.
constexpr std::array<std::string_view, 3> kSaslWords = {"plain", "scram-sha-256", "scram-sha-512"};
constexpr std::array<std::string_view, 2> kNatsModeWords = {"jetstream", "core"};

constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;  // "or null": null and absent both mean none
constexpr Presence D = Presence::Default;

// An entry's position in these tables is its index in the matching switch, so keys and cases must
// change together. In kHttpFields, filter is entry 8 and read_field reads it in case 8; a key
// inserted before it would shift every later case. The last entry of most records is handled by
// default.
constexpr FieldDef kConfigFields[] = {{"source", D}, {"sinks", R}};
constexpr FieldDef kDeliveryFields[] = {{"buffer", D}, {"max_attempts", D}, {"max_batch", D}};
constexpr FieldDef kFilterFields[] = {{"namespaces", D}, {"queues", D}, {"tasks", D}, {"types", D}};
constexpr FieldDef kSaslFields[] = {{"mechanism", R}, {"username_env", R}, {"password_env", R}};
constexpr FieldDef kHttpFields[] = {
    {"name", R},    {"url", R},        {"allow", R},           {"allow_loopback", D},
    {"bearer_token_env", O},           {"hmac_secret_env", O}, {"timeout_ms", D},
    {"connect_timeout_ms", D},         {"filter", D},          {"include_payload", D},
    {"delivery", D},
};
constexpr FieldDef kRedisFields[] = {{"name", R},   {"url_env", R},         {"stream", R},  {"max_len", D},
                                     {"filter", D}, {"include_payload", D}, {"delivery", D}};
constexpr FieldDef kKafkaFields[] = {{"name", R},       {"brokers", R}, {"topic", R},           {"tls", D},
                                     {"ca_file", O},    {"sasl", O},    {"timeout_ms", D},      {"filter", D},
                                     {"include_payload", D},            {"delivery", D}};
constexpr FieldDef kNatsFields[] = {{"name", R},        {"url_env", R},    {"credentials_env", O}, {"ca_file", O},
                                    {"subject", R},     {"mode", D},       {"timeout_ms", D},      {"filter", D},
                                    {"include_payload", D},                {"delivery", D}};

// Records refuse keys they do not have.
const StructRules kStrict{true, {}};

// A text that was read makes the optional hold a value even when it is empty, so an empty name is
// not the same as none. out is assigned only after the read succeeds.
DocStatus read_opt_string(DocReader& r, std::optional<std::string>& out) {
  std::string s;
  TARVON_DOC_TRY(r.read_string(s));
  out = std::move(s);
  return {};
}

// Reads a list first and then moves its strings into a set, so the order in the document is lost:
// b, a, b becomes a, b.
DocStatus read_string_set(DocReader& r, std::set<std::string>& out) {
  std::vector<std::string> list;
  TARVON_DOC_TRY(r.read_string_list(list));
  out = std::set<std::string>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return {};
}

DocStatus read_delivery(DocReader& r, Delivery& d) {
  // The count is 0, where read_sasl passes the full number of fields, because no key here is
  // required. A key that is left out never reaches the callback, so the member initializers in
  // Delivery supply its value.
  return r.read_struct(
      "Delivery", kDeliveryFields, 0,
      [&](size_t i) -> DocStatus {
        switch (i) {
          case 0: return r.read_u64(d.buffer);
          case 1: return r.read_u32(d.max_attempts);
          default: return r.read_u64(d.max_batch);
        }
      },
      kStrict);
}

DocStatus read_filter(DocReader& r, Filter& f) {
  return r.read_struct(
      "Filter", kFilterFields, 0,
      [&](size_t i) -> DocStatus {
        switch (i) {
          case 0: return read_string_set(r, f.namespaces);
          case 1: return read_string_set(r, f.queues);
          case 2: return read_string_set(r, f.tasks);
          default: return read_string_set(r, f.types);
        }
      },
      kStrict);
}

// The record is filled in a local and moved to out at the end, so a fault halfway leaves no partly
// read login in the sink.
DocStatus read_sasl(DocReader& r, std::optional<KafkaSasl>& out) {
  KafkaSasl sasl;
  TARVON_DOC_TRY(r.read_struct(
      "KafkaSasl", kSaslFields, std::size(kSaslFields),
      [&](size_t i) -> DocStatus {
        switch (i) {
          case 0: return read_word(r, kSaslWords, sasl.mechanism);
          case 1: return r.read_string(sasl.username_env);
          default: return r.read_string(sasl.password_env);
        }
      },
      kStrict));
  out = std::move(sasl);
  return {};
}

// Each kind's record, field i in its declared order.
DocStatus read_field(DocReader& r, HttpSinkConfig& s, size_t i) {
  // The overload is chosen by the sink's type, so the same index means different fields: 4 is the
  // bearer token variable here and the filter for Redis.
  switch (i) {
    case 0: return r.read_string(s.name);
    case 1: return r.read_string(s.url);
    case 2: return r.read_string_list(s.allow);
    case 3: return r.read_bool(s.allow_loopback);
    case 4: return read_opt_string(r, s.bearer_token_env);
    case 5: return read_opt_string(r, s.hmac_secret_env);
    case 6: return r.read_u64(s.timeout_ms);
    case 7: return r.read_u64(s.connect_timeout_ms);
    case 8: return read_filter(r, s.filter);
    case 9: return r.read_bool(s.include_payload);
    default: return read_delivery(r, s.delivery);
  }
}

DocStatus read_field(DocReader& r, RedisSinkConfig& s, size_t i) {
  switch (i) {
    case 0: return r.read_string(s.name);
    case 1: return r.read_string(s.url_env);
    case 2: return r.read_string(s.stream);
    case 3: return r.read_u64(s.max_len);
    case 4: return read_filter(r, s.filter);
    case 5: return r.read_bool(s.include_payload);
    default: return read_delivery(r, s.delivery);
  }
}

DocStatus read_field(DocReader& r, KafkaSinkConfig& s, size_t i) {
  switch (i) {
    case 0: return r.read_string(s.name);
    case 1: return r.read_string_list(s.brokers);
    case 2: return r.read_string(s.topic);
    case 3: return r.read_bool(s.tls);
    case 4: return read_opt_string(r, s.ca_file);
    case 5: return read_sasl(r, s.sasl);
    case 6: return r.read_u64(s.timeout_ms);
    case 7: return read_filter(r, s.filter);
    case 8: return r.read_bool(s.include_payload);
    default: return read_delivery(r, s.delivery);
  }
}

DocStatus read_field(DocReader& r, NatsSinkConfig& s, size_t i) {
  switch (i) {
    case 0: return r.read_string(s.name);
    case 1: return r.read_string(s.url_env);
    case 2: return read_opt_string(r, s.credentials_env);
    case 3: return read_opt_string(r, s.ca_file);
    case 4: return r.read_string(s.subject);
    case 5: return read_word(r, kNatsModeWords, s.mode);
    case 6: return r.read_u64(s.timeout_ms);
    case 7: return read_filter(r, s.filter);
    case 8: return r.read_bool(s.include_payload);
    default: return read_delivery(r, s.delivery);
  }
}

// Prepares the sink for one kind and describes that kind's fields to the reader. N is deduced from
// the table, so the loop covers it whole.
template <typename Sink, size_t N>
TaggedVariant begin(SinkConfig& sink, std::string_view name, const FieldDef (&fields)[N]) {
  // This must come before any field is read: read_sink visits the active alternative, and a
  // default SinkConfig holds HttpSinkConfig whatever the kind word says.
  sink.emplace<Sink>();
  // The array form may stop after the last required field.
  size_t min_len = 0;
  // The last required field decides, not the number of them. For NATS, subject is entry 4, so
  // min_len ends at 5 even though the two entries before it are optional; for Kafka, topic is
  // entry 2 and gives 3.
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].presence == Presence::Required) min_len = i + 1;
  }
  return TaggedVariant{name, fields, min_len};
}

DocStatus read_sink(DocReader& r, SinkConfig& sink) {
  return r.read_tagged_struct(
      "SinkConfig", "kind", kKindWords,
      [&](size_t word) -> TaggedVariant {
        switch (word) {
          case 0: return begin<HttpSinkConfig>(sink, "HttpSinkConfig", kHttpFields);
          case 1: return begin<RedisSinkConfig>(sink, "RedisSinkConfig", kRedisFields);
          case 2: return begin<KafkaSinkConfig>(sink, "KafkaSinkConfig", kKafkaFields);
          default: return begin<NatsSinkConfig>(sink, "NatsSinkConfig", kNatsFields);
        }
      },
      [&](size_t i) { return std::visit([&](auto& s) { return read_field(r, s, i); }, sink); });
}

}  // namespace

std::string_view sink_kind_word(const SinkConfig& sink) { return kKindWords[sink.index()]; }

// The reference points into the sink passed in and lasts no longer than it. The lambda's return
// type must be spelled out: a deduced one would be a copy, and the reference would be left to a
// temporary. sink_filter and sink_delivery depend on the same thing.
const std::string& sink_name(const SinkConfig& sink) {
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, sink);
}

const Filter& sink_filter(const SinkConfig& sink) {
  return std::visit([](const auto& s) -> const Filter& { return s.filter; }, sink);
}

bool sink_include_payload(const SinkConfig& sink) {
  return std::visit([](const auto& s) { return s.include_payload; }, sink);
}

const Delivery& sink_delivery(const SinkConfig& sink) {
  return std::visit([](const auto& s) -> const Delivery& { return s.delivery; }, sink);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind. The return after it is reached only by a value outside the enum.
std::string EventsConfigError::text() const {
  switch (kind_) {
    case Kind::Parse: return "events config is not valid: " + detail_;
    case Kind::EmptySource: return "events config source must not be empty";
    case Kind::InvalidConfig: return "events config " + detail_;
    case Kind::NoSinks: return "events config names no sinks";
    case Kind::SinkName: return "events sink name " + shown_text(sink_) + " is empty or not unique";
    case Kind::UnknownEventType: return "events sink " + shown_text(sink_) + ": unknown event type " + shown_text(detail_);
    case Kind::InvalidSink:
    case Kind::SinkBuild: return "events sink " + shown_text(sink_) + ": " + detail_;
  }
  return detail_;
}

std::expected<EventsConfig, EventsConfigError> read_events_config(std::string_view text) {
  EventsConfig config;
  DocReader r(text);
  DocStatus st = r.read_struct(
      "EventsConfig", kConfigFields, std::size(kConfigFields),
      [&](size_t i) -> DocStatus {
        // Field 0 is source and the only other one is sinks. A source left out keeps the initial
        // value from EventsConfig.
        if (i == 0) return r.read_string(config.source);
        return r.read_seq([&]() -> DocStatus {
          // A fresh sink for each element keeps settings of one entry from carrying over to the
          // next. It joins the list only after it was read in full.
          SinkConfig sink;
          TARVON_DOC_TRY(read_sink(r, sink));
          config.sinks.push_back(std::move(sink));
          return {};
        });
      },
      kStrict);
  // finish runs only after a good read, so an earlier fault is the one reported.
  if (st) st = r.finish();
  if (!st) return std::unexpected(EventsConfigError::parse(st.error().text()));
  return config;
}

std::expected<EventsConfig, EventsConfigError> EventsConfig::from_json(std::string_view text) {
  auto config = read_events_config(text);
  // A reading fault is returned as it is, and validation sees only a configuration that was read
  // completely.
  if (!config) return config;
  if (auto valid = validate_events_config(*config); !valid) return std::unexpected(std::move(valid.error()));
  return config;
}

}  // namespace tarvon
