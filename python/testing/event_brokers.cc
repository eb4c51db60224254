// Doors of the test module to the brokers the NATS and Kafka event sinks
// write to, so that a Python test can set up a destination and read back
// what a worker delivered:
//   - a librdkafka mock cluster (the real client and protocol over
//     loopback) with a topic, and the records of that topic;
//   - a JetStream stream on a NATS server, and its stored messages.
// What is read back is a JSON text: a list of records or messages in the
// order the broker keeps them. Called through ctypes.PyDLL, with the
// interpreter lock held; the reads wait at most a few seconds.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <nats/nats.h>

#include <string>

#include <nlohmann/json.hpp>

#include "python/testing/testing_api.h"

namespace {

struct KafkaMock {
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* mc = nullptr;
};

PyObject* text_result(const std::string& text) { return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); }

}  // namespace

// A mock cluster of `brokers` brokers with `topic` of `partitions`
// partitions; its handle (free it with tarvon_testing_kafka_mock_stop).
TARVON_TESTING_API void* tarvon_testing_kafka_mock_start(int brokers, const char* topic, int partitions) {
  auto* mock = new KafkaMock();
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  mock->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  mock->mc = rd_kafka_mock_cluster_new(mock->rk, brokers);
  rd_kafka_mock_topic_create(mock->mc, topic, partitions, 1);
  return mock;
}

TARVON_TESTING_API PyObject* tarvon_testing_kafka_mock_bootstraps(void* handle) {
  return text_result(rd_kafka_mock_cluster_bootstraps(static_cast<KafkaMock*>(handle)->mc));
}

TARVON_TESTING_API void tarvon_testing_kafka_mock_stop(void* handle) {
  auto* mock = static_cast<KafkaMock*>(handle);
  rd_kafka_mock_cluster_destroy(mock->mc);
  rd_kafka_destroy(mock->rk);
  delete mock;
}

// Every record of the topic, [{"partition", "offset", "key", "value",
// "timestamp", "content_type"}], partition by partition in offset order;
// waits until `expected` records are read or about 5 s pass.
TARVON_TESTING_API PyObject* tarvon_testing_kafka_mock_read(void* handle, const char* topic, int partitions,
                                                           int expected) {
  auto* mock = static_cast<KafkaMock*>(handle);
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "bootstrap.servers", rd_kafka_mock_cluster_bootstraps(mock->mc), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "tarvon-test-readback", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list, topic, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(consumer, list);
  rd_kafka_topic_partition_list_destroy(list);
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < 50 && static_cast<int>(records.size()) < expected; ++i) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_timestamp_type_t type;
      nlohmann::json r = {{"partition", m->partition},
                          {"offset", m->offset},
                          {"key", std::string(static_cast<const char*>(m->key), m->key_len)},
                          {"value", std::string(static_cast<const char*>(m->payload), m->len)},
                          {"timestamp", rd_kafka_message_timestamp(m, &type)}};
      rd_kafka_headers_t* headers = nullptr;
      const void* value = nullptr;
      size_t size = 0;
      if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR &&
          rd_kafka_header_get_last(headers, "content-type", &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        r["content_type"] = std::string(static_cast<const char*>(value), size);
      }
      records.push_back(std::move(r));
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::pair(a["partition"].get<int>(), a["offset"].get<int64_t>()) <
           std::pair(b["partition"].get<int>(), b["offset"].get<int64_t>());
  });
  return text_result(records.dump());
}

// Adds a memory stream `stream` taking `subjects` on the server at `url`;
// None, or the client's error text.
TARVON_TESTING_API PyObject* tarvon_testing_nats_add_stream(const char* url, const char* stream, const char* subjects) {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_ConnectTo(&conn, url);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, conn, nullptr);
  if (s == NATS_OK) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream;
    cfg.Subjects = &subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  if (s != NATS_OK) return text_result(natsStatus_GetText(s));
  Py_RETURN_NONE;
}

// The stream's messages in sequence order, [{"subject", "msg_id",
// "content_type", "data"}], and deletes the stream.
TARVON_TESTING_API PyObject* tarvon_testing_nats_read_stream(const char* url, const char* stream) {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  nlohmann::json messages = nlohmann::json::array();
  natsStatus s = natsConnection_ConnectTo(&conn, url);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, conn, nullptr);
  jsStreamInfo* si = nullptr;
  if (s == NATS_OK) s = js_GetStreamInfo(&si, js, stream, nullptr, nullptr);
  if (s == NATS_OK) {
    for (uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq && si->State.Msgs > 0; ++seq) {
      natsMsg* msg = nullptr;
      if (js_GetMsg(&msg, js, stream, seq, nullptr, nullptr) != NATS_OK) continue;
      const char* id = "";
      const char* type = "";
      natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
      natsMsgHeader_Get(msg, "content-type", &type);
      messages.push_back({{"subject", natsMsg_GetSubject(msg)},
                          {"msg_id", id},
                          {"content_type", type},
                          {"data", std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))}});
      natsMsg_Destroy(msg);
    }
    jsStreamInfo_Destroy(si);
    js_DeleteStream(js, stream, nullptr, nullptr);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);
  return text_result(messages.dump());
}
