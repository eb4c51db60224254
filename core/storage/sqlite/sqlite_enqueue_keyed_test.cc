// Unique and debounced enqueue on a real SQLite file: the unique index
// refusing every attempt (a trigger plants a holder) and the debounce body
// at a fixed clock. Unique enqueue is asserted in the conformance suite.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/build_job.h"
#include "core/storage/storage.h"
#include "core/testing/enqueue_store.h"

namespace tarvon {
namespace {

using testing::EnqueueStore;
using testing::request;

EnqueueRequest keyed(const std::string& key, std::optional<std::string> ns = std::nullopt) {
  EnqueueRequest r = request("task", std::move(ns));
  r.unique_key = key;
  return r;
}

// The default payload suits tests that look only at timing or row counts.
EnqueueRequest debounced(const std::string& key, const std::string& payload = "p") {
  EnqueueRequest r = request();
  r.debounce_key = key;
  r.payload = payload;
  return r;
}

TEST(SqliteUniqueEnqueueTest, IndexViolationOnEveryAttemptGivesUp) {
  EnqueueStore s;
  // Each insert of the key first plants a conflicting holder that the
  // lookup could not have seen, so the unique index refuses every attempt.
  s.exec("CREATE TRIGGER clash BEFORE INSERT ON jobs WHEN NEW.unique_key = 'k' AND NEW.id != 'shadow' BEGIN "
         "INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, unique_key) VALUES "
         "('shadow', 'q', 't', x'00', 0, 1, 1, 'k'); END");
  auto single = s.storage().enqueue_unique({keyed("k")});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "enqueue_unique: unique key contended across retries");
  // The unkeyed request comes first, so the batch has a row that could be inserted before the
  // keyed one clashes.
  auto batch = s.storage().enqueue_unique_batch({request(), keyed("k")});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "enqueue_unique_batch: unique key contended across retries");
  // Neither the planted 'shadow' row nor the unkeyed request remains, so each failed attempt was
  // rolled back as a whole.
  EXPECT_EQ(s.count("jobs"), 0);
}

// The body with a fixed clock: each enqueue at `now` builds a job created
// now and due at now + window.
Result<Job> debounce_at(const EnqueueStore& s, int64_t now, const DebounceOptions& o, const std::string& payload) {
  // The id is derived from the time, so calls at different times offer different candidates.
  // Getting the earlier id back therefore proves that the existing job was slid and the new one
  // dropped.
  Job j = build_job_with(debounced("d", payload), "job-" + std::to_string(now), now);
  j.scheduled_at = now + o.window_ms;
  return s.sqlite().with_immediate_transaction([&](PooledConn& c) {
    return SqlStore::enqueue_debounced_tx(c, j, "d", o, {});
  });
}

TEST(SqliteDebounceTest, BurstSlidesUpToTheMaxWaitBound) {
  EnqueueStore s;
  // The window is 500, the longest wait 1000, with no pending cap and no payload replacement.
  const DebounceOptions o{500, 1000, std::nullopt, false};
  auto a = debounce_at(s, 0, o, "first");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->scheduled_at, 500);
  auto b = debounce_at(s, 400, o, "second");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, a->id);
  // 400 + 500 = 900 is still under the bound of 0 + 1000, so the full window applies.
  EXPECT_EQ(b->scheduled_at, 900);
  auto c = debounce_at(s, 900, o, "third");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, a->id);
  EXPECT_EQ(c->scheduled_at, 1000);  // 0 + 1000 is earlier than 900 + 500
  // Without payload replacement the slid job keeps what the first call stored.
  EXPECT_EQ(c->payload, "first");
  EXPECT_EQ(s.count("jobs"), 1);
}

TEST(SqliteDebounceTest, MaxWaitBoundSaturates) {
  EnqueueStore s;
  const int64_t max = std::numeric_limits<int64_t>::max();
  const DebounceOptions o{max, max, std::nullopt, false};
  Job j = build_job_with(debounced("d"), "first", 5);
  // Set directly because debounce_at would compute 5 + max here, which overflows.
  j.scheduled_at = max;
  ASSERT_TRUE(s.sqlite().with_immediate_transaction([&](PooledConn& c) {
    return SqlStore::enqueue_debounced_tx(c, j, "d", o, {});
  }));
  // The bound, creation time 5 plus max, is clamped to max, so the due time is 10 + 1 = 11. A
  // wrapped bound would be negative and win as the earlier time. The due time also moves back from
  // max, so a slide sets it anew rather than only raising it.
  auto slid = debounce_at(s, 10, DebounceOptions{1, max, std::nullopt, false}, "x");
  ASSERT_TRUE(slid) << slid.error().message();
  EXPECT_EQ(slid->scheduled_at, 11);
}

TEST(SqliteDebounceTest, ReplacePayloadKeepsTheLastPayload) {
  EnqueueStore s;
  const DebounceOptions o{60'000, 120'000, std::nullopt, true};
  auto a = s.storage().enqueue_debounced(o, {debounced("d", "first")});
  auto b = s.storage().enqueue_debounced(o, {debounced("d", "second")});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->front().id, a->front().id);
  EXPECT_EQ(b->front().payload, "second");
  // Equality is allowed because both calls can fall in the same millisecond.
  EXPECT_GE(b->front().scheduled_at, a->front().scheduled_at);
  // Reads the row itself, so the returned job and the stored one are both shown to carry the new
  // payload.
  EXPECT_EQ(s.query_text("SELECT CAST(payload AS TEXT) FROM jobs"), "second");
}

TEST(SqliteDebounceTest, FirstEnqueueStartsAtNowPlusWindow) {
  EnqueueStore s;
  const int64_t before = now_unix_ms();
  auto a = s.storage().enqueue_debounced(DebounceOptions{5000, 5000, std::nullopt, false}, {debounced("d")});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GE(a->front().scheduled_at, before + 5000);
  EXPECT_LE(a->front().scheduled_at, now_unix_ms() + 5000);
  // Exact, unlike the bounds above, because creation and due time share one clock reading.
  EXPECT_EQ(a->front().created_at + 5000, a->front().scheduled_at);
}

TEST(SqliteDebounceTest, ClaimedTargetStartsANewWindow) {
  EnqueueStore s;
  const DebounceOptions o{60'000, 120'000, std::nullopt, false};
  auto a = s.storage().enqueue_debounced(o, {debounced("d")});
  ASSERT_TRUE(a);
  // The claim row alone makes the job ineligible for a slide; its row in jobs is left as it was.
  // The next call has to insert a second job under the same debounce key.
  s.exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('" + a->front().id + "', 'w', 1)");
  auto b = s.storage().enqueue_debounced(o, {debounced("d")});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->front().id, a->front().id);
  EXPECT_EQ(s.count("jobs"), 2);
}

TEST(SqliteDebounceTest, PendingCapRefusesANewWindowButNotASlide) {
  EnqueueStore s;
  for (const char* id : {"x", "y", "z"}) s.put_job("jobs", id, 0, "elsewhere");
  // The cap is reached at equality: 3 pending against a limit of 3 is already full.
  const DebounceOptions capped{60'000, 120'000, 3, false};
  auto refused = s.storage().enqueue_debounced(capped, {debounced("d")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(refused.error().message(), "queue 'default' is full: 3 pending >= max_pending 3");
  EXPECT_EQ(s.count("jobs"), 3);

  ASSERT_TRUE(s.storage().enqueue_debounced(DebounceOptions{60'000, 120'000, std::nullopt, false}, {debounced("d")}));
  // A cap of 0 would refuse any insert, but a slide adds no row and so is not checked against it.
  // The count ends at the three planted jobs plus one.
  auto slid = s.storage().enqueue_debounced(DebounceOptions{60'000, 120'000, 0, false}, {debounced("d")});
  ASSERT_TRUE(slid) << slid.error().message();
  EXPECT_EQ(s.count("jobs"), 4);
}

TEST(SqliteDebounceTest, BadOptionsStoreNothing) {
  EnqueueStore s;
  EnqueueRequest no_key = request();
  // The key is present but empty, which is refused just as a configuration error would be.
  no_key.debounce_key = "";
  auto out = s.storage().enqueue_debounced(DebounceOptions{1000, 1000, std::nullopt, false}, {no_key});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "config error: enqueue_debounced requires a non-empty debounce_key");
  // A zero window is rejected even though the longest wait is valid.
  auto zero = s.storage().enqueue_debounced(DebounceOptions{0, 1000, std::nullopt, false}, {debounced("d")});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(s.count("jobs"), 0);
}

}  // namespace
}  // namespace tarvon
