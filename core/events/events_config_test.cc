#include "core/events/events_config.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

const std::string kHttp = R"({"kind":"http","name":"h","url":"https://hooks.example/x","allow":["hooks.example"])";
const std::string kRedis = R"({"kind":"redis_streams","name":"r","url_env":"REDIS_URL","stream":"events")";
const std::string kKafka = R"({"kind":"kafka","name":"k","brokers":["b:9092"],"topic":"events")";
const std::string kNats = R"({"kind":"nats","name":"n","url_env":"NATS_URL","subject":"jobs.{queue}.{type}")";

// A configuration of one sink: `base` (an open object) with `extra` members.
std::string one(const std::string& base, const std::string& extra = "") {
  return R"({"sinks":[)" + base + (extra.empty() ? "" : "," + extra) + "}]}";
}

std::string read_error(const std::string& text) {
  auto c = read_events_config(text);
  return c ? std::string("(read)") : c.error().text();
}

std::string from_json_error(const std::string& text) {
  auto c = EventsConfig::from_json(text);
  return c ? std::string() : c.error().text();
}

TEST(EventsConfigReadTest, DefaultsOfEveryKind) {
  auto http = EventsConfig::from_json(one(kHttp));
  ASSERT_TRUE(http.has_value()) << http.error().text();
  EXPECT_EQ(http->source, "/tarvon");
  ASSERT_EQ(http->sinks.size(), 1u);
  HttpSinkConfig h;
  h.name = "h";
  h.url = "https://hooks.example/x";
  h.allow = {"hooks.example"};
  EXPECT_EQ(std::get<HttpSinkConfig>(http->sinks[0]), h);
  EXPECT_EQ(h.timeout_ms, 10000u);
  EXPECT_EQ(h.connect_timeout_ms, 5000u);
  EXPECT_FALSE(h.allow_loopback || h.include_payload || h.bearer_token_env || h.hmac_secret_env);
  EXPECT_EQ(h.filter, Filter{});
  EXPECT_EQ(h.delivery.buffer, 10000u);
  EXPECT_EQ(h.delivery.max_attempts, 5u);
  EXPECT_EQ(h.delivery.max_batch, 1u);

  auto redis = EventsConfig::from_json(one(kRedis));
  ASSERT_TRUE(redis.has_value()) << redis.error().text();
  RedisSinkConfig r{.name = "r", .url_env = "REDIS_URL", .stream = "events"};
  EXPECT_EQ(std::get<RedisSinkConfig>(redis->sinks[0]), r);
  EXPECT_EQ(r.max_len, 100000u);

  auto kafka = EventsConfig::from_json(one(kKafka));
  ASSERT_TRUE(kafka.has_value()) << kafka.error().text();
  KafkaSinkConfig k{.name = "k", .brokers = {"b:9092"}, .topic = "events"};
  EXPECT_EQ(std::get<KafkaSinkConfig>(kafka->sinks[0]), k);
  EXPECT_FALSE(k.tls || k.sasl || k.ca_file);
  EXPECT_EQ(k.timeout_ms, 10000u);

  auto nats = EventsConfig::from_json(one(kNats));
  ASSERT_TRUE(nats.has_value()) << nats.error().text();
  NatsSinkConfig n{.name = "n", .url_env = "NATS_URL", .subject = "jobs.{queue}.{type}"};
  EXPECT_EQ(std::get<NatsSinkConfig>(nats->sinks[0]), n);
  EXPECT_EQ(n.mode, NatsMode::Jetstream);
  EXPECT_EQ(n.timeout_ms, 10000u);

  EXPECT_EQ(sink_kind_word(http->sinks[0]), "http");
  EXPECT_EQ(sink_kind_word(redis->sinks[0]), "redis_streams");
  EXPECT_EQ(sink_kind_word(kafka->sinks[0]), "kafka");
  EXPECT_EQ(sink_kind_word(nats->sinks[0]), "nats");
}

TEST(EventsConfigReadTest, EveryFieldGiven) {
  const std::string text = R"({"source":"/svc","sinks":[)"
                           R"({"name":"h","url":"https://a/hook","allow":["a","b"],"allow_loopback":true,)"
                           R"("bearer_token_env":"TOKEN","hmac_secret_env":"KEY","timeout_ms":1,)"
                           R"("connect_timeout_ms":2,"filter":{"namespaces":["n"],"queues":["q","q"],)"
                           R"("tasks":["t"],"types":["job.dead","job.dead","job.failed"]},"include_payload":true,)"
                           R"("delivery":{"buffer":3,"max_attempts":4,"max_batch":5},"kind":"http"},)"
                           R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","tls":true,"ca_file":"ca.pem",)"
                           R"("sasl":{"mechanism":"scram-sha-512","username_env":"U","password_env":"P"},"timeout_ms":7},)"
                           R"({"kind":"nats","name":"n","url_env":"N","credentials_env":"C","ca_file":"f",)"
                           R"("subject":"s","mode":"core","timeout_ms":8}]})";
  auto c = EventsConfig::from_json(text);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->source, "/svc");
  const auto& h = std::get<HttpSinkConfig>(c->sinks[0]);
  EXPECT_EQ(h.allow, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.allow_loopback && h.include_payload);
  EXPECT_EQ(h.bearer_token_env, "TOKEN");
  EXPECT_EQ(h.hmac_secret_env, "KEY");
  EXPECT_EQ(h.timeout_ms, 1u);
  EXPECT_EQ(h.connect_timeout_ms, 2u);
  EXPECT_EQ(h.filter.namespaces, (std::set<std::string>{"n"}));
  EXPECT_EQ(h.filter.queues, (std::set<std::string>{"q"}));  // a text given twice counts once
  EXPECT_EQ(h.filter.types, (std::set<std::string>{"job.dead", "job.failed"}));
  EXPECT_EQ(h.delivery, (Delivery{3, 4, 5}));
  const auto& k = std::get<KafkaSinkConfig>(c->sinks[1]);
  EXPECT_TRUE(k.tls);
  EXPECT_EQ(k.ca_file, "ca.pem");
  EXPECT_EQ(k.sasl, (KafkaSasl{SaslMechanism::ScramSha512, "U", "P"}));
  EXPECT_EQ(k.timeout_ms, 7u);
  const auto& n = std::get<NatsSinkConfig>(c->sinks[2]);
  EXPECT_EQ(n.credentials_env, "C");
  EXPECT_EQ(n.ca_file, "f");
  EXPECT_EQ(n.mode, NatsMode::Core);
  EXPECT_EQ(n.timeout_ms, 8u);
  EXPECT_EQ(sink_name(c->sinks[2]), "n");
  EXPECT_EQ(sink_include_payload(c->sinks[0]), true);
  EXPECT_EQ(sink_delivery(c->sinks[0]).max_batch, 5u);
  EXPECT_EQ(sink_filter(c->sinks[1]), Filter{});
}

TEST(EventsConfigReadTest, PartialDeliveryNullsAndArrays) {
  auto batch = EventsConfig::from_json(one(kHttp, R"("delivery":{"max_batch":50})"));
  ASSERT_TRUE(batch.has_value()) << batch.error().text();
  EXPECT_EQ(sink_delivery(batch->sinks[0]), (Delivery{10000, 5, 50}));

  // Null stands for none where a field takes none.
  auto nulls = EventsConfig::from_json(R"({"sinks":[)" + kKafka + R"(,"sasl":null,"ca_file":null},)" + kHttp +
                                       R"(,"bearer_token_env":null,"hmac_secret_env":null},)" + kNats +
                                       R"(,"credentials_env":null,"ca_file":null}]})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_FALSE(std::get<KafkaSinkConfig>(nulls->sinks[0]).sasl);
  EXPECT_FALSE(std::get<HttpSinkConfig>(nulls->sinks[1]).bearer_token_env);
  EXPECT_FALSE(std::get<NatsSinkConfig>(nulls->sinks[2]).credentials_env);

  // Every record in its array form; the sink's begins with its kind word,
  // and fields with defaults may be left off at the end.
  auto arrays = EventsConfig::from_json(
      R"(["/a",[["http","h","https://x/",["x"],false,null,"K",1,2,[["n"]],true,[3,4,5]],)"
      R"(["kafka","k",["b:1"],"t",true,null,["plain","U","P"]],["redis_streams","r","R","s"]]])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().text();
  EXPECT_EQ(arrays->source, "/a");
  const auto& h = std::get<HttpSinkConfig>(arrays->sinks[0]);
  EXPECT_EQ(h.hmac_secret_env, "K");
  EXPECT_EQ(h.connect_timeout_ms, 2u);
  EXPECT_EQ(h.filter.namespaces, (std::set<std::string>{"n"}));
  EXPECT_EQ(h.delivery, (Delivery{3, 4, 5}));
  EXPECT_EQ(std::get<KafkaSinkConfig>(arrays->sinks[1]).sasl, (KafkaSasl{SaslMechanism::Plain, "U", "P"}));
  EXPECT_EQ(std::get<RedisSinkConfig>(arrays->sinks[2]).max_len, 100000u);

  // An empty list of sinks reads; validation refuses it.
  auto empty = read_events_config(R"({"sinks":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->sinks.empty());
  EXPECT_EQ(from_json_error(R"({"sinks":[]})"), "events config names no sinks");
}

TEST(EventsConfigReadTest, RefusalsCarryTheReadersMessageAndPosition) {
  const std::string p = "events config is not valid: ";
  const std::pair<std::string, std::string> cases[] = {
      {"", p + "EOF while parsing a value at line 1 column 0"},
      {"  \n ", p + "EOF while parsing a value at line 2 column 1"},
      {"{}", p + "missing field `sinks` at line 1 column 2"},
      {R"({"sinks":[]} x)", p + "trailing characters at line 1 column 14"},
      {R"({"sinks":[]}{})", p + "trailing characters at line 1 column 13"},
      {R"({"sinks":[],"retry":3})", p + "unknown field `retry`, expected `source` or `sinks` at line 1 column 19"},
      {R"({"source":"a","source":"b","sinks":[]})", p + "duplicate field `source` at line 1 column 22"},
      {R"({"source":null,"sinks":[]})", p + "invalid type: null, expected a string at line 1 column 14"},
      {R"({"sinks":{}})", p + "invalid type: map, expected a sequence at line 1 column 9"},
      {"[1,[]]", p + "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["/svc"])", p + "invalid length 1, expected struct EventsConfig with 2 elements at line 1 column 8"},
      {R"(["/svc",[],1])", p + "trailing characters at line 1 column 12"},
      {"true", p + "invalid type: boolean `true`, expected struct EventsConfig at line 1 column 4"},
      {R"({"sinks":[)", p + "EOF while parsing a list at line 1 column 10"},
      {R"({"sinks":[5]})",
       p + "invalid type: integer `5`, expected internally tagged enum SinkConfig at line 1 column 11"},
      {R"({"sinks":[[]]})", p + "invalid length 0, expected internally tagged enum SinkConfig at line 1 column 12"},
      // The kind tag.
      {R"({"sinks":[{"name":"h"}]})", p + "missing field `kind` at line 1 column 22"},
      {R"({"sinks":[{"kind":"HTTP","name":"h"}]})",
       p + "unknown variant `HTTP`, expected one of `http`, `redis_streams`, `kafka`, `nats` at line 1 column 24"},
      {R"({"sinks":[{"kind":"http","name":"h","kind":"http"}]})", p + "duplicate field `kind` at line 1 column 42"},
      {R"({"sinks":[{"name":"h","kind":1}]})",
       p + "invalid type: integer `1`, expected variant identifier at line 1 column 30"},
      {R"({"sinks":[{"url":7,"kind":"nope"}]})",
       p + "unknown variant `nope`, expected one of `http`, `redis_streams`, `kafka`, `nats` at line 1 column 32"},
      // Keys of the chosen record.
      {one(kRedis, R"("url":"x")"),
       p + "unknown field `url`, expected one of `name`, `url_env`, `stream`, `max_len`, `filter`, "
           "`include_payload`, `delivery` at line 1 column 90"},
      {one(kHttp, R"("name":"again")"), p + "duplicate field `name` at line 1 column 100"},
      {R"({"sinks":[{"kind":"http","name":"h","url":"u"}]})", p + "missing field `allow` at line 1 column 46"},
      {one(kHttp, R"("tls":null)"),
       p + "unknown field `tls`, expected one of `name`, `url`, `allow`, `allow_loopback`, `bearer_token_env`, "
           "`hmac_secret_env`, `timeout_ms`, `connect_timeout_ms`, `filter`, `include_payload`, `delivery` at line "
           "1 column 99"},
      {one(kKafka, R"("tls":null)"), p + "invalid type: null, expected a boolean at line 1 column 85"},
      {one(kHttp, R"("filter":null)"), p + "invalid type: null, expected struct Filter at line 1 column 107"},
      {one(kHttp, R"("name2":1)"),
       p + "unknown field `name2`, expected one of `name`, `url`, `allow`, `allow_loopback`, `bearer_token_env`, "
           "`hmac_secret_env`, `timeout_ms`, `connect_timeout_ms`, `filter`, `include_payload`, `delivery` at line "
           "1 column 101"},
      {one(kHttp, R"("filter":{"kinds":[]})"),
       p + "unknown field `kinds`, expected one of `namespaces`, `queues`, `tasks`, `types` at line 1 column 111"},
      {one(kHttp, R"("filter":{"types":["job.dead",1]})"),
       p + "invalid type: integer `1`, expected a string at line 1 column 125"},
      {one(kHttp, R"("delivery":{"max_attempts":4294967296})"),
       p + "invalid value: integer `4294967296`, expected u32 at line 1 column 131"},
      {one(kHttp, R"("timeout_ms":-1)"), p + "invalid value: integer `-1`, expected u64 at line 1 column 109"},
      {one(kHttp, R"("timeout_ms":1.5)"), p + "invalid type: floating point `1.5`, expected u64 at line 1 column 110"},
      {one(kHttp, R"("timeout_ms":1e3)"),
       p + "invalid type: floating point `1000.0`, expected u64 at line 1 column 110"},
      {one(kHttp, R"("timeout_ms":18446744073709551616)"),
       // Beyond 64 bits the reader holds the number as a float.
       p + "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 127"},
      {one(kHttp, R"("allow_loopback":"yes")"),
       p + "invalid type: string \"yes\", expected a boolean at line 1 column 116"},
      {one(kNats, R"("mode":"Core")"), p + "unknown variant `Core`, expected `jetstream` or `core` at line 1 column 102"},
      {one(kKafka, R"("sasl":{"mechanism":"PLAIN","username_env":"U","password_env":"P"})"),
       p + "unknown variant `PLAIN`, expected one of `plain`, `scram-sha-256`, `scram-sha-512` at line 1 column "
           "102"},
      {one(kKafka, R"("sasl":{"mechanism":"plain","username_env":"U"})"),
       p + "missing field `password_env` at line 1 column 122"},
      {one(kKafka, R"("sasl":{"mechanism":"plain","username_env":null,"password_env":"P"})"),
       p + "invalid type: null, expected a string at line 1 column 122"},
      // The array form of a sink: too short to reach a required field, or
      // longer than the record.
      {R"({"sinks":[["http","h"]]})",
       p + "invalid length 1, expected struct HttpSinkConfig with 11 elements at line 1 column 22"},
      {R"({"sinks":[["http","h","u",["a"],false,null,null,1,1,{},false,{},7]]})",
       p + "invalid length 12, expected struct HttpSinkConfig with 11 elements at line 1 column 66"},
      {R"({"sinks":[["nats","n","N",null,null]]})",
       p + "invalid length 4, expected struct NatsSinkConfig with 10 elements at line 1 column 36"},
      {R"({"sinks":[["HTTP"]]})",
       p + "unknown variant `HTTP`, expected one of `http`, `redis_streams`, `kafka`, `nats` at line 1 column 17"},
      {R"({"sinks":[)" + std::string(200, '[') + std::string(200, ']') + "]}",
       p + "invalid type: sequence, expected variant identifier at line 1 column 11"},
      // A deep value under an unknown key is stepped over while the kind is
      // looked for (without recursion), then refused by its key.
      {one(R"({"kind":"http","deep":)" + std::string(100000, '[') + std::string(100000, ']')),
       p + "unknown field `deep`, expected one of `name`, `url`, `allow`, `allow_loopback`, `bearer_token_env`, "
           "`hmac_secret_env`, `timeout_ms`, `connect_timeout_ms`, `filter`, `include_payload`, `delivery` at line "
           "1 column 31"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(from_json_error(text), want) << text.substr(0, 300);
}

TEST(EventsConfigReadTest, KindMayStandAnywhere) {
  auto last = EventsConfig::from_json(R"({"sinks":[{"name":"r","url_env":"U","stream":"s","kind":"redis_streams"}]})");
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(std::get<RedisSinkConfig>(last->sinks[0]).stream, "s");
  // A syntax fault after the tag is still found.
  EXPECT_EQ(read_error(R"({"sinks":[{"kind":"http","name":"h",}]})"),
            "events config is not valid: trailing comma at line 1 column 37");
}

// Validation, rule by rule in the order applied.
TEST(EventsConfigValidateTest, RulesInOrder) {
  const std::string kafka_base = R"({"kind":"kafka","name":"k","brokers":["b:9092"])";
  auto kafka_topic = [&](const std::string& topic) { return one(kafka_base, R"("topic":")" + topic + "\""); };
  const std::string invalid_h = "events sink 'h': ";
  const std::string invalid_k = "events sink 'k': ";
  const std::string topic_rule = invalid_k + "topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'";
  const std::pair<std::string, std::string> cases[] = {
      // Source and sinks.
      {R"({"source":"  ","sinks":[]})", "events config source must not be empty"},
      {R"({"source":"\u3000","sinks":[]})", "events config source must not be empty"},
      {R"({"source":"","sinks":[]})", "events config source must not be empty"},
      {R"({"sinks":[]})", "events config names no sinks"},
      // The source: at most 8 KiB, no control character.
      {R"({"source":")" + std::string(8192, 's') + R"(","sinks":[)" + kRedis + "}]}", ""},
      {R"({"source":")" + std::string(8193, 's') + R"(","sinks":[]})", "events config source is 8193 bytes long, at most 8192"},
      {R"({"source":"/a\u0000","sinks":[]})", "events config source must not contain a control character"},
      // Names.
      {R"({"sinks":[{"kind":"redis_streams","name":"a\u0000b","url_env":"U","stream":"s"}]})",
       "events config sinks[0].name must not contain a NUL character: 'a\\x00b'"},
      {R"({"sinks":[)" + kRedis + R"(},{"kind":"redis_streams","name":")" + std::string(1025, 'n') +
           R"(","url_env":"U","stream":"s"}]})",
       "events config sinks[1].name is too long: '" + std::string(64, 'n') + "'... (1025 bytes), at most 1024 bytes"},
      {R"({"sinks":[{"kind":"redis_streams","name":"","url_env":"U","stream":"s"}]})",
       "events sink name '' is empty or not unique"},
      {R"({"sinks":[{"kind":"redis_streams","name":" \t","url_env":"U","stream":"s"}]})",
       "events sink name ' \\x09' is empty or not unique"},
      {R"({"sinks":[{"kind":"redis_streams","name":"a","url_env":"U","stream":"s"},)"
       R"({"kind":"nats","name":"a","url_env":"U","subject":"s"}]})",
       "events sink name 'a' is empty or not unique"},
      {R"({"sinks":[{"kind":"redis_streams","name":"a","url_env":"U","stream":"s"},)"
       R"({"kind":"nats","name":"a ","url_env":"U","subject":"s"}]})",
       ""},
      // Filter types.
      {one(kHttp, R"("filter":{"types":["job.Dead"]})"), invalid_h + "unknown event type 'job.Dead'"},
      {one(kHttp, R"("filter":{"types":["job.dead"]})"), ""},
      {one(kHttp, R"("filter":{"types":["zz","job.x","Job.failed","job.dead"]})"),
       invalid_h + "unknown event type 'Job.failed'"},  // the smallest in byte order
      // Filter names: no queue or task is named by the empty text; the empty namespace is one.
      {one(kHttp, R"("filter":{"namespaces":["anything",""],"queues":[" "],"tasks":[" "]})"), ""},
      {one(kHttp, R"("filter":{"queues":["q",""]})"), invalid_h + "filter.queues entry must not be empty"},
      {one(kHttp, R"("filter":{"tasks":[""]})"), invalid_h + "filter.tasks entry must not be empty"},
      {one(kHttp, R"("filter":{"namespaces":["a\u0000b"]})"),
       invalid_h + "filter.namespaces entry must not contain a NUL character: 'a\\x00b'"},
      {one(kHttp, R"("filter":{"queues":[")" + std::string(1025, 'q') + R"("]})"),
       invalid_h + "filter.queues entry is too long: '" + std::string(64, 'q') + "'... (1025 bytes), at most 1024 bytes"},
      {one(kHttp, R"("filter":{"queues":[")" + std::string(1024, 'q') + R"("]})"), ""},
      // Delivery.
      {one(kHttp, R"("delivery":{"buffer":0})"), invalid_h + "delivery.buffer must be at least 1"},
      {one(kHttp, R"("delivery":{"max_attempts":0})"), invalid_h + "delivery.max_attempts must be at least 1"},
      {one(kHttp, R"("delivery":{"max_batch":0})"), invalid_h + "delivery.max_batch must be between 1 and 1000"},
      {one(kHttp, R"("delivery":{"max_batch":1})"), ""},
      {one(kHttp, R"("delivery":{"max_batch":1000})"), ""},
      {one(kHttp, R"("delivery":{"max_batch":1001})"), invalid_h + "delivery.max_batch must be between 1 and 1000"},
      {one(kHttp, R"("delivery":{"max_batch":0,"buffer":0,"max_attempts":0})"),
       invalid_h + "delivery.buffer must be at least 1"},
      {one(kHttp, R"("delivery":{"max_batch":0,"max_attempts":0})"),
       invalid_h + "delivery.max_attempts must be at least 1"},
      {one(R"({"kind":"http","name":"h","url":"u","allow":[])", R"("filter":{"types":["x"]},"timeout_ms":0)"),
       invalid_h + "unknown event type 'x'"},
      // HTTP.
      {one(kHttp, R"("timeout_ms":1,"connect_timeout_ms":0)"), invalid_h + "connect_timeout_ms must be at least 1 ms"},
      {one(kHttp, R"("timeout_ms":0)"), invalid_h + "timeout_ms must be at least 1 ms"},
      {one(kHttp, R"("timeout_ms":0,"connect_timeout_ms":0)"), invalid_h + "timeout_ms must be at least 1 ms"},
      {one(R"({"kind":"http","name":"h","url":"u","allow":[])", R"("timeout_ms":0)"),
       invalid_h + "allow must name at least one host or network"},
      // The variables a sink names are read when a worker builds it.
      {one(R"({"kind":"http","name":"h","url":"https://h/x","allow":["h"],"bearer_token_env":"","hmac_secret_env":" ")"),
       ""},
      // Each allowlist entry has its form; a URL is at most 8 KiB, and never shown.
      {one(R"({"kind":"http","name":"h","url":"u","allow":["ok.example",""])"), invalid_h + "allow[1] must not be empty"},
      {one(R"({"kind":"http","name":"h","url":"u","allow":["**"])"),
       invalid_h + "allow[0]: malformed allowlist entry '**': '**' is not a host name (letters, digits, '-' and '_' in "
                   "labels joined by dots; no wildcards)"},
      {one(R"({"kind":"http","name":"h","url":"u","allow":["10.0.0.0/33"])"),
       invalid_h + "allow[0]: malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
      {one(R"({"kind":"http","name":"h","allow":["h"],"url":"https://h/?t=)" + std::string(8192 - 13, 's') + "\""), ""},
      {one(R"({"kind":"http","name":"h","allow":["h"],"url":"https://h/?t=)" + std::string(8192 - 12, 's') + "\""),
       invalid_h + "url is 8193 bytes long, at most 8192"},
      // The URL's policy, judged as the sink judges it when it is built.
      {one(R"({"kind":"http","name":"h","url":" ","allow":["h"])"), invalid_h + "url is empty"},
      {one(R"({"kind":"http","name":"h","url":"ftp://h/x","allow":["h"])"),
       invalid_h + "url scheme must be http or https, got 'ftp'"},
      {one(R"({"kind":"http","name":"h","url":"https://u:secret@h/x","allow":["h"])"),
       invalid_h + "url must not carry userinfo"},
      {one(R"({"kind":"http","name":"h","url":"https://other.example/x","allow":["h"])"),
       invalid_h + "url host 'other.example' is not on the allowlist"},
      {one(R"({"kind":"http","name":"h","url":"https://127.0.0.1/x","allow":["127.0.0.1"])"),
       invalid_h + "url host '127.0.0.1' is not on the allowlist"},
      {one(R"({"kind":"http","name":"h","url":"http://h/x","allow":["h"])"),
       invalid_h + "url host 'h' must be reached over https; cleartext http is allowed only to a loopback host with "
                   "allow_loopback"},
      {one(R"({"kind":"http","name":"h","url":"http://127.0.0.1:9/x","allow":["127.0.0.1"],"allow_loopback":true)"),
       ""},
      // Redis streams.
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":" ","stream":""}]})",
       "events sink 'r': url_env must not be empty"},
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":" "}]})",
       "events sink 'r': stream must not be empty"},
      {one(kRedis, R"("max_len":0)"), "events sink 'r': max_len must be at least 1"},
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":"a\u0000b"}]})",
       "events sink 'r': stream must not contain a NUL character: 'a\\x00b'"},
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":"a\nb"}]})",
       "events sink 'r': stream must not contain a control character: 'a\\x0ab'"},
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":")" + std::string(1025, 's') + R"("}]})",
       "events sink 'r': stream is too long: '" + std::string(64, 's') + "'... (1025 bytes), at most 1024 bytes"},
      {R"({"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":"events:{a} b"}]})", ""},
      // Kafka.
      {one(R"({"kind":"kafka","name":"k","brokers":[],"topic":"")"),
       invalid_k + "brokers must name at least one host:port, none empty"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b:1"," "],"topic":"t")"),
       invalid_k + "brokers must name at least one host:port, none empty"},
      // Each broker is host:port.
      {one(R"({"kind":"kafka","name":"k","brokers":["::::"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got '::::'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got 'b'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b:0"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got 'b:0'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b:65536"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got 'b:65536'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b:+1"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got 'b:+1'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["::1:9092"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got '::1:9092'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["*:9092"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got '*:9092'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["[10.0.0.1]:9092"],"topic":"t")"), invalid_k + "brokers[0] must be host:port with a port from 1 to 65535, got '[10.0.0.1]:9092'"},
      {one(R"({"kind":"kafka","name":"k","brokers":["b:1","[::1]:65535","10.0.0.1:9092","kafka-0.kafka:9093"],)"
           R"("topic":"t")"),
       ""},
      {kafka_topic(std::string(249, 'a')), ""},
      {kafka_topic(std::string(250, 'a')), topic_rule},
      {kafka_topic(""), topic_rule},
      {kafka_topic("."), topic_rule},
      {kafka_topic(".."), topic_rule},
      {kafka_topic("..."), ""},
      {kafka_topic("Events_2024-a.b"), ""},
      {kafka_topic("a b"), topic_rule},
      {kafka_topic("\xc3\xa4"), topic_rule},
      {kafka_topic("a/b"), topic_rule},
      {one(kKafka, R"("timeout_ms":0)"), invalid_k + "timeout_ms must be at least 1"},
      {one(kKafka, R"("ca_file":"ca.pem")"), invalid_k + "ca_file needs tls"},
      {one(kKafka, R"("ca_file":"ca.pem","tls":true)"), ""},
      {one(kKafka, R"("ca_file":"ca.pem","sasl":{"mechanism":"plain","username_env":"","password_env":"P"})"),
       invalid_k + "ca_file needs tls"},
      {one(kKafka, R"("tls":true,"sasl":{"mechanism":"plain","username_env":"U","password_env":" "})"),
       invalid_k + "sasl username_env and password_env must not be empty"},
      {one(kKafka, R"("sasl":{"mechanism":"plain","username_env":"","password_env":"P"})"),
       invalid_k + "sasl username_env and password_env must not be empty"},
      {one(kKafka, R"("sasl":{"mechanism":"plain","username_env":"U","password_env":"P"})"),
       invalid_k + "sasl mechanism 'plain' sends the password in clear, so it needs tls"},
      {one(kKafka, R"("tls":true,"sasl":{"mechanism":"plain","username_env":"U","password_env":"P"})"), ""},
      {one(kKafka, R"("sasl":{"mechanism":"scram-sha-256","username_env":"U","password_env":"P"})"), ""},
      {one(kKafka, R"("sasl":{"mechanism":"scram-sha-512","username_env":"U","password_env":"P"})"), ""},
      // NATS.
      {R"({"sinks":[{"kind":"nats","name":"n","url_env":"","subject":"{"}]})",
       "events sink 'n': url_env must not be empty"},
      {one(kNats, R"("credentials_env":null)"), ""},
      {one(kNats, R"("credentials_env":"")"), "events sink 'n': credentials_env must not be empty"},
      {one(kNats, R"("credentials_env":"C","timeout_ms":0)"), "events sink 'n': timeout_ms must be at least 1"},
      {R"({"sinks":[{"kind":"nats","name":"n","url_env":"U","subject":"events.{queue"}]})",
       "events sink 'n': subject has an unclosed '{'"},
      {R"({"sinks":[{"kind":"nats","name":"n","url_env":"U","subject":"events.*"}]})",
       "events sink 'n': subject must not contain '*'"},
      {R"({"sinks":[{"kind":"nats","name":"n","url_env":"U","subject":""}]})",
       "events sink 'n': subject must not be empty, start or end with '.', or contain '..'"},
      {R"({"sinks":[{"kind":"nats","name":"n","url_env":"U","subject":"a","ca_file":"","mode":"core"}]})", ""},
      // Two faulty sinks: the first is reported.
      {R"({"sinks":[{"kind":"redis_streams","name":"first","url_env":"U","stream":"s","max_len":0},)"
       R"({"kind":"nats","name":"second","url_env":"","subject":"s"}]})",
       "events sink 'first': max_len must be at least 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(from_json_error(text), want) << text;
}

TEST(EventsConfigValidateTest, SourceIsKeptAsWritten) {
  auto c = EventsConfig::from_json(R"({"source":" /svc ","sinks":[)" + kRedis + "}]}");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->source, " /svc ");
}

TEST(EventsConfigValidateTest, ErrorKindsAndTexts) {
  // The texts of the kinds validation does not raise itself.
  EXPECT_EQ(EventsConfigError::sink_build("audit", "url_env names 'X', which is unset or empty").text(),
            "events sink 'audit': url_env names 'X', which is unset or empty");
  EXPECT_EQ(EventsConfigError::parse("m at line 1 column 2").text(), "events config is not valid: m at line 1 column 2");

  auto e = EventsConfig::from_json(one(R"({"kind":"http","name":"audit","url":"u","allow":["a"])",
                                       R"("delivery":{"max_batch":2000})"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), EventsConfigError::Kind::InvalidSink);
  EXPECT_EQ(e.error().sink(), "audit");
  EXPECT_EQ(e.error().text(), "events sink 'audit': delivery.max_batch must be between 1 and 1000");

  auto types = EventsConfig::from_json(one(kHttp, R"("filter":{"types":["job.Dead"]})"));
  ASSERT_FALSE(types.has_value());
  EXPECT_EQ(types.error().kind(), EventsConfigError::Kind::UnknownEventType);
  EXPECT_EQ(types.error().detail(), "job.Dead");

  auto parse = EventsConfig::from_json("{}");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().kind(), EventsConfigError::Kind::Parse);

  // Validation alone sees a configuration that did not come from text.
  EventsConfig built;
  built.sinks.push_back(RedisSinkConfig{.name = "r", .url_env = "U", .stream = "s"});
  EXPECT_TRUE(validate_events_config(built).has_value());
  built.sinks.push_back(RedisSinkConfig{.name = "r", .url_env = "U", .stream = "s"});
  EXPECT_EQ(validate_events_config(built).error(), EventsConfigError::sink_name("r"));
}

}  // namespace
}  // namespace tarvon
