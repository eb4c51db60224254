// The Kafka sink: every job event of a batch becomes one record on the
// configured topic, keyed by the job id, on the partition Kafka's default
// partitioner chooses for that key (murmur2.h), with the event's CloudEvents
// document as its value, one "content-type" header and the event's time.
// Records are acknowledged by all in-sync replicas (acks -1), uncompressed.
//
// One producer handle per sink: the first delivery creates it, connects and
// reads the topic's metadata (partitions must be exactly 0..n-1); it is kept
// after a success, so later deliveries neither connect nor read metadata,
// and dropped after any failure or a missed deadline, its queues purged
// first so that records of an abandoned batch are not sent later behind the
// batch's retry. A batch is produced partition by partition in ascending
// order; the first failure decides. At least once: a batch failing half-way
// is sent again whole, and a consumer drops the repeats by their id.
//
// The SASL password appears in no reason or log record; the client logs
// through ours and never with debug contexts.
//
// Thread rule: deliver() is called by the sink's one delivery thread; the
// client's own threads run only while the producer handle lives.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/events_config.h"
#include "core/events/job_event.h"
#include "core/events/sink.h"

namespace tarvon {

// One event's record.
struct KafkaRecord {
  std::string key;    // the job id
  std::string value;  // the CloudEvents document, compact
  int64_t timestamp_ms = 0;
};

inline constexpr const char* kKafkaContentType = "application/cloudevents+json";

KafkaRecord build_kafka_record(const JobEvent& event, std::string_view source, bool include_payload);

// The batch's indexes per partition: partitions ascending, each list in
// batch order.
std::map<int32_t, std::vector<size_t>> group_by_partition(const std::vector<SharedJobEvent>& events,
                                                          int32_t partitions);

// The Kafka protocol's name of an error code in CamelCase ("MessageTooLarge"
// for 10, "UnknownServerError" for -1), "Unknown(120)" for a code without a
// name; and whether a broker answering it may succeed later.
std::string kafka_error_name(int code);
bool kafka_code_retriable(int code);

// A failure of the Kafka client, by meaning.
struct KafkaFailure {
  enum class Kind : uint8_t {
    SaslRequestFailed,  // a request of the SASL exchange failed
    Sasl,               // any other SASL failure (credentials, mechanism)
    Connection,         // no broker reachable, transport or TLS, metadata
    RequestIo,          // I/O error, or a connection already broken
    Request,            // a request that cannot be written or reply read
    ResponseMismatch,   // a response that does not fit its request
    Broker,             // a broker error with a protocol code
    RetriesExhausted,
    TimedOut,
  };
  Kind kind;
  int code = 0;  // Broker: the protocol code
};

DeliveryOutcome classify_kafka_error(const KafkaFailure& failure);

// A librdkafka error code (local, negative below -100, or a broker code)
// as a failure; `connecting` while the client is reaching the cluster.
KafkaFailure kafka_failure_from_client(int rd_error, bool connecting);

// The partition count of a topic whose metadata lists these ids, or the
// retryable answer when they are not exactly 0..n-1 (none: the topic is not
// in the metadata).
std::expected<int32_t, DeliveryOutcome> check_topic_partitions(const std::string& topic,
                                                               std::optional<std::vector<int32_t>> ids);

// Knobs the tests set: the client's retry count (production: enough for
// the whole budget at 100 ms backoff).
struct KafkaClientKnobs {
  std::optional<int> retries;
};

class KafkaSink final : public EventSink {
 public:
  ~KafkaSink() override;
  DeliveryOutcome deliver(const std::vector<SharedJobEvent>& events) override;

  // For the tests: how many producers were created and how many metadata
  // reads were made over the sink's life, and whether one is held now.
  uint64_t connects() const { return connects_; }
  uint64_t metadata_reads() const { return metadata_reads_; }
  bool has_producer() const { return producer_ != nullptr; }

  struct Producer;  // the librdkafka handle

  // The client settings, as name/value pairs (the password's value is
  // replaced by "(set)"), for the tests.
  std::vector<std::pair<std::string, std::string>> settings_for_display() const;

 private:
  friend std::expected<std::unique_ptr<KafkaSink>, EventsConfigError> build_kafka_sink_with(const KafkaSinkConfig&,
                                                                                             const std::string&,
                                                                                             KafkaClientKnobs);
  KafkaSink() = default;
  std::vector<std::pair<std::string, std::string>> settings() const;
  std::expected<std::unique_ptr<Producer>, DeliveryOutcome> connect(int64_t deadline_ms);

  std::vector<std::string> brokers_;
  std::string topic_;
  std::string source_;
  bool tls_ = false;
  std::optional<std::string> ca_file_;
  std::optional<SaslMechanism> sasl_mechanism_;
  std::string sasl_username_;
  std::string sasl_password_;
  uint64_t timeout_ms_ = 10000;
  bool include_payload_ = false;
  KafkaClientKnobs knobs_{};
  uint64_t connects_ = 0;
  uint64_t metadata_reads_ = 0;
  std::unique_ptr<Producer> producer_;
};

std::expected<std::unique_ptr<KafkaSink>, EventsConfigError> build_kafka_sink_with(const KafkaSinkConfig& config,
                                                                                   const std::string& source,
                                                                                   KafkaClientKnobs knobs);

// The factory's branch for "kafka".
SinkBuildResult build_kafka_sink(const KafkaSinkConfig& config, const std::string& source);

}  // namespace tarvon
