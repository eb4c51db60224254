// What only the Redis store has on topics: stream ids and the purge's trim
// threshold read from them, delivery values as the lease reads them, the
// backlog sets a topic-fed job moves through, and races between real
// processes on one database (leases, acknowledgements, a pause against
// cursor advances). Behaviours shared with the other stores are in the
// conformance suite (topics_conformance_test.cc).
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/clock.h"
#include "core/records/topic_origin.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/topics/redis_topic_keys.h"
#include "core/testing/clock_skew.h"
#include "core/testing/log_capture.h"
#include "core/testing/redis_store_fixture.h"
#include "core/testing/sample_records.h"
#include "core/topics/publish.h"

namespace tarvon {
namespace {

using testing::log_sub;
using testing_support::ChildProcess;

constexpr uint64_t kTopU64 = std::numeric_limits<uint64_t>::max();

TEST(RedisStreamIdTest, ReadsEachPartAsAnUnsignedDecimalAndZeroForAnythingElse) {
  struct Case {
    const char* text;
    StreamId id;
  };
  const Case cases[] = {
      {"5-3", {5, 3}},
      {"+5-+3", {5, 3}},
      {"5", {5, 0}},
      {"5-", {5, 0}},
      {"-7", {0, 7}},
      {"5-3-1", {5, 0}},
      {"x-3", {0, 3}},
      {"18446744073709551615-18446744073709551615", {kTopU64, kTopU64}},
      {"18446744073709551616-1", {0, 1}},
      {"", {0, 0}},
      {"garbage", {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stream_id(c.text), c.id) << c.text;
  EXPECT_LT(parse_stream_id("5-9"), parse_stream_id("5-10"));
  EXPECT_LT(parse_stream_id("4-9"), parse_stream_id("5"));
}

TEST(RedisStreamIdTest, TheIdAfterCarriesIntoTheNextMillisecond) {
  EXPECT_EQ(stream_id_after({5, 3}), "5-4");
  EXPECT_EQ(stream_id_after({5, kTopU64}), "6-0");
  EXPECT_EQ(stream_id_after({kTopU64, kTopU64}), "18446744073709551615-18446744073709551615");
}

class RedisTopicsTest : public testing_support::RedisStoreTest {
 protected:
  TopicKeys tk() const { return TopicKeys(store_->keys()); }
  std::vector<std::string> stream_ids(const std::string& topic) {
    std::vector<std::string> out;
    RedisReply r = run({"XRANGE", tk().stream(topic), "-", "+"});
    for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.at(i).at(0).text());
    return out;
  }
  void xadd(const std::string& topic, const std::string& id) {
    run({"XADD", tk().stream(topic), id, "payload", "p", "created_at", "1"});
  }
  std::vector<std::string> members(const std::string& key, bool sorted) {
    RedisReply r = sorted ? run({"ZRANGE", key, "0", "-1"}) : run({"SMEMBERS", key});
    std::vector<std::string> out;
    for (size_t i = 0; i < r.size(); ++i) out.emplace_back(r.at(i).text());
    return out;
  }
};

// The trim takes every entry up to and including the smallest cursor, read
// as numbers; it waits for a subscription without a cursor.
TEST_F(RedisTopicsTest, TheCursorTrimStopsRightAfterTheSmallestCursor) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::optional<std::string>> cursors;
    std::vector<std::string> kept;
  };
  const std::string top_seq = "5-18446744073709551615";
  const Case cases[] = {
      {"5-3 and 7-0 give 5-4", {"5-1", "5-3", "5-4", "6-0", "7-0"}, {"7-0", "5-3"}, {"5-4", "6-0", "7-0"}},
      {"the last sequence gives the next millisecond", {"5-1", top_seq, "6-0"}, {top_seq}, {"6-0"}},
      {"not an id reads as 0-0", {"1-1", "2-0"}, {std::string("garbage")}, {"1-1", "2-0"}},
      {"numbers, not text", {"5-9", "5-10", "5-11"}, {std::string("5-10")}, {"5-11"}},
      {"a cursorless subscription keeps everything", {"1-1", "2-0"}, {"2-0", std::nullopt}, {"1-1", "2-0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string topic = "t" + std::to_string(n++);
    for (const std::string& id : c.entries) xadd(topic, id);
    for (size_t i = 0; i < c.cursors.size(); ++i) {
      const std::string name = "s" + std::to_string(i);
      ASSERT_TRUE(store_->register_subscription(log_sub(topic, name)));
      if (c.cursors[i]) {
        ASSERT_TRUE(store_->ack_topic_cursor(topic, name, *c.cursors[i]));
      }
    }
    auto purged = store_->purge_topic_messages(0, 10000);
    ASSERT_TRUE(purged) << purged.error().message();
    EXPECT_EQ(*purged, c.entries.size() - c.kept.size()) << c.name;
    EXPECT_EQ(stream_ids(topic), c.kept) << c.name;
  }
}

// Only fanout subscriptions: the stream is not the purge's, expired
// messages included; and delivery values of trimmed or expired messages
// stay in the maps.
TEST_F(RedisTopicsTest, ThePurgeVisitsOnlyTopicsWithLogSubscriptions) {
  ASSERT_TRUE(store_->register_subscription(log_sub("fan", "f", TopicMode::Fanout)));
  ASSERT_TRUE(store_->append_topic_message(NewTopicMessage{"fan", "p", std::nullopt, std::nullopt, 1}));
  ASSERT_TRUE(store_->register_subscription(log_sub("log", "l")));
  auto m = store_->append_topic_message(NewTopicMessage{"log", "p", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(m);
  ASSERT_EQ(store_->lease_topic_messages("log", "l", 1, 10)->size(), 1u);
  const std::string lease_end(run({"HGET", tk().deliveries("log", "l"), m->id}).text());
  auto purged = store_->purge_topic_messages(100, 10000);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(stream_ids("fan").size(), 1u);
  EXPECT_TRUE(stream_ids("log").empty());
  EXPECT_EQ(run({"HGET", tk().deliveries("log", "l"), m->id}).text(), lease_end);
}

// An appended entry holds payload and created_at, then only the optional
// fields it has; a stream entry missing fields still reads.
TEST_F(RedisTopicsTest, StreamEntriesHoldTheirFieldsInOrderAndReadWithDefaults) {
  ASSERT_TRUE(store_->register_subscription(log_sub("t", "s")));
  auto bare = store_->append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(bare);
  auto full = store_->append_topic_message(NewTopicMessage{"t", "q", "m", "n", 9});
  ASSERT_TRUE(full);
  RedisReply r = run({"XRANGE", tk().stream("t"), "-", "+"});
  ASSERT_EQ(r.size(), 2u);
  auto fields = [&](size_t i) {
    std::vector<std::string> out;
    for (size_t f = 0; f < r.at(i).at(1).size(); f += 2) out.emplace_back(r.at(i).at(1).at(f).text());
    return out;
  };
  EXPECT_EQ(fields(0), (std::vector<std::string>{"payload", "created_at"}));
  EXPECT_EQ(fields(1), (std::vector<std::string>{"payload", "created_at", "metadata", "notes", "expires_at"}));
  run({"XADD", tk().stream("t"), "*", "other", "x"});
  auto read = store_->read_topic_messages("t", "s", 10);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2].payload, "");
  EXPECT_EQ((*read)[2].created_at, 0);
  EXPECT_EQ((*read)[2].expires_at, std::nullopt);
}

// A delivery value that is not a 64-bit decimal leaves the message
// available; "acked" never does; a running lease is a number above the
// server's clock. A new lease ends its window after the server's clock
// (TIME), whatever this process's clock says.
TEST_F(RedisTopicsTest, DeliveryValuesThatAreNotInstantsLeaveTheMessageAvailable) {
  ASSERT_TRUE(store_->register_subscription(log_sub("t", "s")));
  const char* values[] = {"pending", "-",     "+",   "", "99999999999999999999", "12x", "acked", "9000000000000000000",
                          "+100",    "-7"};
  std::map<std::string, std::string> value_of;
  for (const char* v : values) {
    auto m = store_->append_topic_message(NewTopicMessage{"t", v, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(m);
    run({"HSET", tk().deliveries("t", "s"), m->id, v});
    value_of[m->id] = v;
  }
  const int64_t from = server_ms();
  std::optional<Result<std::vector<TopicMessage>>> leased;
  {
    testing_support::ScopedWallClockOffset behind(-300'000);
    leased = store_->lease_topic_messages("t", "s", 100, 1000);
  }
  const int64_t to = server_ms();
  ASSERT_TRUE(*leased);
  std::vector<std::string> got;
  for (const TopicMessage& m : **leased) got.push_back(value_of[m.id]);
  EXPECT_EQ(got, (std::vector<std::string>{"pending", "-", "+", "", "99999999999999999999", "12x", "+100", "-7"}));
  for (const TopicMessage& m : **leased) {
    const int64_t end = std::stoll(std::string(run({"HGET", tk().deliveries("t", "s"), m.id}).text()));
    EXPECT_GE(end, from + 1000);
    EXPECT_LE(end, to + 1000);
  }
}

// Registration keeps the owner sets in step with the document: a new owner
// takes the member over, no owner drops it.
TEST_F(RedisTopicsTest, ReRegisteringMovesTheMemberBetweenOwnerSets) {
  SubscriptionRegistration r = log_sub("t", "s");
  r.durable = false;
  r.owner_worker_id = "w1";
  ASSERT_TRUE(store_->register_subscription(r));
  r.owner_worker_id = "w2";
  ASSERT_TRUE(store_->register_subscription(r));
  EXPECT_TRUE(members(tk().subs_by_owner("w1"), false).empty());
  EXPECT_EQ(members(tk().subs_by_owner("w2"), false), (std::vector<std::string>{"t|s"}));
  r.owner_worker_id.reset();
  ASSERT_TRUE(store_->register_subscription(r));
  EXPECT_TRUE(members(tk().subs_by_owner("w2"), false).empty());
  EXPECT_EQ(members(tk().subs_all(), false), (std::vector<std::string>{"t|s"}));
  EXPECT_EQ(members(tk().subs_by_topic("t"), false), (std::vector<std::string>{"s"}));
  // A member without a document, or without "|", is passed over.
  run({"SADD", tk().subs_all(), "gone|x", "no-bar"});
  auto all = store_->list_subscriptions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

EnqueueRequest fanout_request(const std::optional<std::string>& notes, int64_t at = 1000) {
  EnqueueRequest r;
  r.task_name = "handle";
  r.queue = "q";
  r.payload = "p";
  r.scheduled_at = at;
  r.notes = notes;
  return r;
}

// A topic-fed job moves through its subscription's sets: pending (score
// created_at), running on its claim, pending again with the same score on
// its retry, out of both when it completes, into dead when it is
// dead-lettered and out of dead when its entry is retried. Notes that name
// no subscription move nothing.
TEST_F(RedisTopicsTest, TheBacklogSetsFollowAFanOutJob) {
  const std::string pending = tk().backlog("t", "s", "pending");
  const std::string running = tk().backlog("t", "s", "running");
  const std::string dead = tk().backlog("t", "s", "dead");
  ASSERT_TRUE(store_->register_subscription(log_sub("t", "s", TopicMode::Fanout)));
  for (const char* notes : {"", "hello", R"({"topic":"t"})", R"({"topic":"t","subscription":3})", "[\"t\",\"s\"]"}) {
    EnqueueRequest plain = fanout_request(*notes ? std::optional<std::string>(notes) : std::nullopt);
    plain.queue = "plain";
    ASSERT_TRUE(store_->enqueue(plain));
  }
  ASSERT_TRUE(store_->claim_due_jobs({"plain"}, now_unix_ms(), std::nullopt, 10, {}, std::nullopt));
  EXPECT_EQ(run({"KEYS", store_->keys().prefix() + "sub:t:s:*"}).size(), 0u);

  auto stats_row = [&] {
    auto stats = store_->topic_backlog_stats();
    EXPECT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats ? stats->size() : 0, 1u);
    return stats && stats->size() == 1 ? stats->front() : TopicBacklogStat{};
  };
  auto claim_one = [&] {
    auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 1, {}, std::string("w"));
    EXPECT_TRUE(claimed && claimed->claimed.size() == 1u);
    return claimed && !claimed->claimed.empty() ? claimed->claimed[0] : Job{};
  };

  auto job = store_->enqueue(fanout_request(topic_origin_notes(std::nullopt, "t", "s")));
  ASSERT_TRUE(job);
  const std::string created = std::to_string(job->created_at);
  EXPECT_EQ(run({"ZSCORE", pending, job->id}).text(), created);
  EXPECT_EQ(stats_row().pending, 1);

  claim_one();
  EXPECT_TRUE(members(pending, true).empty());
  EXPECT_EQ(members(running, false), (std::vector<std::string>{job->id}));
  TopicBacklogStat row = stats_row();
  EXPECT_EQ(std::make_tuple(row.pending, row.running, row.dead), std::make_tuple(0, 1, 0));
  EXPECT_EQ(row.oldest_pending_age_ms, std::nullopt);

  ASSERT_TRUE(store_->schedule_retry(job->id, now_unix_ms(), std::nullopt));
  EXPECT_TRUE(members(running, false).empty());
  EXPECT_EQ(run({"ZSCORE", pending, job->id}).text(), created);

  claim_one();
  ASSERT_TRUE(store_->complete_job(job->id, std::nullopt, std::nullopt));
  EXPECT_TRUE(members(running, false).empty());
  EXPECT_TRUE(members(pending, true).empty());
  EXPECT_TRUE(members(dead, false).empty());

  auto doomed = store_->enqueue(fanout_request(topic_origin_notes(std::nullopt, "t", "s")));
  ASSERT_TRUE(doomed);
  const Job claimed = claim_one();
  ASSERT_TRUE(store_->move_to_dead_letter(claimed, "boom", std::nullopt, false));
  EXPECT_EQ(members(dead, false), (std::vector<std::string>{doomed->id}));
  EXPECT_TRUE(members(running, false).empty());
  row = stats_row();
  EXPECT_EQ(std::make_tuple(row.pending, row.running, row.dead), std::make_tuple(0, 0, 1));

  const std::vector<std::string> entries = members(store_->keys().dead_letters_all(), true);
  ASSERT_EQ(entries.size(), 1u);
  auto retried = store_->retry_dead(entries.front(), std::nullopt);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(members(dead, false).empty());
  // The retry is a new topic-fed job: pending again.
  EXPECT_EQ(members(pending, true), (std::vector<std::string>{*retried}));

  // An hour-old pending job: its age counts from its creation.
  auto conn = store_->acquire_connection();
  ASSERT_TRUE(conn);
  Job old = *doomed;
  old.id = "01890a5d-ac96-7000-8000-000000000001";
  old.status = JobStatus::Pending;
  old.created_at = now_unix_ms() - 3'600'000;
  std::vector<RedisCommand> enter;
  append_new_job(store_->keys(), old, write_job_fields(old), {}, {}, now_unix_ms(), enter);
  ASSERT_TRUE(conn->transaction(enter));
  row = stats_row();
  EXPECT_EQ(row.pending, 2);
  ASSERT_TRUE(row.oldest_pending_age_ms);
  EXPECT_GE(*row.oldest_pending_age_ms, 3'600'000);
  EXPECT_LT(*row.oldest_pending_age_ms, 3'600'000 + 60'000);
}

// The sets serve statistics only: a move that fails after a claim is
// logged and the claim stands.
TEST_F(RedisTopicsTest, ABacklogMoveThatFailsAfterAClaimIsLoggedAndTheClaimStands) {
  auto job = store_->enqueue(fanout_request(topic_origin_notes(std::nullopt, "t", "s")));
  ASSERT_TRUE(job) << job.error().message();
  run({"SET", tk().backlog("t", "s", "running"), "not a set"});
  testing::LogCapture logs;
  auto claimed = store_->claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 1, {}, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  EXPECT_EQ(claimed->claimed[0].status, JobStatus::Running);
  bool warned = false;
  for (const LogRecord& r : logs.records()) {
    warned = warned || (r.level == LogLevel::Warn && r.target == "tarvon_core::storage::redis_backend::pubsub" &&
                        r.message.starts_with("pub/sub backlog reindex failed (metrics only): "));
  }
  EXPECT_TRUE(warned);
}

// Four processes leasing one subscription of 2,000 messages never hold one
// message at once and together acknowledge every message once.
TEST_F(RedisTopicsTest, FourProcessesLeasingOneSubscriptionShareNoMessage) {
  constexpr int kMessages = 2000;
  ASSERT_TRUE(store_->register_subscription(log_sub("t", "s")));
  std::set<std::string> appended;
  for (int i = 0; i < kMessages; ++i) {
    auto m = store_->append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(m);
    appended.insert(m->id);
  }
  const std::vector<std::string> reported = in_processes(4, [](const ChildProcess& child, RedisStorage& own) {
    for (;;) {
      // A window of an hour: a message leased once is held until acked.
      auto batch = own.lease_topic_messages("t", "s", 9, 3'600'000);
      if (!batch) return 1;
      if (batch->empty()) return 0;
      for (const TopicMessage& m : *batch) {
        auto acked = own.ack_message("t", "s", m.id);
        if (!acked) return 2;
        if (!child.report(m.id + (*acked ? " acked" : " refused"))) return 3;
      }
    }
  });
  std::map<std::string, int> leased;
  for (const std::string& line : reported) {
    const std::string id = line.substr(0, line.find(' '));
    EXPECT_EQ(line.substr(id.size()), " acked") << id;
    ++leased[id];
  }
  EXPECT_EQ(leased.size(), appended.size());
  for (const auto& [id, n] : leased) {
    EXPECT_EQ(n, 1) << id << " leased " << n << " times";
    EXPECT_TRUE(appended.contains(id));
  }
}

// An acknowledgement racing leases of the same message (its window long
// over, so every lease would take it) stays: after it no lease takes the
// message, and the value stays "acked".
TEST_F(RedisTopicsTest, AnAckRacingLeasesOfItsMessageStaysAcked) {
  ASSERT_TRUE(store_->register_subscription(log_sub("t", "s")));
  constexpr int kRounds = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kRounds; ++i) {
    auto m = store_->append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(m);
    ids.push_back(m->id);
  }
  // Every message leased once, its window ending at once.
  ASSERT_EQ(store_->lease_topic_messages("t", "s", kRounds, 0)->size(), static_cast<size_t>(kRounds));
  const std::vector<std::string> acked_ids = in_processes(4, [&ids](const ChildProcess& child, RedisStorage& own) {
    if (child.index() == 0) {
      for (const std::string& id : ids) {
        auto acked = own.ack_message("t", "s", id);
        if (!acked || !*acked) return 1;
        if (!child.report(id)) return 3;
      }
      return 0;
    }
    // Leasers: leased messages go back at once (window 0), over and over.
    for (int n = 0; n < 300; ++n) {
      auto batch = own.lease_topic_messages("t", "s", kRounds, 0);
      if (!batch) return 2;
      if (batch->empty()) return 0;
    }
    return 0;
  });
  EXPECT_EQ(acked_ids, ids);
  for (const std::string& id : ids) EXPECT_EQ(run({"HGET", tk().deliveries("t", "s"), id}).text(), "acked") << id;
  auto after = store_->lease_topic_messages("t", "s", kRounds, 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// A pause racing cursor advances keeps both: the subscription ends paused
// and its cursor at the last message.
TEST_F(RedisTopicsTest, APauseRacingCursorAdvancesKeepsBoth) {
  constexpr int kMessages = 150;
  for (int round = 0; round < 5; ++round) {
    const std::string topic = "t" + std::to_string(round);
    ASSERT_TRUE(store_->register_subscription(log_sub(topic, "s")));
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
      auto m = store_->append_topic_message(NewTopicMessage{topic, "p", std::nullopt, std::nullopt, std::nullopt});
      ASSERT_TRUE(m);
      ids.push_back(m->id);
    }
    in_processes(3, [&](const ChildProcess& child, RedisStorage& own) {
      if (child.index() == 2) {
        // Pauses and resumes while the cursor moves, ending paused.
        for (int n = 0; n < 40; ++n) {
          if (!own.set_subscription_active(topic, "s", n % 2 == 1)) return 1;
        }
        return own.set_subscription_active(topic, "s", false) ? 0 : 1;
      }
      for (const std::string& id : ids) {
        if (!own.ack_topic_cursor(topic, "s", id)) return 2;
      }
      return 0;
    });
    auto subs = store_->list_subscriptions();
    ASSERT_TRUE(subs);
    for (const SubEntry& e : *subs) {
      if (e.topic != topic) continue;
      EXPECT_FALSE(e.active) << "round " << round;
      EXPECT_EQ(e.cursor, ids.back()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace tarvon
