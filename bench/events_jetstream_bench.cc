// JetStream delivery rate of the NATS event sink, beside single synchronous
// JetStream publishes of the same messages through the same client library
// and the same server, in one run.
//
// Two figures, in events per second:
//   sink, max_batch 100   NatsSink::deliver with batches of 100 events (the
//                         batches the hub hands a sink whose max_batch is
//                         100): every message published asynchronously, the
//                         acknowledgements awaited together per batch
//   single sync publish   js_PublishMsg per message on one connection, each
//                         waiting for its acknowledgement before the next
// Both write the same subjects, headers and CloudEvents payloads into one
// memory stream (deleted at the end). The ratio is sink rate / single rate.
//
// Usage: events_jetstream_bench [events] [nats_url]   (the URL defaults to
// $TARVON_TEST_NATS_URL; the server needs JetStream)
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/events/sinks/nats.h"

namespace {

using namespace tarvon;
using bench_support::seconds_since;

constexpr size_t kBatch = 100;

}  // namespace

int main(int argc, char** argv) {
  const size_t events = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const char* env_url = std::getenv("TARVON_TEST_NATS_URL");
  const std::string url = argc > 2 ? argv[2] : (env_url ? env_url : "");
  if (url.empty() || events == 0) {
    std::fprintf(stderr, "usage: events_jetstream_bench [events] [nats_url] (or set TARVON_TEST_NATS_URL)\n");
    return 2;
  }
  const std::string tag = "bench" + std::to_string(getpid());
  const std::string stream = "S" + tag;
  const std::string subjects = tag + ".>";

  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&conn, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, conn, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot reach JetStream at the given URL\n");
    return 1;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  const char* subj = subjects.c_str();
  cfg.Subjects = &subj;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  jsStreamInfo* si = nullptr;
  if (js_AddStream(&si, js, &cfg, nullptr, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot add the stream\n");
    return 1;
  }
  jsStreamInfo_Destroy(si);

  std::vector<SharedJobEvent> all;
  for (size_t i = 0; i < events; ++i) {
    all.push_back(std::make_shared<JobEvent>(JobEvent::make(JobEventKind::Completed, "bench-job-" + std::to_string(i),
                                                            std::nullopt, "emails", "app.tasks.send")));
  }

  // The sink.
  setenv("TARVON_BENCH_NATS_URL", url.c_str(), 1);
  NatsSinkConfig config;
  config.name = "bench";
  config.url_env = "TARVON_BENCH_NATS_URL";
  config.subject = tag + ".sink.{queue}.{type}";
  config.mode = NatsMode::Jetstream;
  config.delivery.max_batch = kBatch;
  auto sink = build_nats_sink_with(config, "/bench", {});
  if (!sink) {
    std::fprintf(stderr, "%s\n", sink.error().text().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < events; i += kBatch) {
    std::vector<SharedJobEvent> batch(all.begin() + static_cast<std::ptrdiff_t>(i),
                                      all.begin() + static_cast<std::ptrdiff_t>(std::min(events, i + kBatch)));
    auto outcome = (*sink)->deliver(batch);
    if (outcome.kind != DeliveryOutcome::Kind::Delivered) {
      std::fprintf(stderr, "sink: %s\n", outcome.reason.c_str());
      return 1;
    }
  }
  const double sink_secs = seconds_since(start);

  // The reference: the same messages, one synchronous publish each.
  auto ref_subject = SubjectTemplate::parse(tag + ".ref.{queue}.{type}");
  start = std::chrono::steady_clock::now();
  for (const auto& ev : all) {
    NatsMessage m = nats_message(*ev, *ref_subject, "/bench", false);
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.payload.data(), static_cast<int>(m.payload.size()));
    natsMsgHeader_Set(msg, "content-type", "application/cloudevents+json");
    natsMsgHeader_Set(msg, "Nats-Msg-Id", ("ref-" + m.msg_id).c_str());
    jsPubAck* ack = nullptr;
    natsStatus s = js_PublishMsg(&ack, js, msg, nullptr, nullptr);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      std::fprintf(stderr, "reference publish: %s\n", natsStatus_GetText(s));
      return 1;
    }
  }
  const double ref_secs = seconds_since(start);

  js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
  jsCtx_Destroy(js);
  natsConnection_Destroy(conn);

  const double sink_rate = static_cast<double>(events) / sink_secs;
  const double ref_rate = static_cast<double>(events) / ref_secs;
  std::printf("events: %zu, server: nats-server with JetStream, memory stream\n", events);
  std::printf("%-28s %12.0f events/s\n", "sink, max_batch 100", sink_rate);
  std::printf("%-28s %12.0f events/s\n", "single sync publish", ref_rate);
  std::printf("%-28s %12.2fx\n", "sink / single", sink_rate / ref_rate);
  return 0;
}
