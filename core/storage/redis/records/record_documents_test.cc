// Each record document the Redis store keeps round-trips through its writer
// and reader, keeps every member (absent ones as null), and reads under the
// record rules: unknown members skipped, repeated ones refused, the first
// missing required one named.
#include "core/storage/redis/records/record_documents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/records/metric.h"
#include "core/records/replay.h"
#include "core/records/task_log.h"
#include "core/records/topic.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

struct DocCase {
  const char* name;
  std::string written;     // the writer's output for the record
  std::string want;        // exactly
  std::function<bool(std::string_view)> round_trips;
};

template <typename T>
std::function<bool(std::string_view)> reads_back(const T& record) {
  return [record](std::string_view doc) {
    auto back = read_record<T>(doc);
    return back && *back == record;
  };
}

TEST(RedisRecordDocumentsTest, EachDocumentRoundTripsWithEveryMember) {
  LogEntry log{"l1", "j1", "t", "info", "hello \"x\"", std::nullopt, 1700000000000, std::nullopt};
  TopicEntry topic{"log", std::nullopt, 1700000000000};
  const SubEntry sub = testing::full_sub_entry();
  MetricEntry metric{"m1", "t", "j1", 1500, 0, true, 1700000000000, "ns"};
  ReplayHistoryEntry replay{"r1", "j1", "j2", 7, std::string("ok"), std::nullopt, std::nullopt, "boom"};
  const PeriodicEntry periodic = testing::full_periodic_entry();
  const DocCase cases[] = {
      {"log entry", write_record(log),
       R"({"id":"l1","job_id":"j1","task_name":"t","level":"info","message":"hello \"x\"","extra":null,)"
       R"("logged_at":1700000000000,"namespace":null})",
       reads_back(log)},
      {"topic without retention", write_record(topic),
       R"({"mode":"log","retention_ms":null,"created_at":1700000000000})", reads_back(topic)},
      {"subscription", write_record(sub),
       R"({"topic":"orders","subscription_name":"billing","task_name":"bill","queue":"default","active":true,)"
       R"("durable":false,"owner_worker_id":"w-1","created_at":1700000000000,"priority":-2,"max_retries":4,)"
       R"("timeout_ms":90000,"mode":"log","cursor":"1700000000000-3"})",
       reads_back(sub)},
      {"metric", write_record(metric),
       R"({"id":"m1","task_name":"t","job_id":"j1","wall_time_ns":1500,"memory_bytes":0,"succeeded":true,)"
       R"("recorded_at":1700000000000,"namespace":"ns"})",
       reads_back(metric)},
      {"replay", write_record(replay),
       R"({"id":"r1","original_job_id":"j1","replay_job_id":"j2","replayed_at":7,"original_result":[111,107],)"
       R"("replay_result":null,"original_error":null,"replay_error":"boom"})",
       reads_back(replay)},
      {"periodic task", encode_periodic_entry(periodic),
       R"({"name":"nightly","task_name":"report","cron_expr":"0 0 2 * * *","args":[1,0,255],"kwargs":[],)"
       R"("queue":"default","enabled":false,"last_run":1699990000000,"next_run":1700000000000,)"
       R"("timezone":"Europe/Paris","namespace":"tenant"})",
       [periodic](std::string_view doc) {
         auto back = decode_periodic_entry(doc);
         return back && *back == periodic;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.want) << c.name;
    EXPECT_TRUE(c.round_trips(c.written)) << c.name;
  }
}

TEST(RedisRecordDocumentsTest, ReadersKeepTheRecordRules) {
  // A subscription without mode reads as fanout; without its optional
  // members as absent.
  auto sub = read_record<SubEntry>(
      R"({"topic":"o","subscription_name":"s","task_name":"t","queue":"q","active":false,"durable":true,)"
      R"("created_at":1})");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->mode, "fanout");
  EXPECT_EQ(sub->cursor, std::nullopt);
  EXPECT_EQ(sub->owner_worker_id, std::nullopt);
  // An unknown member is skipped; a missing required one is named.
  auto log = read_record<LogEntry>(
      R"({"id":"l","job_id":"j","task_name":"t","level":"x","message":"m","extra":null,"logged_at":1,)"
      R"("mood":{"a":[1]},"namespace":null})");
  ASSERT_TRUE(log) << log.error().message();
  auto no_time = read_record<LogEntry>(R"({"id":"l","job_id":"j","task_name":"t","level":"x","message":"m"})");
  ASSERT_FALSE(no_time);
  EXPECT_EQ(no_time.error().text().rfind("missing field `logged_at`", 0), 0u) << no_time.error().text();
  // The same member twice fails, even with equal values.
  auto twice = read_record<TopicEntry>(R"({"mode":"log","mode":"log","retention_ms":null,"created_at":1})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text().rfind("duplicate field `mode`", 0), 0u) << twice.error().text();
  // A periodic task that does not read is a Redis failure with its cause.
  auto bad = decode_periodic_entry(R"({"name":"n"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Redis);
  EXPECT_EQ(bad.error().message().rfind("redis error: malformed periodic task document: missing field `task_name`", 0),
            0u)
      << bad.error().message();
}

}  // namespace
}  // namespace tarvon
