// The Redis-stream sink against real servers: the test server's database of
// the test's own for entries and refusals, and a redis-server of the test's
// own where the test stalls the server or counts its connections and
// commands. The URL reaches the sink through an environment variable, as in
// a worker.
#include "core/events/sinks/redis_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events/cloud_event.h"
#include "core/testing/log_capture.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/stopped_process.h"

namespace tarvon {
namespace {

using testing_support::OwnRedisServer;
using testing_support::stop_process;

constexpr const char* kUrlVar = "TARVON_TEST_REDIS_STREAM_URL";

RedisSinkConfig sink_config(std::string stream = "events") {
  RedisSinkConfig c;
  c.name = "stream";
  c.url_env = kUrlVar;
  c.stream = std::move(stream);
  return c;
}

SharedJobEvent event_of(JobEventKind kind, std::string job_id, std::optional<std::string> ns = std::nullopt) {
  JobEvent e = JobEvent::make(kind, std::move(job_id), std::move(ns), "default", "tasks.add");
  e.attempt = 1;
  e.epoch = 7;
  e.payload = "PAYLOAD";
  return std::make_shared<const JobEvent>(std::move(e));
}

std::unique_ptr<EventSink> build(const std::string& url, const RedisSinkConfig& config = sink_config()) {
  ::setenv(kUrlVar, url.c_str(), 1);
  auto sink = build_redis_stream_sink(config, "/tarvon/test");
  EXPECT_TRUE(sink) << (sink ? "" : sink.error().text());
  return sink ? std::move(*sink) : nullptr;
}

// One field of INFO's text ("total_connections_received:3"), as a number.
long long info_field(RedisConn& conn, const std::string& section, const std::string& field) {
  auto info = conn.command({"INFO", section});
  if (!info) return -1;
  const std::string text(info->text());
  const size_t at = text.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(text.substr(at + field.size() + 1));
}

// "cmdstat_xadd:calls=3,usec=..." gives 3.
long long command_calls(RedisConn& conn, const std::string& command) {
  auto info = conn.command({"INFO", "commandstats"});
  if (!info) return -1;
  const std::string text(info->text());
  const std::string key = "cmdstat_" + command + ":calls=";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

std::string unix_url(const OwnRedisServer& server) { return "unix://" + server.socket_path(); }

// The sink lives in a CPython process, which ignores SIGPIPE: a write to a
// server that went away is the error EPIPE there. The tests' process is
// given the same disposition while a test kills a server under the sink.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() { previous_ = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { ::signal(SIGPIPE, previous_); }

 private:
  sighandler_t previous_;
};

class RedisStreamSinkTest : public testing_support::RedisDbTest {
 protected:
  void TearDown() override { ::unsetenv(kUrlVar); }
};

TEST_F(RedisStreamSinkTest, ABatchBecomesEntriesWithTheEightFieldsInBatchOrder) {
  auto sink = build(db_->url());
  ASSERT_TRUE(sink);
  const std::vector<SharedJobEvent> batch = {event_of(JobEventKind::Started, "j1"),
                                             event_of(JobEventKind::Completed, "j1", "billing"),
                                             event_of(JobEventKind::Failed, "j2")};
  ASSERT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());

  RedisConn conn = db_->connect();
  auto range = conn.command({"XRANGE", "events", "-", "+"});
  ASSERT_TRUE(range) << range.error().text;
  ASSERT_EQ(range->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const JobEvent& sent = *batch[i];
    const ReplyView fields = range->at(i).at(1);
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (size_t f = 0; f + 1 < fields.size(); f += 2) {
      names.emplace_back(fields.at(f).text());
      values.emplace_back(fields.at(f + 1).text());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"id", "type", "source", "time", "namespace", "queue", "task",
                                               "event"}));
    const nlohmann::json doc = nlohmann::json::parse(values[7]);
    EXPECT_EQ(values[0], cloud_event_id(sent));
    EXPECT_EQ(values[0], doc["id"]);
    EXPECT_EQ(values[1], "org.morquell.tarvon." + std::string(event_kind_name(sent.kind)));
    EXPECT_EQ(values[1], doc["type"]);
    EXPECT_EQ(values[2], "/tarvon/test");
    EXPECT_EQ(values[3], doc["time"]);
    EXPECT_EQ(values[4], i == 1 ? "billing" : "default");
    EXPECT_EQ(doc["tarvonnamespace"], values[4]);
    EXPECT_EQ(values[5], "default");
    EXPECT_EQ(values[6], "tasks.add");
    // include_payload is off: the attached payload stays out of the document.
    EXPECT_FALSE(doc["data"].contains("payload_base64")) << values[7];
  }
}

TEST_F(RedisStreamSinkTest, TheEntryCapsTheStreamApproximatelyAndCarriesThePayloadOnlyWhenAsked) {
  RedisSinkConfig config = sink_config();
  const RedisCommand plain = redis_stream_entry(*event_of(JobEventKind::Started, "j"), "s", 100000, "/x", false);
  ASSERT_GE(plain.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(plain.begin(), plain.begin() + 6)),
            (std::vector<std::string>{"XADD", "s", "MAXLEN", "~", "100000", "*"}));
  EXPECT_EQ(plain.size(), 6u + 16u);
  const RedisCommand with = redis_stream_entry(*event_of(JobEventKind::Started, "j"), "s", 5, "/x", true);
  EXPECT_EQ(with[4], "5");
  EXPECT_TRUE(nlohmann::json::parse(with.back())["data"].contains("payload_base64"));

  // max_len is applied by the server: 40 entries with a cap of 5 leave far
  // fewer than 40 (approximate trimming keeps whole nodes).
  config.max_len = 5;
  auto sink = build(db_->url(), config);
  ASSERT_TRUE(sink);
  for (int i = 0; i < 4; ++i) {
    std::vector<SharedJobEvent> batch;
    for (int k = 0; k < 100; ++k) batch.push_back(event_of(JobEventKind::Started, "j" + std::to_string(i * 100 + k)));
    ASSERT_EQ(sink->deliver(batch), DeliveryOutcome::delivered());
  }
  RedisConn conn = db_->connect();
  auto len = conn.command({"XLEN", "events"});
  ASSERT_TRUE(len);
  EXPECT_LT(len->integer(), 400);
}

TEST_F(RedisStreamSinkTest, TheLargestMaxLenStillAppends) {
  // Every max_len the configuration accepts caps the stream: one beyond
  // what the server counts caps nothing, and the entries still go in.
  for (uint64_t max_len : {uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
    RedisSinkConfig config = sink_config();
    config.max_len = max_len;
    auto sink = build(db_->url(), config);
    ASSERT_TRUE(sink);
    const DeliveryOutcome outcome = sink->deliver({event_of(JobEventKind::Started, "j" + std::to_string(max_len))});
    EXPECT_EQ(outcome, DeliveryOutcome::delivered()) << max_len << ": " << outcome.reason;
  }
  RedisConn conn = db_->connect();
  auto len = conn.command({"XLEN", "events"});
  ASSERT_TRUE(len);
  EXPECT_EQ(len->integer(), 3);
}

TEST_F(RedisStreamSinkTest, AKeyOfAnotherTypeRejectsTheBatchAndTheNextDeliveryReconnects) {
  RedisConn conn = db_->connect();
  ASSERT_TRUE(conn.command({"SET", "events", "not a stream"}));
  auto sink = build(db_->url());
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->deliver({event_of(JobEventKind::Started, "j")}),
            DeliveryOutcome::rejected("redis refused the batch: extension error"));
  ASSERT_TRUE(conn.command({"DEL", "events"}));
  EXPECT_EQ(sink->deliver({event_of(JobEventKind::Started, "j")}), DeliveryOutcome::delivered());
  auto len = conn.command({"XLEN", "events"});
  ASSERT_TRUE(len);
  EXPECT_EQ(len->integer(), 1);
}

// One connection serves every delivery that succeeds, and a batch is one
// exchange of one XADD per event.
TEST(RedisStreamOwnServerTest, DeliveriesShareOneConnectionAndABatchIsOneXaddPerEvent) {
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  auto sink = build(unix_url(**server));
  ASSERT_TRUE(sink);
  auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(admin);
  const long long before = info_field(*admin, "stats", "total_connections_received");
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(sink->deliver({event_of(JobEventKind::Started, "a"), event_of(JobEventKind::Completed, "a"),
                             event_of(JobEventKind::Started, "b")}),
              DeliveryOutcome::delivered());
  }
  EXPECT_EQ(info_field(*admin, "stats", "total_connections_received") - before, 1);
  EXPECT_EQ(command_calls(*admin, "xadd"), 9);
  ::unsetenv(kUrlVar);
}

// A stalled server (stopped with SIGSTOP) answers nothing within the time
// limit: retryable, never a hang; once it runs again the next delivery opens
// a new connection and succeeds. A server that is gone is retryable too.
TEST(RedisStreamOwnServerTest, AStalledOrGoneServerIsRetryableAndDeliveryResumesOnANewConnection) {
  const IgnoreSigpipe as_in_python;
  auto server = OwnRedisServer::start();
  ASSERT_TRUE(server) << server.error();
  const auto saved_limit = redis_stream_time_limit();
  set_redis_stream_time_limit(std::chrono::milliseconds(200));
  auto admin = RedisConn::open((*server)->settings(), RedisTimeouts{});
  ASSERT_TRUE(admin);
  const long long before = info_field(*admin, "stats", "total_connections_received");
  auto sink = build(unix_url(**server));
  ASSERT_TRUE(sink);
  ASSERT_EQ(sink->deliver({event_of(JobEventKind::Started, "a")}), DeliveryOutcome::delivered());

  ASSERT_TRUE(stop_process((*server)->pid()));
  const DeliveryOutcome stalled = sink->deliver({event_of(JobEventKind::Completed, "a")});
  ASSERT_EQ(::kill((*server)->pid(), SIGCONT), 0);
  EXPECT_EQ(stalled, DeliveryOutcome::retryable("redis unavailable: I/O error"));

  EXPECT_EQ(sink->deliver({event_of(JobEventKind::Completed, "a")}), DeliveryOutcome::delivered());
  // The entry of the stalled attempt may have landed once the server ran
  // again (the pipeline is no transaction): 2 or 3 entries, never fewer.
  auto len = admin->command({"XLEN", "events"});
  ASSERT_TRUE(len);
  EXPECT_GE(len->integer(), 2);
  EXPECT_LE(len->integer(), 3);
  // The first connection, dropped after the stall, and the one after it.
  EXPECT_EQ(info_field(*admin, "stats", "total_connections_received") - before, 2);

  const std::string socket = (*server)->socket_path();
  server->reset();  // killed and removed
  EXPECT_EQ(sink->deliver({event_of(JobEventKind::Started, "b")}),
            DeliveryOutcome::retryable("redis unavailable: I/O error"));
  EXPECT_EQ(sink->deliver({event_of(JobEventKind::Started, "b")}),
            DeliveryOutcome::retryable("redis unavailable: I/O error"));
  set_redis_stream_time_limit(saved_limit);
  ::unsetenv(kUrlVar);
}

TEST(RedisStreamOwnServerTest, AWrongPasswordIsRetryableAuthenticationAndABadDatabaseIsRefused) {
  auto server = OwnRedisServer::start({"--requirepass", "s3cret-pw"});
  ASSERT_TRUE(server) << server.error();
  auto wrong = build("unix://:nope@" + (*server)->socket_path());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->deliver({event_of(JobEventKind::Started, "a")}),
            DeliveryOutcome::retryable("redis unavailable: authentication failed"));
  auto right = build("unix://:s3cret-pw@" + (*server)->socket_path() + "?db=3");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->deliver({event_of(JobEventKind::Started, "a")}), DeliveryOutcome::delivered());
  auto no_db = build("unix://:s3cret-pw@" + (*server)->socket_path() + "?db=100000");
  ASSERT_TRUE(no_db);
  EXPECT_EQ(no_db->deliver({event_of(JobEventKind::Started, "a")}),
            DeliveryOutcome::rejected("redis refused the batch: response error"));
  ::unsetenv(kUrlVar);
}

TEST(RedisStreamFailureTest, EachCategoryAnswersByItsClass) {
  struct Case {
    RedisError error;
    DeliveryOutcome outcome;
  };
  const auto refused = [](const char* c) { return DeliveryOutcome::rejected(std::string("redis refused the batch: ") + c); };
  const auto unavailable = [](const char* c) { return DeliveryOutcome::retryable(std::string("redis unavailable: ") + c); };
  const Case cases[] = {
      {{RedisError::Kind::Io, "I/O error: Connection refused", ECONNREFUSED}, unavailable("I/O error")},
      {{RedisError::Kind::Io, "I/O error: Permission denied", EACCES}, refused("I/O error")},
      {{RedisError::Kind::Io, "I/O error: not supported", EAFNOSUPPORT}, refused("I/O error")},
      {{RedisError::Kind::Eof, "connection closed by the server"}, unavailable("I/O error")},
      {{RedisError::Kind::Timeout, "timed out"}, unavailable("I/O error")},
      {{RedisError::Kind::Protocol, "protocol error: x"}, unavailable("parse error")},
      {RedisError::type("unexpected reply"), refused("type error")},
      {RedisError::client("TLS connections (rediss://) are not supported"), refused("client error")},
      {RedisError::reply("ERR unknown command"), refused("response error")},
      {RedisError::reply("WRONGTYPE Operation against a key holding the wrong kind of value"),
       refused("extension error")},
      {RedisError::reply("EXECABORT Transaction discarded"), refused("script execution aborted")},
      {RedisError::reply("NOSCRIPT No matching script"), refused("no script")},
      {RedisError::reply("CROSSSLOT Keys in request"), refused("cross-slot")},
      {RedisError::reply("NOTBUSY No scripts in execution"), refused("not busy")},
      {RedisError::reply("LOADING Redis is loading the dataset in memory"), unavailable("busy loading")},
      {RedisError::reply("TRYAGAIN Multiple keys request during rehashing"), unavailable("try again")},
      {RedisError::reply("CLUSTERDOWN The cluster is down"), unavailable("cluster down")},
      {RedisError::reply("MASTERDOWN Link with MASTER is down"), unavailable("master down")},
      {RedisError::reply("READONLY You can't write against a read only replica."), unavailable("read-only")},
      {RedisError::reply("MOVED 3999 127.0.0.1:6381"), unavailable("key moved")},
      {RedisError::reply("ASK 3999 127.0.0.1:6381"), unavailable("key moved (ask)")},
      {RedisError::reply("WRONGPASS invalid username-password pair"), unavailable("authentication failed")},
      {RedisError::reply("NOAUTH Authentication required."), unavailable("authentication failed")},
      {RedisError::reply("ERRX not the code ERR"), refused("extension error")},
  };
  for (const Case& c : cases) EXPECT_EQ(redis_failure_outcome(c.error), c.outcome) << c.error.text;
}

// Building reads the variable and parses the URL; no failure text and no
// log line carries the URL, which may hold a password.
TEST(RedisStreamBuildTest, BuildFailuresNameTheVariableOrTheCategoryNeverTheUrl) {
  struct Case {
    std::optional<std::string> value;
    std::string message;
  };
  const std::string unset = "events sink 'stream': url_env names '" + std::string(kUrlVar) + "', which is unset or empty";
  const std::string unusable = "events sink 'stream': url is not a usable redis:// URL (invalid client config)";
  const Case cases[] = {
      {std::nullopt, unset},
      {"", unset},
      {"   ", unset},
      {"\t\n", unset},
      {std::string("redis://:pw\xff@localhost:6379"), unset},   // not UTF-8
      {std::string("redis://:pw\xc0\xafx@localhost"), unset},  // overlong form
      {"plainword-s3cret", unusable},
      {"http://user:s3cret@example.com/", unusable},
      {"redis://:s3cret@localhost:99999", unusable},
      {"rediss://:s3cret@redis.example:6380", unusable},  // no TLS in this build
      {" redis://:s3cret@localhost ", unusable},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv(kUrlVar, c.value->c_str(), 1);
    } else {
      ::unsetenv(kUrlVar);
    }
    auto sink = build_redis_stream_sink(sink_config(), "/tarvon");
    ASSERT_FALSE(sink) << (c.value ? *c.value : "unset");
    EXPECT_EQ(sink.error().text(), c.message);
    EXPECT_EQ(sink.error().kind(), EventsConfigError::Kind::SinkBuild);
  }
  for (const LogRecord& r : logs.records()) EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
  ::unsetenv(kUrlVar);
}

TEST(RedisStreamBuildTest, APasswordForAHostThatIsNotLoopbackWarnsOnceWithoutTheUrl) {
  struct Case {
    std::string url;
    bool warns;
  };
  const Case cases[] = {
      {"redis://:s3cret@redis.example.com:6379/2", true},
      {"redis://user:s3cret@10.1.2.3", true},
      {"redis://:s3cret@[2001:db8::1]:6379", true},
      {"redis://:s3cret@127.0.0.1:6379", false},
      {"redis://:s3cret@127.9.9.9", false},
      {"redis://:s3cret@[::1]:6379", false},
      {"redis://:s3cret@LocalHost.", false},
      {"redis://:s3cret@cache.localhost", false},
      {"unix://:s3cret@/run/redis.sock", false},
      {"redis://redis.example.com:6379", false},  // no password
      {"redis://user@redis.example.com:6379", false},
  };
  for (const Case& c : cases) {
    testing::LogCapture logs;
    ::setenv(kUrlVar, c.url.c_str(), 1);
    auto sink = build_redis_stream_sink(sink_config(), "/tarvon");
    ASSERT_TRUE(sink) << c.url;
    const auto records = logs.records();
    size_t warnings = 0;
    for (const LogRecord& r : records) {
      EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("redis://"), std::string::npos) << r.message;
      if (r.level == LogLevel::Warn && r.target == kRedisStreamLogTarget &&
          r.message.find("events sink 'stream': the Redis password travels unencrypted") != std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warns ? 1u : 0u) << c.url;
  }
  ::unsetenv(kUrlVar);
}

}  // namespace
}  // namespace tarvon
