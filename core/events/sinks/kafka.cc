/*
 * Sends batches of job events to one Kafka topic through librdkafka, keyed by job id.
 * build_kafka_sink_with checks what can be checked offline; the first deliver() connects, learns
 * the partition count and works through the batch one partition at a time, waiting for the
 * reports. The delivery and error callbacks write into result slots and the Producer and run
 * inside rd_kafka_poll, so waiting means polling. Errors go from a client code to a KafkaFailure
 * to a DeliveryOutcome. The connected Producer is kept for the next batch only after complete
 * success.
 */
#include "core/events/sinks/kafka.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "core/attach/tls_config.h"
#include "core/base/clock.h"
#include "core/base/deadline.h"
#include "core/base/log.h"
#include "core/base/utf8_chars.h"
#include "core/events/cloud_event.h"
#include "core/events/hub.h"
#include "core/events/sinks/murmur2.h"

namespace tarvon {

namespace {

using Steady = std::chrono::steady_clock;

// Marks a slot whose delivery report has not come yet. 0 already means success and the client's
// codes are small numbers on either side of it, so INT_MIN collides with none.
constexpr int kPending = INT_MIN;

// The Kafka protocol's error names, codes -1 to 105, as the protocol writes
// them; kafka_error_name writes them in CamelCase.
constexpr const char* kErrorNames[] = {
    "UNKNOWN_SERVER_ERROR",
    "NONE",
    "OFFSET_OUT_OF_RANGE",
    "CORRUPT_MESSAGE",
    "UNKNOWN_TOPIC_OR_PARTITION",
    "INVALID_FETCH_SIZE",
    "LEADER_NOT_AVAILABLE",
    "NOT_LEADER_OR_FOLLOWER",
    "REQUEST_TIMED_OUT",
    "BROKER_NOT_AVAILABLE",
    "REPLICA_NOT_AVAILABLE",
    "MESSAGE_TOO_LARGE",
    "STALE_CONTROLLER_EPOCH",
    "OFFSET_METADATA_TOO_LARGE",
    "NETWORK_EXCEPTION",
    "COORDINATOR_LOAD_IN_PROGRESS",
    "COORDINATOR_NOT_AVAILABLE",
    "NOT_COORDINATOR",
    "INVALID_TOPIC_EXCEPTION",
    "RECORD_LIST_TOO_LARGE",
    "NOT_ENOUGH_REPLICAS",
    "NOT_ENOUGH_REPLICAS_AFTER_APPEND",
    "INVALID_REQUIRED_ACKS",
    "ILLEGAL_GENERATION",
    "INCONSISTENT_GROUP_PROTOCOL",
    "INVALID_GROUP_ID",
    "UNKNOWN_MEMBER_ID",
    "INVALID_SESSION_TIMEOUT",
    "REBALANCE_IN_PROGRESS",
    "INVALID_COMMIT_OFFSET_SIZE",
    "TOPIC_AUTHORIZATION_FAILED",
    "GROUP_AUTHORIZATION_FAILED",
    "CLUSTER_AUTHORIZATION_FAILED",
    "INVALID_TIMESTAMP",
    "UNSUPPORTED_SASL_MECHANISM",
    "ILLEGAL_SASL_STATE",
    "UNSUPPORTED_VERSION",
    "TOPIC_ALREADY_EXISTS",
    "INVALID_PARTITIONS",
    "INVALID_REPLICATION_FACTOR",
    "INVALID_REPLICA_ASSIGNMENT",
    "INVALID_CONFIG",
    "NOT_CONTROLLER",
    "INVALID_REQUEST",
    "UNSUPPORTED_FOR_MESSAGE_FORMAT",
    "POLICY_VIOLATION",
    "OUT_OF_ORDER_SEQUENCE_NUMBER",
    "DUPLICATE_SEQUENCE_NUMBER",
    "INVALID_PRODUCER_EPOCH",
    "INVALID_TXN_STATE",
    "INVALID_PRODUCER_ID_MAPPING",
    "INVALID_TRANSACTION_TIMEOUT",
    "CONCURRENT_TRANSACTIONS",
    "TRANSACTION_COORDINATOR_FENCED",
    "TRANSACTIONAL_ID_AUTHORIZATION_FAILED",
    "SECURITY_DISABLED",
    "OPERATION_NOT_ATTEMPTED",
    "KAFKA_STORAGE_ERROR",
    "LOG_DIR_NOT_FOUND",
    "SASL_AUTHENTICATION_FAILED",
    "UNKNOWN_PRODUCER_ID",
    "REASSIGNMENT_IN_PROGRESS",
    "DELEGATION_TOKEN_AUTH_DISABLED",
    "DELEGATION_TOKEN_NOT_FOUND",
    "DELEGATION_TOKEN_OWNER_MISMATCH",
    "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED",
    "DELEGATION_TOKEN_AUTHORIZATION_FAILED",
    "DELEGATION_TOKEN_EXPIRED",
    "INVALID_PRINCIPAL_TYPE",
    "NON_EMPTY_GROUP",
    "GROUP_ID_NOT_FOUND",
    "FETCH_SESSION_ID_NOT_FOUND",
    "INVALID_FETCH_SESSION_EPOCH",
    "LISTENER_NOT_FOUND",
    "TOPIC_DELETION_DISABLED",
    "FENCED_LEADER_EPOCH",
    "UNKNOWN_LEADER_EPOCH",
    "UNSUPPORTED_COMPRESSION_TYPE",
    "STALE_BROKER_EPOCH",
    "OFFSET_NOT_AVAILABLE",
    "MEMBER_ID_REQUIRED",
    "PREFERRED_LEADER_NOT_AVAILABLE",
    "GROUP_MAX_SIZE_REACHED",
    "FENCED_INSTANCE_ID",
    "ELIGIBLE_LEADERS_NOT_AVAILABLE",
    "ELECTION_NOT_NEEDED",
    "NO_REASSIGNMENT_IN_PROGRESS",
    "GROUP_SUBSCRIBED_TO_TOPIC",
    "INVALID_RECORD",
    "UNSTABLE_OFFSET_COMMIT",
    "THROTTLING_QUOTA_EXCEEDED",
    "PRODUCER_FENCED",
    "RESOURCE_NOT_FOUND",
    "DUPLICATE_RESOURCE",
    "UNACCEPTABLE_CREDENTIAL",
    "INCONSISTENT_VOTER_SET",
    "INVALID_UPDATE_VERSION",
    "FEATURE_UPDATE_FAILED",
    "PRINCIPAL_DESERIALIZATION_FAILURE",
    "SNAPSHOT_NOT_FOUND",
    "POSITION_OUT_OF_RANGE",
    "UNKNOWN_TOPIC_ID",
    "DUPLICATE_BROKER_REGISTRATION",
    "BROKER_ID_NOT_REGISTERED",
    "INCONSISTENT_TOPIC_ID",
    "INCONSISTENT_CLUSTER_ID",
    "TRANSACTIONAL_ID_NOT_FOUND",
};
// kafka_error_name finds code c at index c + 1, so a lost or doubled entry would shift the names
// after it; 107 is the count from -1 to 105.
static_assert(std::size(kErrorNames) == 107);

// The dates a record timestamp can carry: years -262143 to 262142, as the
// calendar types of the clients that read them back.
constexpr int64_t kMinDateMs = -8334601228800000;
constexpr int64_t kMaxDateMs = 8210266876799999;

// The value of a SASL credential's variable: unset, not UTF-8 or empty is
// nothing; otherwise used as it is.
std::optional<std::string> read_credential(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string value(v);
  if (!is_well_formed_utf8(value)) return std::nullopt;
  return value;
}

// The client takes its time limits as int: a budget it cannot count is
// given as the largest it can.
std::string client_ms(uint64_t ms) { return std::to_string(std::min<uint64_t>(ms, INT_MAX)); }

// Never below 1, because to rd_kafka_poll a negative time limit means waiting without end. With
// 0.4 ms left the cast gives 0 and the result is 1, so callers must compare the clock with the
// deadline themselves.
int64_t left_ms(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left < 1 ? 1 : left;
}

// librdkafka's log lines, through ours; it never runs with debug contexts.
void on_client_log(const rd_kafka_t* rk, int level, const char* facility, const char* message) {
  (void)rk;
  // librdkafka may call this from its own threads, so it works from its arguments alone and
  // touches no sink state.
  std::string line = std::string("kafka client: ") + facility + ": " + message;
  if (level <= 4) {
    log_warn(kEventsHubLogTarget, std::move(line));
  } else if (level <= 6) {
    log_info(kEventsHubLogTarget, std::move(line));
  } else {
    log_debug(kEventsHubLogTarget, std::move(line));
  }
}

// Each record's slot receives its delivery report.
void on_delivery(rd_kafka_t* rk, const rd_kafka_message_t* message, void* opaque) {
  (void)rk;
  (void)opaque;
  // _private is the address deliver() passed as RD_KAFKA_V_OPAQUE, so the slot has to be alive
  // whenever reports are served, also while ~Producer polls.
  if (message->_private != nullptr) *static_cast<int*>(message->_private) = static_cast<int>(message->err);
}

}  // namespace

// One client handle with what was learned while connecting. on_client_error gets its raw address,
// so it stays one heap object while the unique_ptr to it moves between connect(), deliver() and
// producer_.
struct KafkaSink::Producer {
  rd_kafka_t* rk = nullptr;
  int32_t partitions = 0;
  // A SASL failure the client reported while reaching a broker (its
  // requests then fail only as transport errors): 0 none, else the kind + 1.
  std::atomic<int> sasl_failure{0};
  // Records of an abandoned batch are withdrawn before the handle goes, so
  // they cannot reach the topic behind the batch's retry.
  ~Producer() {
    if (rk == nullptr) return;
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    // The purge turns withdrawn records into delivery reports; this poll serves them into their
    // result slots before the handle is destroyed.
    rd_kafka_poll(rk, 0);
    rd_kafka_destroy(rk);
  }
};

namespace {

// The client's errors of the connection set-up; served by rd_kafka_poll on
// the delivery thread. A SASL exchange the broker refused (credentials,
// mechanism) is final; a connection that broke while the exchange ran is
// not.
void on_client_error(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  (void)rk;
  auto* producer = static_cast<KafkaSink::Producer*>(opaque);
  const std::string_view text = reason != nullptr ? reason : "";
  // A refused exchange overwrites an earlier broken one, but not the other way round, so the final
  // verdict wins. The + 1 keeps 0 free for no failure.
  if (err == RD_KAFKA_RESP_ERR__AUTHENTICATION) {
    producer->sasl_failure = static_cast<int>(KafkaFailure::Kind::Sasl) + 1;
  } else if (err == RD_KAFKA_RESP_ERR__TRANSPORT && text.find("in state AUTH") != std::string_view::npos &&
             producer->sasl_failure == 0) {
    // The code alone does not tell this from an unreachable broker, so the client's message text
    // decides; without the match it would be reported as unreachable brokers.
    producer->sasl_failure = static_cast<int>(KafkaFailure::Kind::SaslRequestFailed) + 1;
  }
}

}  // namespace

// The key is the job id that group_by_partition hashes as well, so key and partition agree. A time
// outside the readable dates is replaced by the present time rather than refusing the event.
KafkaRecord build_kafka_record(const JobEvent& event, std::string_view source, bool include_payload) {
  KafkaRecord record;
  record.key = event.job_id;
  record.value = cloud_event_text(build_cloud_event(event, source, include_payload));
  record.timestamp_ms = event.time_ms >= kMinDateMs && event.time_ms <= kMaxDateMs ? event.time_ms : now_unix_ms();
  return record;
}

std::map<int32_t, std::vector<size_t>> group_by_partition(const std::vector<SharedJobEvent>& events,
                                                          int32_t partitions) {
  // Indexes are added in batch order, so events of one job, which share a partition, keep their
  // order; across partitions it can change. Jobs A, B, A with A in partition 1 and B in 0 give {0:
  // [1], 1: [0, 2]}.
  std::map<int32_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < events.size(); ++i) groups[murmur2_partition(events[i]->job_id, partitions)].push_back(i);
  return groups;
}

std::string kafka_error_name(int code) {
  if (code < -1 || code > 105) return "Unknown(" + std::to_string(code) + ")";
  std::string name;
  bool upper = true;
  for (const char* p = kErrorNames[code + 1]; *p != '\0'; ++p) {
    if (*p == '_') {
      upper = true;
      continue;
    }
    name += upper ? *p : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    upper = false;
  }
  return name;
}

// Decides for Kind::Broker whether another attempt may help: 7 (RequestTimedOut) is listed, 10
// (MessageTooLarge) is not. A code missing from the list is treated as final, unknown ones
// included.
bool kafka_code_retriable(int code) {
  static constexpr int kRetriable[] = {2,  3,  5,  6,  7,  9,  13, 14, 15, 16, 19, 20, 41,
                                       51, 56, 70, 71, 74, 75, 78, 80, 83, 88, 89, 100};
  return std::find(std::begin(kRetriable), std::end(kRetriable), code) != std::end(kRetriable);
}

DeliveryOutcome classify_kafka_error(const KafkaFailure& failure) {
  using Kind = KafkaFailure::Kind;
  switch (failure.kind) {
    case Kind::SaslRequestFailed:
      return DeliveryOutcome::retryable("kafka connection broke during the SASL handshake");
    case Kind::Sasl:
      return DeliveryOutcome::rejected("kafka refused the SASL credentials");
    case Kind::Connection:
      return DeliveryOutcome::retryable("kafka brokers unreachable");
    case Kind::RequestIo:
      return DeliveryOutcome::retryable("kafka connection broke");
    case Kind::Request:
      return DeliveryOutcome::rejected("kafka request could not be encoded or its reply read");
    case Kind::ResponseMismatch:
      return DeliveryOutcome::retryable("kafka sent a response that did not fit the request");
    case Kind::Broker:
      if (kafka_code_retriable(failure.code)) {
        return DeliveryOutcome::retryable("kafka error: " + kafka_error_name(failure.code));
      }
      return DeliveryOutcome::rejected("kafka refused the batch: " + kafka_error_name(failure.code));
    case Kind::RetriesExhausted:
      return DeliveryOutcome::retryable("kafka stayed unavailable for the whole batch budget");
    case Kind::TimedOut:
      return DeliveryOutcome::retryable("kafka timed out");
  }
  return DeliveryOutcome::rejected("kafka refused the batch");
}

// connecting changes the reading of the same code: a transport error means unreachable brokers
// while connecting and a broken connection afterwards. An unlisted client error is retryable while
// connecting and final once records are being sent. Callers pass real errors only, since 0 would
// become a broker error.
KafkaFailure kafka_failure_from_client(int rd_error, bool connecting) {
  using Kind = KafkaFailure::Kind;
  switch (rd_error) {
    case 33:  // UnsupportedSaslMechanism
    case 34:  // IllegalSaslState
    case 58:  // SaslAuthenticationFailed
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
      return {Kind::Sasl};
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
      return {connecting ? Kind::Connection : Kind::RequestIo};
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__SSL:
      return {Kind::Connection};
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
      return {Kind::RetriesExhausted};
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__QUEUE_FULL:
      return {Kind::TimedOut};
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
      // 3 is in the retriable list, so a topic that does not exist yet is tried again.
      return {Kind::Broker, 3};  // UnknownTopicOrPartition
    case RD_KAFKA_RESP_ERR__INCONSISTENT:
      return {Kind::ResponseMismatch};
    default:
      break;
  }
  // The protocol's own codes start at -1, and librdkafka's local ones lie well below it. 10
  // becomes {Broker, 10}, which is rejected as MessageTooLarge.
  if (rd_error >= -1) return {Kind::Broker, rd_error};
  return {connecting ? Kind::Connection : Kind::Request};
}

std::expected<int32_t, DeliveryOutcome> check_topic_partitions(const std::string& topic,
                                                               std::optional<std::vector<int32_t>> ids) {
  if (!ids || ids->empty()) {
    return std::unexpected(DeliveryOutcome::retryable("kafka topic '" + topic + "' is not in the cluster metadata"));
  }
  std::sort(ids->begin(), ids->end());
  const auto n = static_cast<int32_t>(ids->size());
  // The murmur2 result is used directly as a partition id, so the ids must be exactly 0 to n - 1.
  // {0, 2} fails at index 1, which holds 2; a duplicate as in {0, 0} fails there too.
  for (int32_t i = 0; i < n; ++i) {
    if ((*ids)[static_cast<size_t>(i)] != i) {
      return std::unexpected(DeliveryOutcome::retryable("kafka topic '" + topic +
                                                        "' reported partitions that are not 0.." + std::to_string(n)));
    }
  }
  return n;
}

std::expected<std::unique_ptr<KafkaSink>, EventsConfigError> build_kafka_sink_with(const KafkaSinkConfig& config,
                                                                                   const std::string& source,
                                                                                   KafkaClientKnobs knobs) {
  auto fail = [&](std::string message) {
    return std::unexpected(EventsConfigError::sink_build(config.name, std::move(message)));
  };
  if (config.tls) {
    // The certificates are loaded only to prove them usable and then dropped; the client reads the
    // file itself through ssl.ca.location. A bad file is thus a configuration error and not a
    // failed delivery later.
    auto tls = load_ca_certificates(config.ca_file);
    if (!tls) return fail(tls.error());
  }
  std::unique_ptr<KafkaSink> sink(new KafkaSink());
  if (config.sasl) {
    // Read once here, so a variable changed later has no effect on this sink. The messages name
    // the variable, never its content.
    auto user = read_credential(config.sasl->username_env);
    if (!user) return fail("sasl.username_env names '" + config.sasl->username_env + "', which is unset or empty");
    auto password = read_credential(config.sasl->password_env);
    if (!password) return fail("sasl.password_env names '" + config.sasl->password_env + "', which is unset or empty");
    sink->sasl_mechanism_ = config.sasl->mechanism;
    sink->sasl_username_ = std::move(*user);
    sink->sasl_password_ = std::move(*password);
  }
  sink->brokers_ = config.brokers;
  sink->topic_ = config.topic;
  sink->source_ = source;
  sink->tls_ = config.tls;
  if (config.tls) sink->ca_file_ = config.ca_file;
  sink->timeout_ms_ = config.timeout_ms;
  sink->include_payload_ = config.include_payload;
  sink->knobs_ = knobs;
  return sink;
}

SinkBuildResult build_kafka_sink(const KafkaSinkConfig& config, const std::string& source) {
  auto sink = build_kafka_sink_with(config, source, {});
  if (!sink) return std::unexpected(sink.error());
  return std::unique_ptr<EventSink>(std::move(*sink));
}

// Defined here because Producer is complete only in this source file, and the unique_ptr in
// producer_ needs the complete type to delete it.
KafkaSink::~KafkaSink() = default;

std::vector<std::pair<std::string, std::string>> KafkaSink::settings() const {
  std::string brokers;
  for (const auto& b : brokers_) brokers += (brokers.empty() ? "" : ",") + b;
  // The client's own retries stand for the retry policy: 100 ms apart, as
  // many as the budget holds, and no record outlives the budget.
  const uint64_t retries = knobs_.retries ? static_cast<uint64_t>(*knobs_.retries) : std::max<uint64_t>(1, timeout_ms_ / 100);
  // acks -1 reports a record as delivered only when all in-sync replicas have it. With a 5000 ms
  // budget message.timeout.ms is 5000 and retries is 50, unless knobs_ sets the number; a budget
  // under 100 ms still gets one retry.
  std::vector<std::pair<std::string, std::string>> s = {
      {"bootstrap.servers", brokers},
      {"client.id", "tarvon-events"},
      {"acks", "-1"},
      {"compression.codec", "none"},
      {"request.timeout.ms", "30000"},
      {"message.timeout.ms", client_ms(timeout_ms_)},
      {"retry.backoff.ms", "100"},
      {"retries", client_ms(retries)},
      {"log.connection.close", "false"},
  };
  const char* protocol = tls_ ? (sasl_mechanism_ ? "sasl_ssl" : "ssl") : (sasl_mechanism_ ? "sasl_plaintext" : "plaintext");
  s.emplace_back("security.protocol", protocol);
  // The CA file, or the system's trust store ("probe": its usual bundle
  // paths).
  if (tls_) s.emplace_back("ssl.ca.location", ca_file_ ? *ca_file_ : "probe");
  if (sasl_mechanism_) {
    const char* mechanism = *sasl_mechanism_ == SaslMechanism::Plain         ? "PLAIN"
                            : *sasl_mechanism_ == SaslMechanism::ScramSha256 ? "SCRAM-SHA-256"
                                                                             : "SCRAM-SHA-512";
    s.emplace_back("sasl.mechanisms", mechanism);
    s.emplace_back("sasl.username", sasl_username_);
    s.emplace_back("sasl.password", sasl_password_);
  }
  return s;
}

// Works on the list connect() uses, so the two cannot drift apart; another secret setting would
// need its own mask here. The user name is shown.
std::vector<std::pair<std::string, std::string>> KafkaSink::settings_for_display() const {
  auto s = settings();
  for (auto& [name, value] : s) {
    if (name == "sasl.password") value = "(set)";
  }
  return s;
}

std::expected<std::unique_ptr<KafkaSink::Producer>, DeliveryOutcome> KafkaSink::connect(int64_t deadline_rep) {
  const Steady::time_point deadline{Steady::duration(deadline_rep)};
  // conf is ours until rd_kafka_new succeeds and takes it over, so both error returns before that
  // destroy it and the code after must not.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [name, value] : settings()) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      // The client's text names the setting, never the value.
      return std::unexpected(DeliveryOutcome::rejected("kafka client refused the setting " + name));
    }
  }
  auto producer = std::make_unique<Producer>();
  rd_kafka_conf_set_log_cb(conf, on_client_log);
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  rd_kafka_conf_set_error_cb(conf, on_client_error);
  rd_kafka_conf_set_opaque(conf, producer.get());
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(DeliveryOutcome::retryable("could not start a runtime: kafka client could not be created"));
  }
  // Stored at once, so that every return below releases the handle through ~Producer.
  producer->rk = rk;
  ++connects_;

  // The metadata read is the connect: a broker not reached (yet) is tried
  // again 100 ms later until the budget is spent, unless the client has
  // reported that the SASL exchange failed. The client reports that only
  // between calls, while a read waits out its whole time limit, so the
  // reads are given growing slices of the budget (200 ms, doubling).
  auto sasl_failed = [&]() -> std::optional<DeliveryOutcome> {
    rd_kafka_poll(rk, 0);
    const int kind = producer->sasl_failure.load();
    if (kind == 0) return std::nullopt;
    return classify_kafka_error({static_cast<KafkaFailure::Kind>(kind - 1)});
  };
  const rd_kafka_metadata_t* md = nullptr;
  ++metadata_reads_;
  int64_t slice_ms = 200;
  while (true) {
    // With a 1000 ms budget and no answer, the reads wait 200 and 400 ms with pauses of up to 100
    // ms after each, and the third is cut from 800 to the roughly 200 ms left.
    const int64_t wait_ms = std::min(slice_ms, left_ms(deadline));
    slice_ms = std::min<int64_t>(slice_ms * 2, INT_MAX);
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 1, nullptr, &md, static_cast<int>(wait_ms));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    // Asked before the deadline, so refused credentials are reported as final even when the budget
    // is spent as well.
    if (auto sasl = sasl_failed()) return std::unexpected(*sasl);
    if (Steady::now() >= deadline) {
      return std::unexpected(DeliveryOutcome::retryable("kafka did not answer within " + std::to_string(timeout_ms_) +
                                                        " ms"));
    }
    KafkaFailure failure = kafka_failure_from_client(err, true);
    if (failure.kind != KafkaFailure::Kind::Connection && failure.kind != KafkaFailure::Kind::TimedOut) {
      return std::unexpected(classify_kafka_error(failure));
    }
    // The pause between tries is a poll, so error reports arriving in it reach on_client_error
    // before the check below.
    rd_kafka_poll(rk, static_cast<int>(std::min<int64_t>(100, left_ms(deadline))));
    if (auto sasl = sasl_failed()) return std::unexpected(*sasl);
  }
  std::optional<std::vector<int32_t>> ids;
  for (int t = 0; t < md->topic_cnt; ++t) {
    const auto& topic = md->topics[t];
    // A topic entry that carries an error is skipped like a missing one, which leaves ids unset
    // and makes check_topic_partitions give a retryable answer.
    if (topic.topic == nullptr || topic_ != topic.topic || topic.err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    ids.emplace();
    for (int p = 0; p < topic.partition_cnt; ++p) ids->push_back(topic.partitions[p].id);
  }
  rd_kafka_metadata_destroy(md);
  auto n = check_topic_partitions(topic_, std::move(ids));
  if (!n) return std::unexpected(n.error());
  producer->partitions = *n;
  return producer;
}

DeliveryOutcome KafkaSink::deliver(const std::vector<SharedJobEvent>& events) {
  // A budget too long for the clock ends at the clock's last instant.
  const Steady::time_point deadline =
      deadline_after(std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(timeout_ms_, INT64_MAX))));
  auto did_not_answer = [&] {
    return DeliveryOutcome::retryable("kafka did not answer within " + std::to_string(timeout_ms_) + " ms");
  };
  // Taken out of the member for the length of the batch: a failing return leaves producer_ empty,
  // and the next batch starts with a new connection.
  std::unique_ptr<Producer> producer = std::move(producer_);
  if (!producer) {
    auto made = connect(deadline.time_since_epoch().count());
    if (!made) return made.error();
    producer = std::move(*made);
  }
  rd_kafka_t* rk = producer->rk;
  // Sized once and never grown, because the client keeps the addresses of the slots. results is
  // declared after producer and would be destroyed before it, so each failing return resets
  // producer by hand while the slots that ~Producer's reports write to still exist.
  std::vector<int> results(events.size(), kPending);
  for (const auto& [partition, indexes] : group_by_partition(events, producer->partitions)) {
    for (size_t i : indexes) {
      KafkaRecord record = build_kafka_record(*events[i], source_, include_payload_);
      // The partition is given explicitly, so the client's own partitioner is not asked.
      // RD_KAFKA_MSG_F_COPY is needed because record ends with this iteration while the client
      // sends later; the header length -1 means a NUL-terminated string.
      rd_kafka_resp_err_t err = rd_kafka_producev(
          rk, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_PARTITION(partition),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(record.key.data(), record.key.size()),
          RD_KAFKA_V_VALUE(record.value.data(), record.value.size()),
          RD_KAFKA_V_HEADER("content-type", kKafkaContentType, -1), RD_KAFKA_V_TIMESTAMP(record.timestamp_ms),
          RD_KAFKA_V_OPAQUE(&results[i]), RD_KAFKA_V_END);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        producer.reset();  // purges what this batch queued
        return classify_kafka_error(kafka_failure_from_client(err, false));
      }
    }
    // The partition's records are acknowledged (or failed) before the next
    // partition is produced: the first failure leaves the rest unsent.
    auto pending = [&] {
      return std::any_of(indexes.begin(), indexes.end(), [&](size_t i) { return results[i] == kPending; });
    };
    while (pending() && Steady::now() < deadline) rd_kafka_poll(rk, static_cast<int>(std::min<int64_t>(left_ms(deadline), 100)));
    if (pending()) {
      producer.reset();
      return did_not_answer();
    }
    // The first failed record in batch order gives the answer for the whole batch; later failures
    // in the partition are not looked at.
    for (size_t i : indexes) {
      if (results[i] == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
      const int err = results[i];
      producer.reset();
      // The client's record time-out is as long as the batch budget. When both are over, the
      // answer names the budget; a record that expired earlier is reported as RetriesExhausted.
      if (err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT && Steady::now() >= deadline) return did_not_answer();
      return classify_kafka_error(kafka_failure_from_client(err, false));
    }
  }
  producer_ = std::move(producer);
  return DeliveryOutcome::delivered();
}

}  // namespace tarvon
