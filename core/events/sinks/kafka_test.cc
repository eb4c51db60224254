/*
 * Checks the Kafka sink in two layers. The first tests call its free functions and a sink's
 * displayed settings directly, with no broker involved. The later ones run whole deliveries
 * against librdkafka's mock cluster: a test starts a MockCluster, usually creates a topic, builds
 * a sink through kafka_config() and kafka_sink(), injects a fault where one is wanted, and
 * compares the outcome. Several then look at the connect count or at whether a producer is still
 * held, since reuse and dropping of the handle do not show in the outcome. Where it matters what
 * reached the topic, a separate consumer reads the records back.
 */
#include "core/events/sinks/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "core/events/cloud_event.h"
#include "core/events/sinks/murmur2.h"

namespace tarvon {
namespace {

// The mock selects the requests to fail by their Kafka protocol number. Produce is 0, so injected
// errors leave connecting and metadata reads untouched.
constexpr int kProduceApiKey = 0;

// Makes names for environment variables, which the whole process shares; the process id and a
// random number keep them clear of variables already set. The "x" keeps the two numbers apart:
// without it 12 and 34 would read the same as 1 and 234.
std::string unique(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(getpid()) + "x" + std::to_string(rd() % 1000000);
}

// Only the job id varies between events, because it alone is the record key and so decides the
// partition.
SharedJobEvent event(const std::string& job) {
  return std::make_shared<JobEvent>(JobEvent::make(JobEventKind::Completed, job, std::nullopt, "emails", "send"));
}

// A job id whose partition among n is p.
std::string job_on(int32_t p, int32_t n, const std::string& prefix) {
  // The search has no upper bound: p must lie in 0..n-1, or no id ever matches. With small n a few
  // tries are enough.
  for (int i = 0;; ++i) {
    std::string id = prefix + std::to_string(i);
    if (murmur2_partition(id, n) == p) return id;
  }
}

// ---- partitioner, records, classification -------------------------------

TEST(KafkaMurmur2Test, MatchesTheKnownValueAndTheClientsPartitioner) {
  // Fixed values catch a mistake that a comparison of two implementations could share. 479470107
  // is below 2^31, so Kafka's clearing of the sign bit leaves it alone; modulo 6 it gives 3,
  // modulo 3 it gives 0.
  EXPECT_EQ(murmur2("abc"), 479470107u);
  EXPECT_EQ(murmur2_partition("abc", 6), 3);
  EXPECT_EQ(murmur2_partition("abc", 3), 0);
  // The fixed seed repeats the same keys on each run, so the index printed on a failure identifies
  // the key.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths from 0 to 39 reach each possible tail after murmur2's four-byte blocks, and byte
    // values above 127 show up any sign extension.
    std::string key(rng() % 40, '\0');
    for (char& c : key) c = static_cast<char>(rng() % 256);
    const int32_t n = 1 + static_cast<int32_t>(rng() % 64);
    if (key.empty()) continue;  // the client picks at random for no key
    // The topic and opaque pointers may be null: for a key that is not empty this partitioner only
    // hashes the bytes and takes the modulus.
    ASSERT_EQ(murmur2_partition(key, n),
              rd_kafka_msg_partitioner_murmur2(nullptr, key.data(), key.size(), n, nullptr, nullptr))
        << i;
  }
}

TEST(KafkaRecordTest, GroupsPerPartitionAscendingInBatchOrder) {
  const std::string a = job_on(2, 3, "a"), b = job_on(0, 3, "b");
  // Indexes 0 and 2 share partition 2 and index 1 goes to partition 0. Partition 1 gets no event
  // and must be absent from the map, not present with an empty list.
  auto groups = group_by_partition({event(a), event(b), event(a)}, 3);
  EXPECT_EQ(groups, (std::map<int32_t, std::vector<size_t>>{{0, {1}}, {2, {0, 2}}}));
}

TEST(KafkaRecordTest, RecordCarriesKeyDocumentAndTime) {
  auto ev = JobEvent::make(JobEventKind::Failed, "job-1", std::string("ns"), "q", "t");
  ev.time_ms = -1500;  // before the epoch stays as it is
  KafkaRecord r = build_kafka_record(ev, "/src", false);
  EXPECT_EQ(r.key, "job-1");
  EXPECT_EQ(r.timestamp_ms, -1500);
  EXPECT_EQ(nlohmann::json::parse(r.value)["id"], cloud_event_id(ev));
  ev.time_ms = INT64_MAX;  // no date: now instead
  EXPECT_GT(build_kafka_record(ev, "/src", false).timestamp_ms, 1700000000000);
}

TEST(KafkaClassificationTest, ErrorNamesAndAnswers) {
  using K = DeliveryOutcome::Kind;
  using F = KafkaFailure::Kind;
  // Broker codes are split by whether a later attempt may succeed: 7, 3 and 100 are retried, 10,
  // -1 and 105 are not. 120 has no name, so its number is printed, and it counts as a refusal. The
  // other kinds carry no code, and their answer depends on the kind alone.
  struct Case {
    KafkaFailure failure;
    K kind;
    std::string reason;
  } cases[] = {
      {{F::Broker, 7}, K::Retryable, "kafka error: RequestTimedOut"},
      {{F::Broker, 3}, K::Retryable, "kafka error: UnknownTopicOrPartition"},
      {{F::Broker, 100}, K::Retryable, "kafka error: UnknownTopicId"},
      {{F::Broker, 10}, K::Rejected, "kafka refused the batch: MessageTooLarge"},
      {{F::Broker, -1}, K::Rejected, "kafka refused the batch: UnknownServerError"},
      {{F::Broker, 120}, K::Rejected, "kafka refused the batch: Unknown(120)"},
      {{F::Broker, 105}, K::Rejected, "kafka refused the batch: TransactionalIdNotFound"},
      {{F::SaslRequestFailed}, K::Retryable, "kafka connection broke during the SASL handshake"},
      {{F::Sasl}, K::Rejected, "kafka refused the SASL credentials"},
      {{F::Connection}, K::Retryable, "kafka brokers unreachable"},
      {{F::RequestIo}, K::Retryable, "kafka connection broke"},
      {{F::Request}, K::Rejected, "kafka request could not be encoded or its reply read"},
      {{F::ResponseMismatch}, K::Retryable, "kafka sent a response that did not fit the request"},
      {{F::RetriesExhausted}, K::Retryable, "kafka stayed unavailable for the whole batch budget"},
      {{F::TimedOut}, K::Retryable, "kafka timed out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_kafka_error(c.failure), (DeliveryOutcome{c.kind, c.reason}));
  }
}

TEST(KafkaClassificationTest, ClientErrorsMapByMeaning) {
  using F = KafkaFailure::Kind;
  // The same transport error means Connection while connecting and RequestIo afterwards. The
  // client's local "unknown partition" is turned into broker code 3, so it gets the retryable
  // answer of that code. RD_KAFKA_RESP_ERR_UNKNOWN is -1, which lies outside the local range below
  // -100 and therefore stays a broker code.
  struct Case {
    int rd_error;
    bool connecting;
    F kind;
    int code;
  } cases[] = {
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, true, F::Sasl, 0},
      {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED, true, F::Sasl, 0},
      {RD_KAFKA_RESP_ERR__TRANSPORT, true, F::Connection, 0},
      {RD_KAFKA_RESP_ERR__TRANSPORT, false, F::RequestIo, 0},
      {RD_KAFKA_RESP_ERR__SSL, true, F::Connection, 0},
      {RD_KAFKA_RESP_ERR__RESOLVE, true, F::Connection, 0},
      {RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, false, F::RetriesExhausted, 0},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, false, F::TimedOut, 0},
      {RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, false, F::Broker, 3},
      {RD_KAFKA_RESP_ERR__BAD_MSG, false, F::Request, 0},
      {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, false, F::Broker, 10},
      {RD_KAFKA_RESP_ERR_UNKNOWN, false, F::Broker, -1},
  };
  for (const auto& c : cases) {
    auto f = kafka_failure_from_client(c.rd_error, c.connecting);
    EXPECT_EQ(f.kind, c.kind) << c.rd_error;
    // The code has a meaning only for Broker failures, so it is not compared for the others.
    if (c.kind == F::Broker) {
      EXPECT_EQ(f.code, c.code) << c.rd_error;
    }
  }
}

TEST(KafkaClassificationTest, TopicPartitionChecks) {
  // The order of the ids does not matter: 2, 0, 1 cover 0..2 without a gap and give a count of 3.
  EXPECT_EQ(check_topic_partitions("t", std::vector<int32_t>{2, 0, 1}), 3);
  // Three ids again, but 2 is missing, so checking the count alone would not be enough.
  EXPECT_EQ(check_topic_partitions("t", std::vector<int32_t>{0, 1, 3}).error(),
            DeliveryOutcome::retryable("kafka topic 't' reported partitions that are not 0..3"));
  EXPECT_EQ(check_topic_partitions("t", std::nullopt).error(),
            DeliveryOutcome::retryable("kafka topic 't' is not in the cluster metadata"));
  // An empty list gets the same answer as no list at all; a partition count of 0 is never
  // returned.
  EXPECT_EQ(check_topic_partitions("t", std::vector<int32_t>{}).error(),
            DeliveryOutcome::retryable("kafka topic 't' is not in the cluster metadata"));
}

TEST(KafkaSinkBuildTest, ConstructionTextsAndSettings) {
  const std::string user = unique("TARVON_TEST_KAFKA_USER_"), pass = unique("TARVON_TEST_KAFKA_PASS_");
  KafkaSinkConfig c;
  c.name = "k";
  c.brokers = {"b1:9092", "b2:9092"};
  c.topic = "events";
  // The configuration holds the names of the environment variables, not the credentials, which is
  // why the error below can quote the name.
  c.sasl = KafkaSasl{SaslMechanism::ScramSha512, user, pass};
  setenv(user.c_str(), "alice", 1);
  // Only the password is missing, so the error has to name that variable and not the user's.
  unsetenv(pass.c_str());
  auto built = build_kafka_sink_with(c, "/src", {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(), "events sink 'k': sasl.password_env names '" + pass + "', which is unset or empty");

  c.tls = true;  // the CA file is read first
  c.ca_file = "/nonexistent/ca.pem";
  // The password variable is still unset here, so two errors are possible; getting the one about
  // the file proves the order.
  built = build_kafka_sink_with(c, "/src", {});
  ASSERT_FALSE(built);
  // rfind from position 0 is a prefix test, which leaves the text after the path open.
  EXPECT_EQ(built.error().text().rfind("events sink 'k': ca_file '/nonexistent/ca.pem'", 0), 0u)
      << built.error().text();

  c.tls = false;  // without TLS the CA file is not read
  setenv(pass.c_str(), " secret ", 1);
  built = build_kafka_sink_with(c, "/src", {});
  ASSERT_TRUE(built) << built.error().text();
  auto settings = (*built)->settings_for_display();
  // Captures settings by reference, so the same lambda reads the second sink's settings once the
  // vector is reassigned below. "(absent)" tells a setting that was not passed from one passed
  // with an empty value.
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : settings) {
      if (n == name) return v;
    }
    return std::string("(absent)");
  };
  EXPECT_EQ(value("bootstrap.servers"), "b1:9092,b2:9092");
  EXPECT_EQ(value("client.id"), "tarvon-events");
  EXPECT_EQ(value("acks"), "-1");
  EXPECT_EQ(value("compression.codec"), "none");
  EXPECT_EQ(value("security.protocol"), "sasl_plaintext");
  EXPECT_EQ(value("sasl.mechanisms"), "SCRAM-SHA-512");
  EXPECT_EQ(value("sasl.username"), "alice");
  EXPECT_EQ(value("sasl.password"), "(set)");
  // ca_file is still configured at this point, but without TLS it must not reach the client.
  EXPECT_EQ(value("ssl.ca.location"), "(absent)");
  EXPECT_EQ(value("debug"), "(absent)");

  c.tls = true;  // TLS without a CA file trusts the system's store
  c.ca_file.reset();
  built = build_kafka_sink_with(c, "/src", {});
  ASSERT_TRUE(built) << built.error().text();
  settings = (*built)->settings_for_display();
  EXPECT_EQ(value("security.protocol"), "sasl_ssl");
  // "probe" makes librdkafka look for the CA certificates in the system's usual places.
  EXPECT_EQ(value("ssl.ca.location"), "probe");
}

// ---- against librdkafka's mock cluster ----------------------------------

struct MockCluster {
  // This producer sends nothing; it only hosts the mock cluster, which cannot exist without a
  // client handle.
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* mc = nullptr;
  // The mock numbers its brokers from 1, so the tests address them as 1 and 2.
  explicit MockCluster(int brokers) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    // On success the new handle takes over conf, so conf is not destroyed here.
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    mc = rd_kafka_mock_cluster_new(rk, brokers);
  }
  ~MockCluster() {
    // The cluster runs on rk's resources, so it has to go before the handle.
    rd_kafka_mock_cluster_destroy(mc);
    rd_kafka_destroy(rk);
  }
  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(mc); }

  struct Read {
    std::string key;
    int32_t partition;
    std::string content_type;
    int64_t timestamp;
  };
  // Every record of the topic's first `partitions` partitions, waiting for
  // `expected` of them.
  std::vector<Read> read_back(const std::string& topic, int32_t partitions, size_t expected) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps().c_str(), err, sizeof err);
    // The client needs a group id before it accepts an assignment, although the partitions are
    // named by hand and no group balancing takes place.
    rd_kafka_conf_set(conf, "group.id", "readback", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
    for (int32_t p = 0; p < partitions; ++p) {
      // Starting at the beginning makes records visible that were produced before this consumer
      // existed, on each call anew.
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(consumer, list);
    // The client keeps its own copy of the assignment, so the list can be freed at once.
    rd_kafka_topic_partition_list_destroy(list);
    std::vector<Read> out;
    // At most 100 polls of up to 100 ms, about ten seconds. Running out is no error here: the
    // caller gets what has arrived and sees the shortfall in the size. The result never holds more
    // than `expected` records.
    for (int i = 0; i < 100 && out.size() < expected; ++i) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        Read r;
        // Key and header bytes belong to the message, so they are copied before it is destroyed
        // below.
        r.key = std::string(static_cast<const char*>(m->key), m->key_len);
        r.partition = m->partition;
        rd_kafka_headers_t* headers = nullptr;
        const void* value = nullptr;
        size_t size = 0;
        // A record without the header keeps an empty content_type, which then fails the caller's
        // comparison.
        if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR &&
            rd_kafka_header_get_last(headers, "content-type", &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR) {
          r.content_type = std::string(static_cast<const char*>(value), size);
        }
        rd_kafka_timestamp_type_t type;
        r.timestamp = rd_kafka_message_timestamp(m, &type);
        out.push_back(r);
      }
      rd_kafka_message_destroy(m);
    }
    rd_kafka_consumer_close(consumer);
    rd_kafka_destroy(consumer);
    return out;
  }
};

KafkaSinkConfig kafka_config(const MockCluster& cluster, const std::string& topic, uint64_t timeout_ms = 5000) {
  KafkaSinkConfig c;
  c.name = "k";
  // The mock returns its addresses as one comma-separated string. A single entry can hold it,
  // because the sink joins its brokers with commas anyway.
  c.brokers = {cluster.bootstraps()};
  c.topic = topic;
  c.timeout_ms = timeout_ms;
  return c;
}

// ASSERT macros work only in functions returning void, so a failed build is reported with EXPECT
// and answered with null; callers must check the pointer before using it.
std::unique_ptr<KafkaSink> kafka_sink(const KafkaSinkConfig& c, KafkaClientKnobs knobs = {}) {
  auto sink = build_kafka_sink_with(c, "/tests", knobs);
  EXPECT_TRUE(sink) << (sink ? "" : sink.error().text());
  return sink ? std::move(*sink) : nullptr;
}

TEST(KafkaSinkMockTest, RecordsReadBackWithKeyPartitionHeaderAndTime) {
  MockCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "events", 4, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto sink = kafka_sink(kafka_config(cluster, "events"));
  ASSERT_TRUE(sink);
  std::vector<SharedJobEvent> batch = {event("job-a"), event("job-b"), event("job-c")};
  EXPECT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());
  auto records = cluster.read_back("events", 4, 3);
  ASSERT_EQ(records.size(), 3u);
  // Records of different partitions may come back in any order, so each is checked by its own key
  // and not by its position.
  for (const auto& r : records) {
    EXPECT_EQ(r.partition, murmur2_partition(r.key, 4)) << r.key;
    EXPECT_EQ(r.content_type, "application/cloudevents+json");
    // The last letter of the key gives the batch index: "job-a" is 0 and "job-c" is 2.
    EXPECT_EQ(r.timestamp, batch[static_cast<size_t>(r.key.back() - 'a')]->time_ms);
  }
  // The next delivery reuses the producer: no connect, no metadata read.
  EXPECT_EQ(sink->deliver({event("job-d")}), DeliveryOutcome::delivered());
  EXPECT_EQ(sink->connects(), 1u);
  EXPECT_EQ(sink->metadata_reads(), 1u);
}

TEST(KafkaSinkMockTest, RequestTimedOutOnOnePartitionIsRetryableAndTheOtherPartitionsRecordStays) {
  MockCluster cluster(2);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "split", 2, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  // Each partition gets its own leader, partition 0 on broker 1 and partition 1 on broker 2, so a
  // fault on broker 2 reaches only b's record.
  rd_kafka_mock_partition_set_leader(cluster.mc, "split", 0, 1);
  rd_kafka_mock_partition_set_leader(cluster.mc, "split", 1, 2);
  // With zero retries the injected error comes through. Otherwise the client would try again,
  // succeed and hide it.
  auto sink = kafka_sink(kafka_config(cluster, "split"), KafkaClientKnobs{0});
  ASSERT_TRUE(sink);
  const std::string a = job_on(0, 2, "a"), b = job_on(1, 2, "b");
  EXPECT_EQ(sink->deliver({event(a)}), DeliveryOutcome::delivered());
  // A single error is queued, without delay; the failing batch uses it up, so the last delivery of
  // b goes through.
  rd_kafka_mock_broker_push_request_error_rtts(cluster.mc, 2, kProduceApiKey, 1,
                                               RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, 0);
  // b stands first in the batch, but partition 0 is produced first, so a's record is already
  // stored when partition 1 fails.
  EXPECT_EQ(sink->deliver({event(b), event(a)}), DeliveryOutcome::retryable("kafka error: RequestTimedOut"));
  EXPECT_FALSE(sink->has_producer());
  // One record comes from the first delivery and one from the failed batch. Asking for one
  // partition limits the read to partition 0.
  EXPECT_EQ(cluster.read_back("split", 1, 2).size(), 2u);  // both of a's records, on partition 0
  EXPECT_EQ(sink->deliver({event(b)}), DeliveryOutcome::delivered());
  EXPECT_EQ(sink->connects(), 2u);
}

TEST(KafkaSinkMockTest, MessageTooLargeIsRejected) {
  MockCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "big", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto sink = kafka_sink(kafka_config(cluster, "big"));
  ASSERT_TRUE(sink);
  // Only one error is queued and the retry count is left at its default, so a client that retried
  // would succeed. The refusal shows that this code is final at once.
  rd_kafka_mock_push_request_errors(cluster.mc, kProduceApiKey, 1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  EXPECT_EQ(sink->deliver({event("j")}), DeliveryOutcome::rejected("kafka refused the batch: MessageTooLarge"));
}

TEST(KafkaSinkMockTest, AMissingTopicIsRetryable) {
  MockCluster cluster(1);
  auto sink = kafka_sink(kafka_config(cluster, "absent"));
  ASSERT_TRUE(sink);
  // The answer is the one check_topic_partitions() gives for a topic without metadata, and it is
  // retryable because the topic may be created later.
  EXPECT_EQ(sink->deliver({event("j")}),
            DeliveryOutcome::retryable("kafka topic 'absent' is not in the cluster metadata"));
}

TEST(KafkaSinkMockTest, ASlowBrokerRunsOutTheDeadlineAndTheNextDeliveryReconnects) {
  MockCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "slow", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto sink = kafka_sink(kafka_config(cluster, "slow", 1500));
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({event("j1")}), DeliveryOutcome::delivered());
  // 4000 ms is well beyond the 1500 ms budget, so the sink's own deadline ends the delivery and
  // its text names the configured limit.
  rd_kafka_mock_broker_set_rtt(cluster.mc, 1, 4000);
  EXPECT_EQ(sink->deliver({event("j2")}), DeliveryOutcome::retryable("kafka did not answer within 1500 ms"));
  EXPECT_FALSE(sink->has_producer());
  rd_kafka_mock_broker_set_rtt(cluster.mc, 1, 0);
  EXPECT_EQ(sink->deliver({event("j3")}), DeliveryOutcome::delivered());
  // j1 and j2 shared the first producer; j3 needed a second one, because the missed deadline
  // dropped it.
  EXPECT_EQ(sink->connects(), 2u);
}

TEST(KafkaSinkMockTest, ABrokerDownIsRetriedThenDeliveredWhenItIsUp) {
  MockCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "updown", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto sink = kafka_sink(kafka_config(cluster, "updown", 3000));
  ASSERT_TRUE(sink);
  rd_kafka_mock_broker_set_down(cluster.mc, 1);
  auto outcome = sink->deliver({event("j1")});
  // Only the kind is compared, with the reason printed on failure: the point is that the batch may
  // be sent again, whichever text comes with it.
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Retryable) << outcome.reason;
  rd_kafka_mock_broker_set_up(cluster.mc, 1);
  EXPECT_EQ(sink->deliver({event("j1")}), DeliveryOutcome::delivered());
}

TEST(KafkaSinkMockTest, TheLargestTimeoutsStillDeliver) {
  MockCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "patient", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  // Any time limit the configuration accepts bounds a delivery; one the
  // clock or the client cannot count stands for "no sooner than that".
  for (uint64_t timeout_ms : {uint64_t{2147483648}, uint64_t{1} << 62, UINT64_MAX}) {
    // 2147483648 is one more than a 32-bit int holds, 2^62 fits a signed 64-bit integer but
    // overflows it when multiplied by 1000, and UINT64_MAX does not fit one at all.
    auto sink = kafka_sink(kafka_config(cluster, "patient", timeout_ms));
    ASSERT_TRUE(sink);
    // The first job goes through connecting and the metadata read, the second through the kept
    // producer, so the limit is tried on both paths.
    for (const char* job : {"j", "k"}) {
      const DeliveryOutcome outcome = sink->deliver({event(job)});
      EXPECT_EQ(outcome, DeliveryOutcome::delivered()) << timeout_ms << ": " << outcome.reason;
    }
  }
}

TEST(KafkaSinkMockTest, ASaslExchangeTheBrokerDoesNotOfferIsRejected) {
  MockCluster cluster(1);  // the mock offers no SASL mechanism
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.mc, "sasl", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  const std::string user = unique("TARVON_TEST_KAFKA_USER_"), pass = unique("TARVON_TEST_KAFKA_PASS_");
  // Both variables are set, so building the sink succeeds and the failure can only appear in
  // deliver(), when the client first connects.
  setenv(user.c_str(), "alice", 1);
  setenv(pass.c_str(), "secret", 1);
  auto config = kafka_config(cluster, "sasl");
  config.sasl = KafkaSasl{SaslMechanism::Plain, user, pass};
  auto sink = kafka_sink(config);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({event("j")}), DeliveryOutcome::rejected("kafka refused the SASL credentials"));
  EXPECT_FALSE(sink->has_producer());
}

}  // namespace
}  // namespace tarvon
