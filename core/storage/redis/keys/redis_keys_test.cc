/*
 * Pins the literal bytes of keys, segments and channels, and the order of queue scores. Stored
 * data and Lua scripts depend on the same bytes, so a changed expectation here means a changed
 * layout, not just a changed builder. Each test makes its own RedisKeys or calls free functions,
 * so the tests share no state.
 */
#include "core/storage/redis/keys/redis_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvon {
namespace {

TEST(RedisKeysTest, JoinsThePrefixAndParts) {
  const RedisKeys k("tarvon:");
  // Each row pairs a built key with its full text, prefix included, so a change in any joining
  // step shows up as a plain string difference.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {k.make_key({"jobs", "all"}), "tarvon:jobs:all"},
      {k.make_key({"job", ""}), "tarvon:job:"},
      {k.make_key({}), "tarvon:"},
      {k.make_key({"a", "", "b"}), "tarvon:a::b"},
      {k.job("0190a6e0-0000-7000-8000-000000000001"), "tarvon:job:0190a6e0-0000-7000-8000-000000000001"},
      {k.job_depends_on("x"), "tarvon:job:x:depends_on"},
      {k.job_dependents("x"), "tarvon:job:x:dependents"},
      {k.status_set(JobStatus::Pending), "tarvon:jobs:status:0"},
      {k.archived_status_set(JobStatus::Cancelled), "tarvon:archived:status:5"},
      {k.queue_ready_v2("emails"), "tarvon:queue:emails:ready"},
      {k.queue_scheduled_v2("emails"), "tarvon:queue:emails:scheduled"},
      {k.claim_scheduled(std::nullopt, "emails"), "tarvon:claim:-:6:emails:scheduled"},
      {k.claim_heads("a:b", "q:1"), "tarvon:claim:3:a:b:3:q:1:heads"},
      {k.claim_ready("ns", "emails", "app.send"), "tarvon:claim:2:ns:6:emails:ready:app.send"},
      {k.queue_pending_v1("emails"), "tarvon:queue:emails:pending"},
      {k.job_blocked_by("x"), "tarvon:job:x:blocked_by"},
      {k.jobs_expiring(), "tarvon:jobs:expiring"},
      {k.jobs_with_errors(), "tarvon:jobs:with_errors"},
      {k.keyspace_version(), "tarvon:keyspace:version"},
      {k.namespace_index_key(std::nullopt), "tarvon:jobs:by_ns:-"},
      {k.namespace_index_key("billing"), "tarvon:jobs:by_ns:7:billing"},
      {k.namespace_backfill_marker(), "tarvon:jobs:by_ns:backfilled"},
      {k.unique_key("a:b", "u:1"), "tarvon:jobs:unique:3:a:b:u:1"},
      {k.debounce_key(std::nullopt, "d"), "tarvon:jobs:debounce:-:d"},
      {k.dead_letter_namespace_key("ns"), "tarvon:dlq:by_ns:2:ns"},
      {k.archived_namespace_key(std::nullopt), "tarvon:archived:by_ns:-"},
      {k.paused_queues_key(std::nullopt), "tarvon:queues:paused"},
      {k.paused_queues_key("x"), "tarvon:queues:paused:1:x"},
      {k.notify_channel("ns1", "default"), "tarvon:notify:3:ns1:default"},
      {k.notify_channel(std::nullopt, "default"), "tarvon:notify:-:default"},
      {k.settings(), "tarvon:dashboard:settings"},
      {RedisKeys("p:").jobs_all(), "p:jobs:all"},
  };
  // EXPECT rather than ASSERT, so one wrong key does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RedisKeysTest, NamespaceSegmentsCountBytes) {
  EXPECT_EQ(namespace_segment(std::nullopt), "-");
  EXPECT_EQ(namespace_segment("billing"), "7:billing");
  EXPECT_EQ(namespace_segment("a:b"), "3:a:b");
  EXPECT_EQ(namespace_segment("\xc3\xa9"), "2:\xc3\xa9");  // one letter, two bytes
  // Two characters of three UTF-8 bytes each: the length is 6, as a count of characters would not
  // be.
  EXPECT_EQ(namespace_segment("日本"), "6:日本");
  EXPECT_EQ(namespace_segment(""), "0:");
  // "1:a" + ":b" and "3:a:b" differ, so no two namespaces share keys.
  const RedisKeys k("tarvon:");
  // The keys end in "1:a:b:c" and "3:a:b:c"; without the lengths both would end in "a:b:c".
  EXPECT_NE(k.unique_key("a", "b:c"), k.unique_key("a:b", "c"));
}

TEST(RedisKeysTest, ListBuildersKeepTheirOrder) {
  const RedisKeys k("tarvon:");
  // Deliberately not in sorted order, so a builder that sorted its input would fail.
  const std::vector<std::string> ids = {"b", "a"};
  EXPECT_EQ(k.job_keys(ids), (std::vector<std::string>{"tarvon:job:b", "tarvon:job:a"}));
  EXPECT_EQ(k.claim_settle_keys(ids), (std::vector<std::string>{"tarvon:claim_settle:b", "tarvon:claim_settle:a"}));
  EXPECT_EQ(k.dead_letter_keys(ids), (std::vector<std::string>{"tarvon:dlq:b", "tarvon:dlq:a"}));
  EXPECT_EQ(k.metric_keys(ids), (std::vector<std::string>{"tarvon:metric:b", "tarvon:metric:a"}));
  EXPECT_EQ(k.task_log_keys(ids), (std::vector<std::string>{"tarvon:log:b", "tarvon:log:a"}));
  EXPECT_EQ(k.notify_channels("n", {"q1", "q2"}),
            (std::vector<std::string>{"tarvon:notify:1:n:q1", "tarvon:notify:1:n:q2"}));
  Job j;
  EXPECT_EQ(k.job_debounce_key(j), std::nullopt);
  // With a namespace set, the expected key also proves that the job's own namespace, as "1:n",
  // reaches the debounce key.
  j.ns = "n";
  j.debounce_key = "d";
  EXPECT_EQ(k.job_debounce_key(j), "tarvon:jobs:debounce:1:n:d");
}

TEST(RedisKeysTest, QueueScoresClampPriorityAndSaturate) {
  // 1000 - 5 = 995, so the sum is 9951700000000000. It is even and below 2^54, so a double holds
  // it exactly and the equality needs no tolerance.
  EXPECT_EQ(queue_score(5, 1700000000000), 995e13 + 1700000000000.0);
  EXPECT_EQ(queue_score(0, 42), queue_score(-3, 42));
  EXPECT_EQ(queue_score(999, 42), queue_score(5000, 42));
  // The top priority leaves a factor of 1, not 0, which is why the clamp ends at 999.
  EXPECT_EQ(queue_score(999, 42), 1e13 + 42);
  // 990 * 10^13 + 1000 is below 991 * 10^13: the later job still goes first.
  EXPECT_LT(queue_score(10, 1000), queue_score(9, 0));  // higher priority first
  // A far-future instant pins at the top instead of wrapping negative.
  EXPECT_EQ(queue_score(0, INT64_MAX), static_cast<double>(INT64_MAX));
  // The sum overflows here as well, although the time is not the maximum itself; a wrapped result
  // would be negative.
  EXPECT_GT(queue_score(0, INT64_MAX - 5), 0.0);
}

}  // namespace
}  // namespace tarvon
