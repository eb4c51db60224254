// What is particular to Redis in the coordination and record operations:
// lock records without a server expiry, the bucket document's fractions, the worker
// hash, the audit indexes, and the commands that reaping and pruning send
// (counted on a server of the test's own). Behaviours every store shares
// are in the conformance suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/records/audit.h"
#include "core/records/metric.h"
#include "core/records/record_fields.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/redis_storage.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {


using RedisCoordTest = testing_support::RedisStoreTest;

TEST_F(RedisCoordTest, ALockKeyCarriesNoServerExpiryAndLeavesOnlyByReapOrRelease) {
  const std::string key = "tarvon:lock:tarvon:reaper";
  ASSERT_TRUE(store().acquire_lock("tarvon:reaper", "w1", 30'000).value());
  auto info = store().get_lock_info("tarvon:reaper").value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->expires_at - info->acquired_at, 30'000);
  EXPECT_EQ(run({"PTTL", key}).integer(), -1);
  EXPECT_EQ(hash(key), (std::map<std::string, std::string>{{"lock_name", "tarvon:reaper"},
                                                          {"owner_id", "w1"},
                                                          {"acquired_at", format_i64_decimal(info->acquired_at)},
                                                          {"expires_at", format_i64_decimal(info->expires_at)}}));
  // An extension moves expires_at alone, and clears the server expiry an
  // earlier build gave its live records.
  run({"PEXPIRE", key, "600000"});
  ASSERT_TRUE(store().extend_lock("tarvon:reaper", "w1", 90'000).value());
  EXPECT_GE(store().get_lock_info("tarvon:reaper").value()->expires_at, info->acquired_at + 90'000);
  EXPECT_EQ(run({"PTTL", key}).integer(), -1);
  // A lapsed record stays until it is taken over or reaped.
  ASSERT_TRUE(store().acquire_lock("old", "w1", 0).value());
  EXPECT_EQ(run({"PTTL", "tarvon:lock:old"}).integer(), -1);
  EXPECT_EQ(store().reap_expired_locks().value(), 1u);
  EXPECT_EQ(run({"EXISTS", "tarvon:lock:old"}).integer(), 0);
  // The index names the stored locks only.
  RedisReply names = run({"SMEMBERS", "tarvon:locks:all"});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.at(0).text(), "tarvon:reaper");
  ASSERT_TRUE(store().release_lock("tarvon:reaper", "w1").value());
  EXPECT_EQ(run({"SCARD", "tarvon:locks:all"}).integer(), 0);
}

TEST_F(RedisCoordTest, AReapForgetsLocksTheServerExpiredAndCountsOnlyWhatItDeletes) {
  ASSERT_TRUE(store().acquire_lock("gone", "w", 60'000).value());
  ASSERT_TRUE(store().acquire_lock("kept", "w", 60'000).value());
  run({"DEL", "tarvon:lock:gone"});  // as the server's expiry of an earlier build's record leaves it
  EXPECT_EQ(store().reap_expired_locks().value(), 0u);
  RedisReply names = run({"SMEMBERS", "tarvon:locks:all"});
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.at(0).text(), "kept");
}

TEST_F(RedisCoordTest, ABucketKeepsItsFractionAndIsWrittenOnARefusal) {
  // 3 of 4 taken at 0; 1.5 refilled in 1500 ms at 1 per second: 2.5 held.
  ASSERT_TRUE(store().take_tokens_at("api", 4, 1, 3, 0).value());
  EXPECT_FALSE(store().take_tokens_at("api", 4, 1, 3, 1500).value());
  const std::string doc(run({"GET", "tarvon:rate_limit:api"}).text());
  EXPECT_NE(doc.find("\"tokens\":2.5,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"last_refill\":1500}"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"key\":\"api\""), std::string::npos) << doc;
  // A third of a token survives the document: 2.5 + 1/3 + 1/6 is 3.
  EXPECT_FALSE(store().take_tokens_at("api", 4, 1.0 / 3.0, 3, 2500).value());
  EXPECT_TRUE(store().take_tokens_at("api", 4, 1.0 / 6.0, 3, 3500).value());
}

TEST_F(RedisCoordTest, AWorkerHashHoldsItsFieldsAsTextAndASegmentForItsNamespace) {
  const WorkerRegistration r = testing::full_worker_registration("w1", "\xc3\xa9u");  // two characters, three bytes
  ASSERT_TRUE(store().register_worker_at(r, 1234));
  EXPECT_EQ(hash("tarvon:worker:3:\xc3\xa9u:w1"), (std::map<std::string, std::string>{{"last_heartbeat", "1234"},
                                                                         {"queues", "default,low"},
                                                                         {"status", "active"},
                                                                         {"tags", R"({"zone":"a"})"},
                                                                         {"resources", R"(["db"])"},
                                                                         {"resource_health", R"({"db":"ok"})"},
                                                                         {"threads", "8"},
                                                                         {"started_at", "1234"},
                                                                         {"hostname", "host-1"},
                                                                         {"pid", "4242"},
                                                                         {"pool_type", "thread"},
                                                                         {"sdk", "python"},
                                                                         {"sdk_version", "3.12"},
                                                                         {"registry_fingerprint", "fp"},
                                                                         {"namespace", "3:\xc3\xa9u"},
                                                                         {"process_identity", "boot-1:4026531836:777"},
                                                                         {"run_token", "run-1"}}));
  // A worker without the optional values still has every field, the empty
  // text where there is none; it reads back absent.
  ASSERT_TRUE(store().register_worker_at(testing::bare_worker_registration("w2"), 99));
  EXPECT_EQ(hash("tarvon:worker:-:w2"), (std::map<std::string, std::string>{{"last_heartbeat", "99"},
                                                                         {"queues", "default"},
                                                                         {"status", "active"},
                                                                         {"tags", ""},
                                                                         {"resources", ""},
                                                                         {"resource_health", ""},
                                                                         {"threads", "1"},
                                                                         {"started_at", "99"},
                                                                         {"hostname", ""},
                                                                         {"pid", ""},
                                                                         {"pool_type", ""},
                                                                         {"sdk", ""},
                                                                         {"sdk_version", ""},
                                                                         {"registry_fingerprint", ""},
                                                                         {"namespace", "-"},
                                                                         {"process_identity", ""},
                                                                         {"run_token", ""}}));
  auto bare = store().list_workers(std::nullopt);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ(bare->at(0).pid, std::nullopt);
  EXPECT_EQ(bare->at(0).tags, std::nullopt);
  // Registered again with values, then without: the values stay.
  ASSERT_TRUE(store().register_worker_at(testing::full_worker_registration("w2", std::nullopt), 100));
  ASSERT_TRUE(store().register_worker_at(testing::bare_worker_registration("w2"), 101));
  EXPECT_EQ(hash("tarvon:worker:-:w2").at("hostname"), "host-1");
  EXPECT_EQ(hash("tarvon:worker:-:w2").at("pid"), "4242");
  // The registry lists each worker by its namespace segment and id.
  RedisReply listed = run({"SORT", "tarvon:workers:registry", "ALPHA"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at(0).text(), "-:w2");
  EXPECT_EQ(listed.at(1).text(), "3:\xc3\xa9u:w1");
  // A status change or a beat for a worker that is not registered leaves
  // no hash behind.
  ASSERT_TRUE(store().set_worker_status("ghost", true, std::nullopt));
  EXPECT_EQ(store().worker_heartbeat("ghost", std::string("h"), std::nullopt).value(), std::nullopt);
  EXPECT_EQ(run({"EXISTS", "tarvon:worker:-:ghost"}).integer(), 0);
  // A heartbeat that does not read as a number fails the beats listing
  // (the judge's read), and lists as 0.
  run({"HSET", "tarvon:worker:3:\xc3\xa9u:w1", "last_heartbeat", "soon"});
  EXPECT_FALSE(store().list_worker_beats());
  EXPECT_EQ(store().list_workers(r.ns).value().at(0).last_heartbeat, 0);
}

TEST_F(RedisCoordTest, AnAuditRecordIsIndexedByTimeTokenTargetAndReadAccess) {
  AuditRecord a = testing::targeted_audit(testing::audit_record("a1", "get_job", "acme", 1000, "read"), "j:1");
  a.token_id = "";  // no token: its index entry has an empty segment
  AuditRecord b = a;
  b.id = "b1";
  b.access = "Read";
  b.target.reset();
  ASSERT_TRUE(store().append_audit_records({a, b}));
  auto members = [&](const std::string& key) {
    RedisReply r = run({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    std::vector<std::string> out;
    for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.at(i).text());
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(members("tarvon:audit:all:acme"), (Texts{"a1", "1000", "b1", "1000"}));
  EXPECT_EQ(members("tarvon:audit:token:acme:"), (Texts{"a1", "1000", "b1", "1000"}));
  EXPECT_EQ(members("tarvon:audit:target:acme:job:j:1"), (Texts{"a1", "1000"}));
  EXPECT_EQ(members("tarvon:audit:read:acme"), (Texts{"a1", "1000"}));
  EXPECT_EQ(std::string(run({"GET", "tarvon:audit:rec:a1"}).text()), write_record(a));

  // A document that no longer reads is pruned all the same, and its token
  // entry, which only the document names, stays.
  run({"SET", "tarvon:audit:rec:b1", "not a record"});
  EXPECT_EQ(store().prune_audit_log("acme", AuditCutoffs{.all = 1001, .read = 0}).value(), 2u);
  EXPECT_EQ(members("tarvon:audit:all:acme"), Texts{});
  EXPECT_EQ(members("tarvon:audit:target:acme:job:j:1"), Texts{});
  EXPECT_EQ(members("tarvon:audit:token:acme:"), (Texts{"b1", "1000"}));
  EXPECT_EQ(run({"EXISTS", "tarvon:audit:rec:b1"}).integer(), 0);
}

TEST_F(RedisCoordTest, TheDryRunCountsOfMetricsAndLogsAreWhatThePurgesRemove) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store().record_metric(TaskRunMetric{"t", "j", 1, 1, true, std::nullopt}));
    ASSERT_TRUE(store().write_task_log(TaskLogLine{"j", "t", "info", "m", std::nullopt, std::nullopt}));
  }
  // One more of each exactly at the cutoff: not older, so neither counted
  // nor purged.
  run({"ZADD", "tarvon:metrics:all", "5000", "at-cutoff"});
  run({"ZADD", "tarvon:logs:all", "5000", "at-cutoff"});
  run({"ZADD", "tarvon:metrics:all", "4999", "just-before"});
  EXPECT_EQ(store().count_metrics_older_than(5000).value(), 1u);
  EXPECT_EQ(store().count_task_logs_older_than(5000).value(), 0u);
  const int64_t later = now_unix_ms() + 1;
  EXPECT_EQ(store().count_metrics_older_than(later).value(), 5u);
  EXPECT_EQ(store().count_task_logs_older_than(later).value(), 4u);
  // A purge removes what was counted, and an entry without its document
  // leaves its index too.
  EXPECT_EQ(store().purge_metrics(later).value(), 5u);
  EXPECT_EQ(store().purge_task_logs(later).value(), 4u);
  EXPECT_EQ(store().count_metrics_older_than(later).value(), 0u);
  EXPECT_EQ(run({"ZCARD", "tarvon:metrics:by_task:t"}).integer(), 0);
  EXPECT_EQ(run({"ZCARD", "tarvon:logs:by_job:j"}).integer(), 0);
}

// A task's index holds every metric of that task: a purge of a backlog
// takes that index's entries a batch at a time, as it deletes their
// records, never the whole backlog's in one command (which held the server
// for the length of the backlog); entries whose record is gone still leave.
TEST_F(RedisCoordTest, AMetricPurgeOfABacklogTakesTheTasksIndexAsItDeletesTheRecords) {
  constexpr int kMetrics = 1200;
  for (int i = 1; i <= kMetrics; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string score = std::to_string(i);
    run({"SET", "tarvon:metric:" + id, write_record(MetricEntry{id, "t", "j", 1, 0, true, i, std::nullopt})});
    run({"ZADD", "tarvon:metrics:all", score, id});
    run({"ZADD", "tarvon:metrics:by_task:t", score, id});
    run({"ZADD", "tarvon:metrics:by_job:j", score, id});
  }
  run({"ZADD", "tarvon:metrics:by_task:t", "600", "gone-mid"});
  run({"ZADD", "tarvon:metrics:by_task:t", "1300", "gone-late"});
  const int64_t cutoff = 2000;
  {
    PurgeOptions one;
    one.batch_cap = 1;
    const PurgeScope one_batch("the next purge", nullptr, one);
    EXPECT_EQ(store().purge_metrics(cutoff).value(), static_cast<uint64_t>(kPurgeBatchRows));
  }
  // The first batch's records (1 to 500) left the task's index; the rest,
  // and the entries without a record above them, are still there.
  EXPECT_EQ(run({"ZCARD", "tarvon:metrics:by_task:t"}).integer(), kMetrics - kPurgeBatchRows + 2);
  EXPECT_FALSE(run({"ZSCORE", "tarvon:metrics:by_task:t", "m501"}).is_nil());
  EXPECT_EQ(store().purge_metrics(cutoff).value(), static_cast<uint64_t>(kMetrics - kPurgeBatchRows));
  for (const char* index : {"tarvon:metrics:all", "tarvon:metrics:by_task:t", "tarvon:metrics:by_job:j"}) {
    EXPECT_EQ(run({"ZCARD", index}).integer(), 0) << index;
  }
  EXPECT_EQ(run({"EXISTS", "tarvon:metric:m1", "tarvon:metric:m1200"}).integer(), 0);
}

// ---------------------------------------------------------------------------
// Commands counted on a server of the test's own.

class RedisCoordCommandsTest : public testing_support::OwnRedisServerTest {
 protected:
  void run(const RedisCommand& c) {
    auto r = conn_->command(c);
    ASSERT_TRUE(r) << c.front() << ": " << r.error().text;
  }
  // Calls of `command` since the last CONFIG RESETSTAT.
  int64_t calls(const std::string& command) {
    auto r = conn_->command({"INFO", "commandstats"});
    EXPECT_TRUE(r);
    const std::string text(r->text());
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = text.find(field);
    if (at == std::string::npos) return 0;
    return std::stoll(text.substr(at + field.size()));
  }
};

TEST_F(RedisCoordCommandsTest, ReapingLocksSendsNoScanOverAStoreOfManyJobs) {
  constexpr int kJobs = 200'000;
  constexpr int kChunk = 10'000;
  for (int from = 0; from < kJobs; from += kChunk) {
    std::vector<RedisCommand> sets;
    for (int i = from; i < from + kChunk; ++i) sets.push_back({"SET", "tarvon:job:" + std::to_string(i), "{}"});
    auto r = conn_->pipeline(sets);
    ASSERT_TRUE(r) << r.error().text;
  }
  ASSERT_TRUE(store_->acquire_lock("lapsed", "w", 0).value());
  ASSERT_TRUE(store_->acquire_lock("live", "w", 60'000).value());
  run({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(store_->reap_expired_locks().value(), 1u);
  EXPECT_EQ(calls("scan"), 0);
  EXPECT_EQ(calls("sscan"), 1);
  EXPECT_TRUE(store_->get_lock_info("live").value());
  EXPECT_FALSE(store_->get_lock_info("lapsed").value());
}

TEST_F(RedisCoordCommandsTest, AnAuditPruneReadsBatchesOfFiveHundredUntilAShortOne) {
  struct Case {
    int old_records;
    int64_t ranges;  // of the every-record pass; the read pass adds one
  };
  for (const Case c : {Case{1000, 3}, Case{1001, 3}, Case{499, 1}}) {
    std::vector<AuditRecord> records;
    for (int i = 0; i < c.old_records; ++i) {
      records.push_back(testing::audit_record("r" + std::to_string(c.old_records) + "-" + std::to_string(i), "op",
                                              "n" + std::to_string(c.old_records), 10));
    }
    ASSERT_TRUE(store_->append_audit_records(records));
    run({"CONFIG", "RESETSTAT"});
    auto n = store_->prune_audit_log("n" + std::to_string(c.old_records), AuditCutoffs{.all = 11, .read = 11});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<uint64_t>(c.old_records));
    EXPECT_EQ(calls("zrangebyscore"), c.ranges + 1) << c.old_records;
  }
}

}  // namespace
}  // namespace tarvon
