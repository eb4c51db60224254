#include "core/events/sinks/nats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/events/cloud_event.h"
#include "core/testing/log_capture.h"
#include "core/testing/nats_server.h"

namespace tarvon {
namespace {

using testing_support::OwnNatsServer;

constexpr const char* kSeed = "SUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ";

std::string creds_text(const std::string& seed) {
  return "-----BEGIN NATS USER JWT-----\neyJhbGciOiJlZDI1NTE5In0.e30.sig\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         seed + "\n------END USER NKEY SEED------\n";
}

// A name no other test process uses at the same time.
std::string nats_unique(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(getpid()) + "x" + std::to_string(rd() % 1000000);
}

SharedJobEvent nats_event(const std::string& job, const std::string& queue = "emails",
                     JobEventKind kind = JobEventKind::Completed) {
  return std::make_shared<JobEvent>(JobEvent::make(kind, job, std::nullopt, queue, "send"));
}

NatsSinkConfig config_for(const std::string& url, const std::string& subject, NatsMode mode) {
  std::string var = nats_unique("TARVON_TEST_NATS_SINK_");
  setenv(var.c_str(), url.c_str(), 1);
  NatsSinkConfig c;
  c.name = "n";
  c.url_env = var;
  c.subject = subject;
  c.mode = mode;
  return c;
}

std::unique_ptr<NatsSink> sink_for(const NatsSinkConfig& c, NatsClientKnobs knobs = {}) {
  auto sink = build_nats_sink_with(c, "/tests", knobs);
  EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().text());
  return sink ? std::move(*sink) : nullptr;
}

// A plain subscriber of the test's own.
struct Subscriber {
  natsConnection* conn = nullptr;
  natsSubscription* sub = nullptr;
  Subscriber(const std::string& url, const std::string& subject) {
    EXPECT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, conn, subject.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(conn), NATS_OK);
  }
  ~Subscriber() {
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(conn);
  }
  natsMsg* next(int64_t ms = 5000) {
    natsMsg* msg = nullptr;
    natsSubscription_NextMsg(&msg, sub, ms);
    return msg;
  }
};

std::string header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  return natsMsgHeader_Get(msg, key, &value) == NATS_OK ? value : "";
}

// ---- construction -----------------------------------------------------

TEST(NatsCredentialsTest, ParsesTheJwtAndSeedBlocks) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {creds_text(kSeed), true},
      {"-----BEGIN NATS USER JWT-----\neyJ.e30.sig\n------END NATS USER JWT------\n", false},  // no seed
      {"garbage", false},
      {creds_text("SUNOTASEED"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto creds = parse_nats_credentials(c.text);
    EXPECT_EQ(creds.has_value(), c.ok) << c.text;
    if (creds) {
      EXPECT_EQ(creds->jwt, "eyJhbGciOiJlZDI1NTE5In0.e30.sig");
      EXPECT_EQ(creds->seed, kSeed);
    }
  }
}

TEST(NatsSinkBuildTest, ConstructionTexts) {
  const std::string url_var = nats_unique("TARVON_TEST_NATS_URLVAR_");
  const std::string creds_var = nats_unique("TARVON_TEST_NATS_CREDS_");
  struct Case {
    std::optional<std::string> url;  // none: unset
    std::optional<std::string> creds;
    std::string subject;
    std::optional<std::string> ca_file;
    std::string error;  // empty: builds
  } cases[] = {
      {std::nullopt, std::nullopt, "a.{queue}", std::nullopt, "url_env names '" + url_var + "', which is unset or empty"},
      {"   ", std::nullopt, "a.{queue}", std::nullopt, "url_env names '" + url_var + "', which is unset or empty"},
      {"nats://a:4222, ,b:4222", std::nullopt, "a", std::nullopt,
       "url is not a usable NATS server URL or comma-separated list"},
      {"http://a:4222", std::nullopt, "a", std::nullopt, "url is not a usable NATS server URL or comma-separated list"},
      {"nats://a:99999", std::nullopt, "a", std::nullopt, "url is not a usable NATS server URL or comma-separated list"},
      {"nats://a:4222", "", "a", std::nullopt,
       "credentials_env names '" + creds_var + "', which is unset or empty"},
      {"nats://a:4222", "not a creds file", "a", std::nullopt, "credentials are not a valid .creds file"},
      {"nats://a:4222", creds_text(kSeed), "a.{Queue}", std::nullopt,
       "subject names unknown field '{Queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"nats://a:4222", creds_text(kSeed), "a.{queue}", std::string("/nonexistent/ca.pem"), "ca_file '"},
      {"nats://a:4222", creds_text(kSeed), "a.{queue}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.url) {
      setenv(url_var.c_str(), c.url->c_str(), 1);
    } else {
      unsetenv(url_var.c_str());
    }
    NatsSinkConfig config;
    config.name = "n";
    config.url_env = url_var;
    config.subject = c.subject;
    config.ca_file = c.ca_file;
    if (c.creds) {
      config.credentials_env = creds_var;
      setenv(creds_var.c_str(), c.creds->c_str(), 1);
    }
    auto sink = build_nats_sink_with(config, "/tests", {});
    if (c.error.empty()) {
      EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().text());
      continue;
    }
    ASSERT_FALSE(sink.has_value()) << c.error;
    EXPECT_EQ(sink.error().kind(), EventsConfigError::Kind::SinkBuild);
    EXPECT_EQ(sink.error().text().rfind("events sink 'n': " + c.error, 0), 0u) << sink.error().text();
  }
}

TEST(NatsSinkBuildTest, ServerListIsTrimmedAndBareAddressesReadAsNats) {
  auto c = config_for(" tls://one.example:4443 ,  two.example:4222", "a", NatsMode::Core);
  auto sink = sink_for(c);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->servers(), (std::vector<std::string>{"tls://one.example:4443", "nats://two.example:4222"}));
  EXPECT_EQ(NatsSinkConfig{}.mode, NatsMode::Jetstream);  // left out: JetStream
  EXPECT_FALSE(sink->has_client());                       // nothing connects at construction
}

TEST(NatsSinkBuildTest, APasswordOverPlainNatsToAnotherHostWarnsOnceWithoutTheSecret) {
  struct Case {
    std::string url;
    size_t warnings;
  } cases[] = {
      {"nats://user:s3cret@nats.example:4222,nats://user:s3cret@nats2.example:4222", 1},
      {"nats://user:s3cret@127.0.0.1:4222", 0},
      {"tls://user:s3cret@nats.example:4222", 0},
      {"nats://token@nats.example:4222", 0},
  };
  for (const auto& c : cases) {
    tarvon::testing::LogCapture capture;
    auto sink = sink_for(config_for(c.url, "a", NatsMode::Core));
    ASSERT_TRUE(sink);
    size_t warnings = 0;
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("nats.example"), std::string::npos) << record.message;
      if (record.level == LogLevel::Warn && record.message.find("unencrypted") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << c.url;
  }
}

TEST(NatsStatusTest, FailuresMapByKind) {
  using K = DeliveryOutcome::Kind;
  struct Case {
    NatsStep step;
    int status;
    int js_code;
    K kind;
    std::string prefix;
  } cases[] = {
      {NatsStep::Connect, NATS_NO_SERVER, 0, K::Retryable, "nats unreachable: "},
      {NatsStep::Connect, NATS_TIMEOUT, 0, K::Retryable, "nats unreachable: "},
      {NatsStep::Connect, NATS_IO_ERROR, 0, K::Retryable, "nats unreachable: "},
      {NatsStep::Connect, NATS_SYS_ERROR, 0, K::Retryable, "nats unreachable: "},
      {NatsStep::Connect, NATS_CONNECTION_AUTH_FAILED, 0, K::Rejected, "nats refused to connect: "},
      {NatsStep::Connect, NATS_NOT_PERMITTED, 0, K::Rejected, "nats refused to connect: "},
      {NatsStep::Connect, NATS_SSL_ERROR, 0, K::Rejected, "nats refused to connect: "},
      {NatsStep::Connect, NATS_ADDRESS_MISSING, 0, K::Rejected, "nats refused to connect: "},
      {NatsStep::CorePublish, NATS_MAX_PAYLOAD, 0, K::Rejected, "nats refused the message: "},
      {NatsStep::CorePublish, NATS_INVALID_SUBJECT, 0, K::Rejected, "nats refused the message: "},
      {NatsStep::CorePublish, NATS_CONNECTION_CLOSED, 0, K::Retryable, "nats publish failed: "},
      {NatsStep::Flush, NATS_TIMEOUT, 0, K::Retryable, "nats flush failed"},
      {NatsStep::JetStream, NATS_NO_RESPONDERS, 0, K::Rejected, "jetstream refused the message: "},
      {NatsStep::JetStream, NATS_ERR, JSStreamNotFoundErr, K::Rejected, "jetstream refused the message: stream not found"},
      {NatsStep::JetStream, NATS_ERR, JSStreamWrongLastMsgIDErr, K::Rejected,
       "jetstream refused the message: wrong last msg ID"},
      {NatsStep::JetStream, NATS_ERR, JSStreamWrongLastSequenceErr, K::Rejected,
       "jetstream refused the message: wrong last sequence"},
      {NatsStep::JetStream, NATS_MAX_PAYLOAD, 0, K::Rejected, "jetstream refused the message: "},
      {NatsStep::JetStream, NATS_TIMEOUT, 0, K::Retryable, "jetstream publish failed: "},
      {NatsStep::JetStream, NATS_IO_ERROR, 0, K::Retryable, "jetstream publish failed: "},
  };
  for (const auto& c : cases) {
    auto outcome = nats_failure_outcome(c.step, c.status, c.js_code);
    EXPECT_EQ(outcome.kind, c.kind) << c.prefix << c.status;
    EXPECT_EQ(outcome.reason.rfind(c.prefix, 0), 0u) << outcome.reason;
    if (c.prefix.ends_with(": ")) {
      EXPECT_GT(outcome.reason.size(), c.prefix.size()) << outcome.reason;
    }
  }
}

// ---- against the shared server -----------------------------------------

TEST(NatsSinkServerTest, CoreMessagesArriveWithTheRenderedSubjectAndBothHeaders) {
  TARVON_REQUIRE_NATS_URL();
  const std::string url = testing_support::nats_test_url();
  const std::string prefix = nats_unique("core");
  Subscriber sub(url, prefix + ".>");
  auto sink = sink_for(config_for(url, prefix + ".{queue}.{type}", NatsMode::Core));
  ASSERT_TRUE(sink);
  auto a = nats_event("job-a", "emails"), b = nats_event("job-b", "reports", JobEventKind::Failed);
  EXPECT_EQ(sink->deliver({a, b}), DeliveryOutcome::delivered());
  for (const auto& [ev, subject] : {std::pair{a, prefix + ".emails.job.completed"},
                                    std::pair{b, prefix + ".reports.job.failed"}}) {
    natsMsg* msg = sub.next();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(natsMsg_GetSubject(msg)), subject);
    EXPECT_EQ(header(msg, "content-type"), "application/cloudevents+json");
    EXPECT_EQ(header(msg, "Nats-Msg-Id"), cloud_event_id(*ev));
    auto doc = nlohmann::json::parse(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
    EXPECT_EQ(doc["id"], cloud_event_id(*ev));
    EXPECT_EQ(doc["source"], "/tests");
    natsMsg_Destroy(msg);
  }
}

struct Stream {
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  std::string name;
  Stream(const std::string& url, const std::string& stream, const std::string& subjects) : name(stream) {
    EXPECT_EQ(natsConnection_ConnectTo(&conn, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js, conn, nullptr), NATS_OK);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name.c_str();
    const char* subj[] = {subjects.c_str()};
    cfg.Subjects = subj;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* si = nullptr;
    EXPECT_EQ(js_AddStream(&si, js, &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
  }
  ~Stream() {
    js_DeleteStream(js, name.c_str(), nullptr, nullptr);
    jsCtx_Destroy(js);
    natsConnection_Destroy(conn);
  }
  uint64_t messages() {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, name.c_str(), nullptr, nullptr) != NATS_OK) return UINT64_MAX;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }
};

TEST(NatsSinkServerTest, JetStreamStoresTheBatchAndARepeatedBatchOnce) {
  TARVON_REQUIRE_NATS_URL();
  const std::string url = testing_support::nats_test_url();
  const std::string prefix = nats_unique("js");
  Stream stream(url, nats_unique("S"), prefix + ".>");
  auto sink = sink_for(config_for(url, prefix + ".{queue}", NatsMode::Jetstream));
  ASSERT_TRUE(sink);
  std::vector<SharedJobEvent> batch = {nats_event("j1"), nats_event("j2"), nats_event("j3", "other")};
  EXPECT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());
  EXPECT_EQ(stream.messages(), 3u);
  EXPECT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());  // a retry of the same batch
  EXPECT_EQ(stream.messages(), 3u);
  EXPECT_EQ(sink->connects(), 1u);
}

TEST(NatsSinkServerTest, JetStreamWithoutAStreamForTheSubjectIsRejected) {
  TARVON_REQUIRE_NATS_URL();
  const std::string url = testing_support::nats_test_url();
  auto sink = sink_for(config_for(url, nats_unique("nostream") + ".{queue}", NatsMode::Jetstream));
  ASSERT_TRUE(sink);
  auto outcome = sink->deliver({nats_event("j1")});
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Rejected) << outcome.reason;
  EXPECT_EQ(outcome.reason.rfind("jetstream refused the message: ", 0), 0u) << outcome.reason;
}

TEST(NatsSinkServerTest, TheLargestTimeoutsStillDeliver) {
  TARVON_REQUIRE_NATS_URL();
  const std::string url = testing_support::nats_test_url();
  const std::string prefix = nats_unique("patient");
  Stream stream(url, nats_unique("S"), prefix + ".>");
  // Any time limit the configuration accepts bounds a delivery; one the
  // clock cannot count stands for "no sooner than that".
  for (NatsMode mode : {NatsMode::Jetstream, NatsMode::Core}) {
    for (uint64_t timeout_ms : {uint64_t{1} << 62, uint64_t{1} << 63, UINT64_MAX}) {
      auto config = config_for(url, prefix + ".{queue}", mode);
      config.timeout_ms = timeout_ms;
      auto sink = sink_for(config);
      ASSERT_TRUE(sink);
      const DeliveryOutcome outcome = sink->deliver({nats_event("j" + std::to_string(timeout_ms))});
      EXPECT_EQ(outcome, DeliveryOutcome::delivered()) << timeout_ms << ": " << outcome.reason;
    }
  }
  EXPECT_EQ(stream.messages(), 3u);  // the core repeats carry the same ids
}

TEST(NatsSinkServerTest, ATlsSchemeInAnyCaseNeverFallsBackToPlainText) {
  TARVON_REQUIRE_NATS_URL();
  // The test server speaks no TLS: an address that asks for TLS must not
  // reach it in the clear, however its scheme is written.
  const std::string host_port = testing_support::nats_test_url().substr(std::string("nats://").size());
  for (const char* scheme : {"tls://", "TLS://", "Tls://"}) {
    auto sink = sink_for(config_for(scheme + host_port, "plain.{queue}", NatsMode::Core));
    ASSERT_TRUE(sink);
    const DeliveryOutcome outcome = sink->deliver({nats_event("j1")});
    EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Rejected) << scheme << ": " << outcome.reason;
    EXPECT_EQ(outcome.reason.rfind("nats refused to connect: ", 0), 0u) << scheme << ": " << outcome.reason;
  }
}

// ---- against servers of the test's own ---------------------------------

TEST(NatsSinkOwnServerTest, MessageOverThePayloadLimitIsRejectedAfterTheEventsBeforeIt) {
  OwnNatsServer server(false, "max_payload: 2048");
  ASSERT_TRUE(server.start());
  Subscriber sub(server.url(), "big.>");
  auto config = config_for(server.url(), "big.{queue}", NatsMode::Core);
  config.include_payload = true;
  auto sink = sink_for(config);
  ASSERT_TRUE(sink);
  auto small = nats_event("small");
  auto big_event = JobEvent::make(JobEventKind::Completed, "big", std::nullopt, "emails", "send");
  big_event.payload = std::string(4096, 'x');
  auto outcome = sink->deliver({small, std::make_shared<JobEvent>(big_event), nats_event("after")});
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.reason.rfind("nats refused the message: ", 0), 0u) << outcome.reason;
  natsMsg* msg = sub.next();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(header(msg, "Nats-Msg-Id"), cloud_event_id(*small));
  natsMsg_Destroy(msg);
}

TEST(NatsSinkOwnServerTest, ServerDownIsRetryableThenDeliveredAfterItStarts) {
  OwnNatsServer server;
  auto sink = sink_for(config_for(server.url(), "down.{queue}", NatsMode::Core));
  ASSERT_TRUE(sink);
  auto outcome = sink->deliver({nats_event("j1")});
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Retryable);
  EXPECT_EQ(outcome.reason.rfind("nats unreachable: ", 0), 0u) << outcome.reason;
  EXPECT_FALSE(sink->has_client());
  ASSERT_TRUE(server.start());
  EXPECT_EQ(sink->deliver({nats_event("j1")}), DeliveryOutcome::delivered());
}

TEST(NatsSinkOwnServerTest, AListenerThatNeverSpeaksRunsOutTheDeadline) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto config = config_for("nats://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "silent", NatsMode::Core);
  config.timeout_ms = 300;
  auto sink = sink_for(config);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({nats_event("j1")}), DeliveryOutcome::retryable("nats did not answer within 300 ms"));
  close(fd);
}

TEST(NatsSinkOwnServerTest, TwoDeliveriesUseOneConnectionNamedTarvonEvents) {
  OwnNatsServer server;
  ASSERT_TRUE(server.start());
  auto sink = sink_for(config_for(server.url(), "named.{queue}", NatsMode::Core));
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({nats_event("j1")}), DeliveryOutcome::delivered());
  EXPECT_EQ(sink->deliver({nats_event("j2")}), DeliveryOutcome::delivered());
  auto connz = nlohmann::json::parse(testing_support::http_get_loopback(server.monitor_port(), "/connz"));
  ASSERT_EQ(connz["num_connections"], 1) << connz.dump();
  EXPECT_EQ(connz["connections"][0]["name"], "tarvon-events");
  EXPECT_EQ(sink->connects(), 1u);
}

TEST(NatsSinkOwnServerTest, AClientTheLibraryClosedIsReplaced) {
  OwnNatsServer server;
  ASSERT_TRUE(server.start());
  auto sink = sink_for(config_for(server.url(), "closed.{queue}", NatsMode::Core), NatsClientKnobs{1, 10});
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({nats_event("j1")}), DeliveryOutcome::delivered());
  server.stop();
  // The client spends its one reconnect attempt and closes itself.
  for (int i = 0; i < 500 && !sink->client_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sink->client_closed());
  ASSERT_TRUE(server.start());
  EXPECT_EQ(sink->deliver({nats_event("j2")}), DeliveryOutcome::delivered());
  EXPECT_EQ(sink->connects(), 2u);
}

TEST(NatsSinkOwnServerTest, AcknowledgementsThatDoNotArriveRunOutTheDeadlineAndTheRetryIsStoredOnce) {
  OwnNatsServer server(true);
  ASSERT_TRUE(server.start());
  Stream stream(server.url(), "PAUSED", "paused.>");
  auto config = config_for(server.url(), "paused.{queue}", NatsMode::Jetstream);
  config.timeout_ms = 2000;
  auto sink = sink_for(config);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({nats_event("j0")}), DeliveryOutcome::delivered());
  std::vector<SharedJobEvent> batch = {nats_event("j1"), nats_event("j2")};
  ASSERT_TRUE(server.pause());
  EXPECT_EQ(sink->deliver(batch), DeliveryOutcome::retryable("nats did not answer within 2000 ms"));
  server.resume();
  EXPECT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());  // the hub's retry, same ids
  EXPECT_EQ(stream.messages(), 3u);
  EXPECT_EQ(sink->connects(), 1u);
}

TEST(NatsSinkOwnServerTest, TlsTrustsTheCaFileAndRefusesAServerItCannotVerify) {
  char tmpl[] = "/tmp/tarvon-nats-tls-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                              "subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                              "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  OwnNatsServer server(false, "tls { cert_file: \"" + dir + "/cert.pem\", key_file: \"" + dir + "/key.pem\" }");
  ASSERT_TRUE(server.start());
  const std::string url = "tls://127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1);

  for (const std::string& address : {url, "TLS" + url.substr(3)}) {  // the scheme in any case
    auto trusted = config_for(address, "tls.{queue}", NatsMode::Core);
    trusted.ca_file = dir + "/cert.pem";
    auto sink = sink_for(trusted);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->deliver({nats_event("j1")}), DeliveryOutcome::delivered()) << address;
  }

  // The system's trust store does not know the test's own certificate.
  auto untrusted = sink_for(config_for(url, "tls.{queue}", NatsMode::Core));
  ASSERT_TRUE(untrusted);
  auto outcome = untrusted->deliver({nats_event("j1")});
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Rejected) << outcome.reason;
  EXPECT_EQ(outcome.reason.rfind("nats refused to connect: ", 0), 0u) << outcome.reason;
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tarvon
