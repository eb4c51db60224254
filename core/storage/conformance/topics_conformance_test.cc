// Topics, subscriptions and topic logs through the front: declaring,
// registering, reaping, appending, reading by cursor, leasing and the two
// snapshots. The same on every store.
#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/clock_skew.h"
#include "core/topics/publish.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing::log_sub;
using testing_support::ClockPair;
using testing_support::clock_pairs;
using testing_support::ids_of;
using testing_support::ScopedWallClockOffset;

// Visibility window, in milliseconds, for leases that must stay held until the test ends. Tests
// that want a lease to lapse pass 0 instead, which frees the message at once without any sleeping.
constexpr int64_t kHour = 3600000;

// Keeps the order of the listing, so a comparison with an expected vector checks the ordering as
// well as the membership.
std::vector<std::string> names_of(const std::vector<SubEntry>& subs) {
  std::vector<std::string> out;
  for (const SubEntry& s : subs) out.push_back(s.subscription_name);
  return out;
}

// Registers subscriptions `names` to `topic`, each of `mode`; whether
// every one was stored.
bool subscribed(const Storage& st, const std::string& topic, std::initializer_list<const char*> names,
                TopicMode mode = TopicMode::Log) {
  // A failed registration does not stop the loop, so one run reports each name that was refused.
  // The error text is streamed after EXPECT_TRUE, which evaluates it only when the check fails;
  // calling error() on a stored result would otherwise be wrong.
  bool all = true;
  for (const char* name : names) {
    auto r = st.register_subscription(log_sub(topic, name, mode));
    EXPECT_TRUE(r) << topic << "/" << name << ": " << r.error().message();
    all = all && r.has_value();
  }
  return all;
}

// Appends `n` messages to `topic`; their ids in append order.
std::vector<std::string> append(const Storage& st, const std::string& topic, int n) {
  // Payloads are "p0", "p1" and so on, and the last field, the expiry, stays empty, so a purge can
  // take these messages only for having been read or acknowledged. An id is left out only after
  // its failure has been recorded.
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto m = st.append_topic_message(NewTopicMessage{topic, "p" + std::to_string(i), std::nullopt, std::nullopt,
                                                     std::nullopt});
    EXPECT_TRUE(m) << m.error().message();
    if (m) ids.push_back(m->id);
  }
  return ids;
}

// The order of a topic's log: text order for UUID ids, (milliseconds,
// sequence) for stream entry ids.
bool log_order(const Storage& st, const std::string& a, const std::string& b) {
  // Stream ids cannot be compared as text: "5-10" sorts before "5-9" because '1' is less than '9',
  // while the pairs (5, 9) and (5, 10) compare in append order. Both halves are parsed as unsigned
  // 64-bit numbers.
  if (!st.capabilities().stream_message_ids) return a < b;
  auto parts = [](const std::string& id) {
    const size_t dash = id.find('-');
    return std::make_pair(std::stoull(id.substr(0, dash)), std::stoull(id.substr(dash + 1)));
  };
  return parts(a) < parts(b);
}

// A delivery as the store keeps it: its attempts where it counts them,
// else that it is there.
void expect_delivery(const StoreHarness& h, const std::string& topic, const std::string& name, const std::string& id,
                     int32_t attempts) {
  // The attempts are compared as an optional, so a missing delivery row fails the check as surely
  // as a wrong count. On a store without counts the `attempts` argument is not looked at, and the
  // presence of the delivery is the whole check.
  if (h.counts_delivery_attempts()) {
    EXPECT_EQ(h.delivery_attempts(topic, name, id), attempts) << id;
  } else {
    EXPECT_TRUE(h.has_delivery(topic, name, id)) << id;
  }
}

std::vector<std::string> lease(const Storage& st, const std::string& topic, const std::string& name, int64_t limit,
                               int64_t visibility_ms) {
  // A failed lease is recorded as a test failure and then answered with an empty list, so a caller
  // that expects no messages cannot mistake an error for an empty answer.
  auto r = st.lease_topic_messages(topic, name, limit, visibility_ms);
  EXPECT_TRUE(r) << r.error().message();
  return r ? ids_of(*r) : std::vector<std::string>{};
}

void ack_all(const Storage& st, const std::string& topic, const std::string& name,
             const std::vector<std::string>& ids) {
  // Each id must have been leased by this subscription and not acknowledged before, since
  // ack_message answers false otherwise. ASSERT_TRUE leaves only this helper when the store
  // returns an error; the calling test goes on.
  for (const std::string& id : ids) {
    auto acked = st.ack_message(topic, name, id);
    ASSERT_TRUE(acked) << acked.error().message();
    EXPECT_TRUE(*acked) << id;
  }
}

// Runs the four declarations against one topic name. The second case breaks both rules and must
// report the mode, which fixes the order of the checks: mode first, then retention.
TEST_P(TopicsConformance, DeclareTopicRefusesFanoutAndNegativeRetention) {
  struct Case {
    TopicMode mode;
    std::optional<int64_t> retention;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {TopicMode::Fanout, std::nullopt, "config error: only \"log\" topics are declarable, got Fanout"},
      {TopicMode::Fanout, -1, "config error: only \"log\" topics are declarable, got Fanout"},
      {TopicMode::Log, -1, "config error: topic retention_ms must be non-negative"},
      {TopicMode::Log, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto r = store().declare_topic("t", c.mode, c.retention);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // One topic is left, the accepted one. Its retention of 0 must come back as a real value and not
  // as an absent one, because zero and "no retention given" are different declarations.
  auto topics = store().list_declared_topics();
  ASSERT_TRUE(topics);
  ASSERT_EQ(topics->size(), 1u);
  EXPECT_EQ((*topics)[0].retention_ms, std::optional<int64_t>(0));
}

TEST_P(TopicsConformance, DeclaringAgainKeepsCreatedAtAndReplacesRetention) {
  const Storage& st = store();
  ASSERT_TRUE(st.declare_topic("t", TopicMode::Log, 5000));
  auto first = st.get_topic("t");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->mode, TopicMode::Log);
  EXPECT_EQ((*first)->retention_ms, std::optional<int64_t>(5000));
  // The second declaration carries no retention, which must clear the stored 5000 rather than
  // leave it standing. The creation time is compared with the one read back earlier, as the store
  // sets it itself.
  ASSERT_TRUE(st.declare_topic("t", TopicMode::Log, std::nullopt));
  auto again = st.get_topic("t");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->created_at, (*first)->created_at);
  EXPECT_EQ((*again)->retention_ms, std::nullopt);
  auto missing = st.get_topic("other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Separates what a registration may overwrite from what belongs to the stored subscription. The
// cursor, the paused state and the creation time survive; the task, queue, owner and delivery
// settings take the new values.
TEST_P(TopicsConformance, ReRegisteringKeepsActiveCreatedAtAndCursor) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s", TopicMode::Log, 1000)));
  const auto ids = append(st, "t", 2);
  // The cursor and the pause are set after the first registration, so they exist only in the
  // store. A registration that replaced the whole row would lose both, and the subscriber would
  // read the log from its start again.
  ASSERT_TRUE(st.ack_topic_cursor("t", "s", ids[0]));
  ASSERT_TRUE(st.set_subscription_active("t", "s", false));
  SubscriptionRegistration again = log_sub("t", "s", TopicMode::Log, 9999);
  again.task_name = "other_task";
  again.queue = "other_q";
  again.durable = false;
  again.owner_worker_id = "w1";
  again.priority = 7;
  again.max_retries = 2;
  again.timeout_ms = 30000;
  // Deliberately at odds with the stored false, as 9999 is with the stored 1000: a store that
  // copied either from the new registration would be caught below.
  again.active = true;
  ASSERT_TRUE(st.register_subscription(again));
  auto all = st.list_subscriptions();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const SubEntry& e = (*all)[0];
  EXPECT_FALSE(e.active);
  EXPECT_EQ(e.created_at, 1000);
  EXPECT_EQ(e.cursor, ids[0]);
  EXPECT_EQ(e.task_name, "other_task");
  EXPECT_EQ(e.queue, "other_q");
  EXPECT_FALSE(e.durable);
  EXPECT_EQ(e.owner_worker_id, "w1");
  EXPECT_EQ(e.priority, 7);
  EXPECT_EQ(e.max_retries, 2);
  EXPECT_EQ(e.timeout_ms, 30000);
  EXPECT_EQ(e.mode, "log");
}

// The order is creation time first, then name. "c" (1000) leads, and "a" and "b" tie at 2000. "b"
// is registered before "a", so a listing in insertion order would give c, b, a and fail.
TEST_P(TopicsConformance, ActiveSubscriptionsInCreationThenNameOrder) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "b", TopicMode::Fanout, 2000)));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "c", TopicMode::Fanout, 1000)));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "a", TopicMode::Fanout, 2000)));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "paused", TopicMode::Fanout, 500)));
  ASSERT_TRUE(st.register_subscription(log_sub("u", "elsewhere", TopicMode::Fanout, 500)));
  auto paused = st.set_subscription_active("t", "paused", false);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(*paused);
  auto active = st.list_active_subscriptions("t");
  ASSERT_TRUE(active);
  EXPECT_EQ(names_of(*active), (std::vector<std::string>{"c", "a", "b"}));
  // The full listing has no filter: it holds the paused subscription and the one on topic "u" too,
  // which makes five.
  auto all = st.list_subscriptions();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);

  // An unknown subscription is an ordinary answer: both calls succeed and return false, so a
  // caller can tell "nothing there" from a store error.
  for (const char* missing : {"nope"}) {
    auto gone = st.unsubscribe("t", missing);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto set = st.set_subscription_active("t", missing, true);
    ASSERT_TRUE(set);
    EXPECT_FALSE(*set);
  }
  auto removed = st.unsubscribe("t", "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  active = st.list_active_subscriptions("t");
  ASSERT_TRUE(active);
  EXPECT_EQ(names_of(*active), (std::vector<std::string>{"c", "b"}));
}

// A subscription is reaped when it is not durable, its owner has no live worker entry and it is
// past a grace age. The sweep also runs only for the holder of the reaper lock, which is tested
// first with a caller that loses.
TEST_P(TopicsConformance, ReapDropsOnlyOldEphemeralSubscriptionsOfGoneOwners) {
  const Storage& st = store();
  const int64_t now = now_unix_ms();
  struct Case {
    const char* name;
    bool durable;
    std::optional<std::string> owner;
    int64_t age_ms;
    bool reaped;
  };
  // The first row meets each condition for reaping. The next three change one thing apiece: the
  // age, the owner, the durability. The last is durable and has no owner at all.
  const Case cases[] = {
      {"gone-old", false, "gone", 2 * 60000, true},
      {"gone-young", false, "gone", 1000, false},
      {"live-old", false, "alive", 2 * 60000, false},
      {"durable-owned-old", true, "gone", 2 * 60000, false},
      {"unowned-old", true, std::nullopt, 2 * 60000, false},
  };
  // This entry is all that tells the owner "alive" from the owner "gone", which is never
  // registered as a worker. It must be in place before the sweep, or "live-old" would be reaped
  // too.
  WorkerRegistration alive;
  alive.worker_id = "alive";
  ASSERT_TRUE(st.take_worker_entry(alive, std::nullopt));
  for (const Case& c : cases) {
    SubscriptionRegistration r = log_sub("t", c.name, TopicMode::Fanout, now - c.age_ms);
    r.durable = c.durable;
    r.owner_worker_id = c.owner;
    ASSERT_TRUE(st.register_subscription(r));
  }
  // Another worker holds the reaper lock: this one loses the election and
  // sweeps nothing.
  ASSERT_TRUE(st.acquire_lock("tarvon:reaper", "leader", 60000));
  auto lost = st.reap_ephemeral_subscriptions(std::string("follower"));
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, 0u);
  auto still = st.list_subscriptions();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), std::size(cases));

  // "leader" already holds the lock taken above, so its own election must succeed against its own
  // entry instead of waiting for the 60 seconds to run out.
  auto reaped = st.reap_ephemeral_subscriptions(std::string("leader"));
  ASSERT_TRUE(reaped);
  EXPECT_EQ(*reaped, 1u);
  auto left = st.list_subscriptions();
  ASSERT_TRUE(left);
  std::set<std::string> names;
  for (const SubEntry& e : *left) names.insert(e.subscription_name);
  // Checks each case by name, so that reaping the wrong single subscription fails even though the
  // count of 1 would match.
  for (const Case& c : cases) EXPECT_EQ(names.count(c.name) == 0, c.reaped) << c.name;
}

TEST_P(TopicsConformance, AppendedMessagesKeepEveryFieldAndComeInAppendOrder) {
  const Storage& st = store();
  // The payload is the two bytes 0x00 and 0xff, given with an explicit length because a plain
  // literal would end at the zero byte. It shows that payloads are kept as bytes, neither cut at a
  // NUL nor required to be valid UTF-8.
  auto m = st.append_topic_message(NewTopicMessage{"t", std::string("\x00\xff", 2), "{\"m\":1}", "note", 77});
  ASSERT_TRUE(m);
  if (!st.capabilities().stream_message_ids) {
    EXPECT_EQ(m->id.size(), 36u);
  }
  EXPECT_EQ(m->topic, "t");
  // Registered after the append and still handed the message: a log subscription without a cursor
  // reads from the start of the stored log, not from the moment it was registered.
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  auto read = st.read_topic_messages("t", "s", 10);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], *m);

  // Back-to-back appends (many within one millisecond) keep their order.
  const auto ids = append(st, "t", 1000);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(),
                             [&](const std::string& a, const std::string& b) { return log_order(st, a, b); }));
  // is_sorted accepts equal neighbours, so the order check alone would let repeated ids through.
  // The set proves that they are distinct.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  ASSERT_TRUE(st.ack_topic_cursor("t", "s", m->id));
  std::vector<std::string> seen;
  // Pages through the log as a consumer does, reading and then moving the cursor to the last id
  // read. The 1000 messages make 15 full pages of 64 and one of 40; the next read is empty and
  // ends the loop.
  while (true) {
    auto page = st.read_topic_messages("t", "s", 64);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const TopicMessage& msg : *page) seen.push_back(msg.id);
    auto moved = st.ack_topic_cursor("t", "s", page->back().id);
    ASSERT_TRUE(moved);
    // Keeps the loop finite: if the cursor did not move, the next read would return the same page
    // again and again.
    ASSERT_TRUE(*moved);
  }
  EXPECT_EQ(seen, ids);
}

TEST_P(TopicsConformance, CursorReadsAfterItAndNeverMovesBack) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "fan", TopicMode::Fanout)));
  const auto ids = append(st, "t", 5);
  // Messages of another topic, appended later. They must not show up in the reads of "t" below,
  // which end at ids[4].
  append(st, "other", 2);
  auto first = st.read_topic_messages("t", "s", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{ids[0], ids[1], ids[2]}));
  // Reading does not move the cursor.
  auto again = st.read_topic_messages("t", "s", 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(ids_of(*again), ids_of(*first));

  auto moved = st.ack_topic_cursor("t", "s", ids[2]);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  // Covers the cursor's own position and one before it. Neither is an error; the answer false says
  // that nothing moved, so a repeated or late acknowledgement does no harm.
  for (const std::string& back : {ids[2], ids[0]}) {
    auto refused = st.ack_topic_cursor("t", "s", back);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
  }
  auto rest = st.read_topic_messages("t", "s", 10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids_of(*rest), (std::vector<std::string>{ids[3], ids[4]}));

  // Empty answers: a limit below 1, a fanout subscription, no subscription.
  struct Empty {
    const char* name;
    int64_t limit;
  };
  // "s" still has two unread messages here, so its empty answers come from the limit alone. The
  // limit of 10 on "fan" and "none" would admit messages, so those answers come from the mode and
  // from the missing subscription.
  for (const Empty& e : {Empty{"s", 0}, Empty{"s", -1}, Empty{"fan", 10}, Empty{"none", 10}}) {
    auto r = st.read_topic_messages("t", e.name, e.limit);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << e.name << " " << e.limit;
    auto l = st.lease_topic_messages("t", e.name, e.limit, 1000);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty()) << e.name << " " << e.limit;
  }
  auto fan_ack = st.ack_topic_cursor("t", "fan", ids[4]);
  ASSERT_TRUE(fan_ack);
  EXPECT_FALSE(*fan_ack);
}

// Follows three messages through the lease states. An attempt is counted when a message is leased,
// not when it is acknowledged or given back, and the state belongs to one subscription, so "other"
// still sees the whole log at the end.
TEST_P(TopicsConformance, LeaseAckNackCycleCountsAttempts) {
  const Storage& st = store();
  ASSERT_TRUE(subscribed(st, "t", {"s", "other"}));
  const auto ids = append(st, "t", 3);

  EXPECT_EQ(lease(st, "t", "s", 2, kHour), (std::vector<std::string>{ids[0], ids[1]}));
  // Within the window only the third is available; a window of 0 ends at
  // once, so the third is available again at the next lease.
  EXPECT_EQ(lease(st, "t", "s", 10, 0), (std::vector<std::string>{ids[2]}));
  expect_delivery(h(), "t", "s", ids[2], 1);
  EXPECT_EQ(lease(st, "t", "s", 10, kHour), (std::vector<std::string>{ids[2]}));
  expect_delivery(h(), "t", "s", ids[2], 2);
  // All three are held for an hour now: the first two by the first lease, the third by its second
  // one. Finding a message held must not count as an attempt, so ids[0] still stands at 1 below.
  EXPECT_TRUE(lease(st, "t", "s", 10, kHour).empty());
  expect_delivery(h(), "t", "s", ids[0], 1);

  // A nack makes it available at once, with one more attempt when leased.
  auto nacked = st.nack_message("t", "s", ids[1]);
  ASSERT_TRUE(nacked);
  EXPECT_TRUE(*nacked);
  expect_delivery(h(), "t", "s", ids[1], 1);
  // The window of 0 ends this lease immediately, which sets up the next step: ids[1] is then
  // acknowledged after its window has passed, and the store must still accept that.
  EXPECT_EQ(lease(st, "t", "s", 10, 0), (std::vector<std::string>{ids[1]}));
  expect_delivery(h(), "t", "s", ids[1], 2);

  // Acknowledged: never leased again, not even after the window (ids[1]'s
  // ended at once), and a nack does not bring it back.
  for (const std::string& id : {ids[0], ids[1]}) {
    auto acked = st.ack_message("t", "s", id);
    ASSERT_TRUE(acked);
    EXPECT_TRUE(*acked);
  }
  // An acknowledgement is final and is reported once. A second one, or a nack after it, succeeds
  // as a call but answers false and leaves the message done.
  auto twice = st.ack_message("t", "s", ids[0]);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  auto late_nack = st.nack_message("t", "s", ids[0]);
  ASSERT_TRUE(late_nack);
  EXPECT_FALSE(*late_nack);
  EXPECT_TRUE(lease(st, "t", "s", 10, kHour).empty());

  // Another subscription of the topic still gets every message.
  EXPECT_EQ(lease(st, "t", "other", 10, 30000), ids);
  // Never leased: nothing to ack or nack.
  auto never = st.ack_message("t", "s", "no-such-id");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
}

TEST_P(TopicsConformance, LeaseWindowSaturatesAtTheEndOfTime) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const auto ids = append(st, "t", 1);
  // Added to any positive clock value this overflows int64_t, so the store has to cap the lease
  // end. The second lease asks with a window of 0 and must find the message still held.
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(lease(st, "t", "s", 1, max), ids);
  // Had now + visibility wrapped, the lease would have ended long ago.
  EXPECT_TRUE(lease(st, "t", "s", 1, 0).empty());
}

// Consumers whose clocks are 30 s or 5 min off, either way: a lease holds
// for its whole window against every other consumer, and a lease that has
// ended is free to every consumer at once, because the store's clock alone
// stamps and judges lease ends. (The test's servers share this host's
// clock, which the wall-clock offset of this process does not move.)
TEST_P(TopicsConformance, ALeaseHoldsForItsWindowWhateverTheConsumersClocks) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  // Every pair runs on the same subscription, so each round has to leave nothing behind that a
  // later lease could pick up.
  for (const ClockPair& c : clock_pairs()) {
    SCOPED_TRACE(c.name);
    const auto ids = append(st, "t", 10);
    {
      ScopedWallClockOffset holder(c.holder_ms);
      // The limit equals the number appended, so one call takes the whole batch. The skew applies
      // inside this block only; the appends are made outside it, on the unshifted clock.
      EXPECT_EQ(lease(st, "t", "s", 10, 60000), ids);
    }
    {
      ScopedWallClockOffset other(c.other_ms);
      EXPECT_TRUE(lease(st, "t", "s", 10, 60000).empty());
    }
    // Ended at once: the other consumer takes them, however far behind.
    const auto quick = append(st, "t", 2);
    {
      ScopedWallClockOffset holder(c.holder_ms);
      // The earlier ten are still held for their 60 seconds, so this lease must return exactly the
      // two new messages. Getting any of the ten would mean that the skewed clock had ended their
      // window.
      EXPECT_EQ(lease(st, "t", "s", 10, 0), quick);
    }
    {
      ScopedWallClockOffset other(c.other_ms);
      EXPECT_EQ(lease(st, "t", "s", 10, kHour), quick);
    }
    // Acknowledged messages are never leased again, so the next pair's exact comparisons see its
    // own messages only, however long the rounds take.
    ack_all(st, "t", "s", ids);
    ack_all(st, "t", "s", quick);
  }
}

// Four consumers drain one subscription until each sees an empty batch. The windows last an hour,
// so a message cannot come back by lapsing, and a count above 1 means that two leases took the
// same message.
TEST_P(TopicsConformance, ConcurrentLeasesNeverShareAMessage) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const auto ids = append(st, "t", 400);
  std::mutex mu;
  std::map<std::string, int> delivered;
  std::atomic<bool> failed{false};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&] {
      const Storage mine = st.clone();
      while (!failed) {
        auto batch = mine.lease_topic_messages("t", "s", 7, kHour);
        if (!batch) {
          failed = true;
          ADD_FAILURE() << batch.error().message();
          return;
        }
        if (batch->empty()) return;
        for (const TopicMessage& m : *batch) {
          {
            // The lock covers the map alone. The acknowledgement below runs outside it, so that
            // the consumers' store calls can overlap instead of being lined up by the test.
            std::lock_guard<std::mutex> g(mu);
            ++delivered[m.id];
          }
          auto acked = mine.ack_message("t", "s", m.id);
          // A false answer is a failure too: this consumer has just leased the message, so nobody
          // else should have been able to acknowledge it. Setting `failed` also stops the other
          // consumers at their next round.
          if (!acked || !*acked) {
            failed = true;
            ADD_FAILURE() << "ack of " << m.id << " failed";
          }
        }
      }
    });
  }
  // The map is read without the lock from here on, which is sound only because every writer has
  // been joined. The size check shows that no message was missed, the counts that none came twice.
  for (std::thread& t : consumers) t.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(delivered.size(), ids.size());
  for (const auto& [id, n] : delivered) EXPECT_EQ(n, 1) << id;
}

TEST_P(TopicsConformance, ConcurrentCursorAdvancesKeepTheGreatest) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const auto ids = append(st, "t", 60);
  std::atomic<bool> failed{false};
  std::vector<std::thread> advancers;
  for (int c = 0; c < 4; ++c) {
    // `c` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, as they are joined below.
    advancers.emplace_back([&, c] {
      const Storage mine = st.clone();
      // Each walks the log from another starting point, wrapping around, so
      // late writers keep trying to move the cursor back.
      for (size_t i = 0; i < ids.size(); ++i) {
        // The starting points are 0, 15, 30 and 45 of 60. The second thread, for example, goes
        // from 15 to 59 and then tries 0 to 14. A false answer is expected for such steps back, so
        // only a store error counts as failure.
        auto moved = mine.ack_topic_cursor("t", "s", ids[(i + static_cast<size_t>(c) * 15) % ids.size()]);
        if (!moved) {
          failed = true;
          ADD_FAILURE() << moved.error().message();
          return;
        }
      }
    });
  }
  for (std::thread& t : advancers) t.join();
  ASSERT_FALSE(failed);
  auto stats = st.topic_log_stats();
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->size(), 1u);
  // Whatever the interleaving, each thread offered the last id once, so the greatest must have won
  // and nothing may lie after it.
  EXPECT_EQ((*stats)[0].cursor, ids.back());
  EXPECT_EQ((*stats)[0].lag, 0);
}

// The ids of `topic` still stored, read through a probe subscription that is
// gone again afterwards (a log subscription that read nothing pins the log).
std::vector<std::string> stored(const Storage& st, const std::string& topic) {
  EXPECT_TRUE(st.register_subscription(log_sub(topic, "probe")));
  // The probe has no cursor, so it reads from the first message still stored, expired ones
  // included. The limit of 1000 is far above the handful of messages a caller has in one topic.
  auto read = st.read_topic_messages(topic, "probe", 1000);
  EXPECT_TRUE(read) << read.error().message();
  EXPECT_TRUE(st.unsubscribe(topic, "probe"));
  return read ? ids_of(*read) : std::vector<std::string>{};
}

// Sets up one topic per purge rule, then runs a single purge over all of them. Two messages go by
// expiry, two by cursor and one by acknowledgement, five in total; "pinned" and "half" must lose
// none.
TEST_P(TopicsConformance, PurgeTakesExpiredReadAndFullyAcknowledgedMessages) {
  const Storage& st = store();
  // Expiry is judged against the time passed to the purge, so small fixed numbers will do:
  // messages expiring at 500 and 1000 are due, while 1001 and no expiry are not.
  const int64_t now = 1000;
  // Expiry is inclusive and purges whatever the subscribers did.
  ASSERT_TRUE(st.register_subscription(log_sub("exp", "idle")));
  std::vector<std::string> exp;
  for (std::optional<int64_t> expires : {std::optional<int64_t>(500), std::optional<int64_t>(now),
                                         std::optional<int64_t>(now + 1), std::optional<int64_t>()}) {
    auto m = st.append_topic_message(NewTopicMessage{"exp", "p", std::nullopt, std::nullopt, expires});
    ASSERT_TRUE(m) << m.error().message();
    exp.push_back(m->id);
  }
  // Read by cursor up to the smallest cursor of the topic's log subscribers;
  // a fanout subscriber has no say.
  ASSERT_TRUE(subscribed(st, "cur", {"ahead", "behind"}));
  ASSERT_TRUE(st.register_subscription(log_sub("cur", "fan", TopicMode::Fanout)));
  const auto cur = append(st, "cur", 4);
  // The smaller cursor decides and is itself included: with the two at cur[2] and cur[1], cur[0]
  // and cur[1] may go, and cur[2] stays because "behind" has not read it.
  ASSERT_TRUE(st.ack_topic_cursor("cur", "ahead", cur[2]));
  ASSERT_TRUE(st.ack_topic_cursor("cur", "behind", cur[1]));
  // Leased: gone once every lease user acknowledged it.
  ASSERT_TRUE(subscribed(st, "ack", {"one", "two"}));
  const auto ack = append(st, "ack", 3);
  EXPECT_EQ(lease(st, "ack", "one", 10, kHour), ack);
  EXPECT_EQ(lease(st, "ack", "two", 10, kHour), ack);
  // "one" acknowledges 0 and 1, "two" acknowledges 0 and 2, so only ack[0] is done for both. Each
  // of the others is still owed to one subscription.
  ack_all(st, "ack", "one", {ack[0], ack[1]});
  ack_all(st, "ack", "two", {ack[0], ack[2]});
  // A log subscriber that neither leased nor read keeps every message.
  ASSERT_TRUE(subscribed(st, "pinned", {"leaser", "reader"}));
  const auto pinned = append(st, "pinned", 2);
  EXPECT_EQ(lease(st, "pinned", "leaser", 10, kHour), pinned);
  ack_all(st, "pinned", "leaser", pinned);
  // A cursor reader past everything does not trim for one that has no
  // cursor yet.
  ASSERT_TRUE(subscribed(st, "half", {"moved", "new"}));
  const auto half = append(st, "half", 2);
  ASSERT_TRUE(st.ack_topic_cursor("half", "moved", half[1]));

  // A limit of 0 takes nothing although five messages are due. The check after it also shows that
  // expired messages stay readable until a purge removes them.
  auto none = st.purge_topic_messages(now, 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(stored(st, "exp"), exp);

  auto purged = st.purge_topic_messages(now, 10000);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 5u);
  EXPECT_EQ(stored(st, "exp"), (std::vector<std::string>{exp[2], exp[3]}));
  EXPECT_EQ(stored(st, "cur"), (std::vector<std::string>{cur[2], cur[3]}));
  EXPECT_EQ(stored(st, "ack"), (std::vector<std::string>{ack[1], ack[2]}));
  EXPECT_EQ(stored(st, "pinned"), pinned);
  EXPECT_EQ(stored(st, "half"), half);
  // The purged message's deliveries went with it.
  EXPECT_FALSE(h().has_delivery("ack", "one", ack[0]));
  EXPECT_FALSE(h().has_delivery("ack", "two", ack[0]));
  // A delivery outlives its acknowledgement while the message is stored: ack[1] is done for "one"
  // but still kept for "two", and dropping its record early would let "one" lease it again.
  expect_delivery(h(), "ack", "one", ack[1], 1);
  // Nothing more until the subscribers move on.
  auto again = st.purge_topic_messages(now, 10000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_P(TopicsConformance, PurgeWorksABacklogOffInPassesOfItsLimit) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const auto ids = append(st, "t", 6);
  ASSERT_TRUE(st.ack_topic_cursor("t", "s", ids[4]));
  // The cursor at ids[4] frees five messages, so a limit of 2 gives passes of 2, 2 and 1, then 0.
  // A caller can therefore repeat the purge until it answers 0.
  for (uint64_t expected : {2u, 2u, 1u, 0u}) {
    auto n = st.purge_topic_messages(1000, 2);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, expected);
  }
  EXPECT_EQ(stored(st, "t"), (std::vector<std::string>{ids[5]}));
}

TEST_P(TopicsConformance, LogStatsCountWhatLiesAfterTheCursor) {
  const Storage& st = store();
  ASSERT_TRUE(subscribed(st, "t", {"fresh", "moved", "done"}));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "fan", TopicMode::Fanout)));
  const auto ids = append(st, "t", 3);
  ASSERT_TRUE(st.ack_topic_cursor("t", "moved", ids[0]));
  ASSERT_TRUE(st.ack_topic_cursor("t", "done", ids[2]));
  auto stats = st.topic_log_stats();
  ASSERT_TRUE(stats);
  std::map<std::string, TopicLogStat> by_name;
  // Keyed by name because the order of the answer is not part of the check; the size below shows
  // that each log subscription is there.
  for (const TopicLogStat& s : *stats) by_name[s.subscription] = s;
  ASSERT_EQ(by_name.size(), 3u);  // the fanout subscription has no log
  EXPECT_EQ(by_name["fresh"].cursor, std::nullopt);
  // Without a cursor the whole log counts as unread, so the lag is 3. With the cursor on the first
  // message it is 2, and on the last it is 0, where there is no oldest message and so no age.
  EXPECT_EQ(by_name["fresh"].lag, 3);
  EXPECT_TRUE(by_name["fresh"].oldest_unacked_age_ms.has_value());
  EXPECT_GE(*by_name["fresh"].oldest_unacked_age_ms, 0);
  EXPECT_EQ(by_name["moved"].cursor, ids[0]);
  EXPECT_EQ(by_name["moved"].lag, 2);
  EXPECT_EQ(by_name["done"].lag, 0);
  EXPECT_EQ(by_name["done"].oldest_unacked_age_ms, std::nullopt);
}

// Three jobs belong to "mail" and one to "paused". One mail job is claimed and one is
// dead-lettered, so "mail" ends with one pending, one running and one dead.
TEST_P(TopicsConformance, BacklogStatsCountEachSubscriptionsJobs) {
  const Storage& st = store();
  ASSERT_TRUE(subscribed(st, "t", {"mail", "paused"}, TopicMode::Fanout));
  ASSERT_TRUE(st.register_subscription(log_sub("t", "idle", TopicMode::Log)));
  ASSERT_TRUE(st.set_subscription_active("t", "paused", false));
  std::vector<std::string> mail_jobs;
  for (int i = 0; i < 4; ++i) {
    EnqueueRequest r;
    r.task_name = "handle";
    r.queue = "q";
    r.scheduled_at = 1000;
    // The mail jobs come first to the claim below.
    r.priority = i < 3 ? 5 : 0;
    // The notes are what ties a job to its subscription; the queue and the task name are the same
    // for both and could not tell them apart.
    r.notes = topic_origin_notes(std::nullopt, "t", i < 3 ? "mail" : "paused");
    auto job = st.backend().enqueue(r);
    ASSERT_TRUE(job) << job.error().message();
    if (i < 3) mail_jobs.push_back(job->id);
  }
  // A job whose notes name no subscription is nobody's.
  EnqueueRequest plain;
  plain.task_name = "x";
  plain.queue = "other";
  plain.notes = R"({"topic":"t"})";
  ASSERT_TRUE(st.backend().enqueue(plain));
  auto claimed = st.claim_due_jobs({"q"}, now_unix_ms(), std::nullopt, 1, {});
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->claimed.size(), 1u);
  const std::string running = claimed->claimed[0].id;
  ASSERT_NE(std::find(mail_jobs.begin(), mail_jobs.end(), running), mail_jobs.end());
  // Which of the three mail jobs the claim took is not fixed, so another one, still pending, is
  // picked for the dead letter. Burying the running job would leave the running count at 0.
  const std::string doomed = running == mail_jobs[0] ? mail_jobs[1] : mail_jobs[0];
  auto dead = h().live_row(doomed);
  ASSERT_TRUE(dead);
  auto buried = st.move_to_dead_letter(*dead, "boom", std::nullopt, false);
  ASSERT_TRUE(buried) << buried.error().message();

  auto stats = st.topic_backlog_stats();
  ASSERT_TRUE(stats);
  std::map<std::string, TopicBacklogStat> by_name;
  for (const TopicBacklogStat& s : *stats) by_name[s.subscription] = s;
  ASSERT_EQ(by_name.size(), 3u);
  const TopicBacklogStat& mail = by_name["mail"];
  EXPECT_EQ(mail.task_name, "handle");
  EXPECT_EQ(mail.queue, "q");
  EXPECT_TRUE(mail.active);
  EXPECT_EQ(mail.pending, 1);
  EXPECT_EQ(mail.running, 1);
  EXPECT_EQ(mail.dead, 1);
  ASSERT_TRUE(mail.oldest_pending_age_ms.has_value());
  EXPECT_GE(*mail.oldest_pending_age_ms, 0);
  // Pausing changes the flag only: the job already waiting for the subscription is still counted.
  // "idle" is listed as well, with zeros and no age, so a subscription without jobs does not drop
  // out of the answer.
  EXPECT_FALSE(by_name["paused"].active);
  EXPECT_EQ(by_name["paused"].pending, 1);
  EXPECT_EQ(by_name["idle"].pending, 0);
  EXPECT_EQ(by_name["idle"].dead, 0);
  EXPECT_EQ(by_name["idle"].oldest_pending_age_ms, std::nullopt);
}

// A store that writes topic and subscription names into its keys (Redis)
// refuses names holding ":" or "|", naming the argument and writing
// nothing: there ("a:b", "c") and ("a", "b:c") would share one document, and
// "x:pending" would land on the backlog set of "x". Elsewhere such names are
// names like any other, kept apart.
TEST_P(TopicsConformance, NamesTheKeysCannotCarryAreRefusedWhereNamesAreKeys) {
  const Storage& st = store();
  struct Case {
    const char* what;
    std::function<CoreError(const Storage&)> call;
    const char* arg;
  };
  // Brings results with different value types down to one CoreError so that the cases fit in a
  // table. Success becomes an error reading "accepted", which the loop looks for on stores that
  // take such names.
  auto error_of = [](const auto& r) { return r ? CoreError::other("accepted") : r.error(); };
  const Case cases[] = {
      {"topic with ':'", [&](const Storage& s) { return error_of(s.register_subscription(log_sub("a:b", "c"))); },
       "topic"},
      {"name with ':'", [&](const Storage& s) { return error_of(s.register_subscription(log_sub("a", "b:c"))); },
       "subscription_name"},
      {"backlog suffix", [&](const Storage& s) { return error_of(s.register_subscription(log_sub("x", "y:pending"))); },
       "subscription_name"},
      {"topic with '|'", [&](const Storage& s) { return error_of(s.register_subscription(log_sub("a|b", "c"))); },
       "topic"},
      {"name with '|'", [&](const Storage& s) { return error_of(s.register_subscription(log_sub("a", "b|c"))); },
       "subscription_name"},
      {"declare", [&](const Storage& s) { return error_of(s.declare_topic("d:e", TopicMode::Log, std::nullopt)); },
       "name"},
      {"append",
       [&](const Storage& s) {
         return error_of(s.append_topic_message(NewTopicMessage{"d:e", "p", std::nullopt, std::nullopt, std::nullopt}));
       },
       "topic"},
  };
  const bool refused = st.capabilities().topic_names_in_keys;
  for (const Case& c : cases) {
    const CoreError e = c.call(st);
    if (!refused) {
      EXPECT_EQ(e.message(), "accepted") << c.what;
      continue;
    }
    EXPECT_EQ(e.kind(), CoreError::Kind::Config) << c.what;
    // Only the start of the message is fixed, up to the rule it states. The argument name is part
    // of that, so a refusal that blames the wrong argument fails.
    EXPECT_TRUE(e.message().starts_with(std::string("config error: ") + c.arg + " must not contain ':' or '|'"))
        << c.what << ": " << e.message();
  }
  auto subs = st.list_subscriptions();
  ASSERT_TRUE(subs);
  auto topics = st.list_declared_topics();
  ASSERT_TRUE(topics);
  if (refused) {
    EXPECT_TRUE(subs->empty());
    EXPECT_TRUE(topics->empty());
    // Reading with such a name must be refused as well. An empty answer would look just like that
    // of an unknown subscription and hide the mistake from the caller.
    for (const auto& r : {st.read_topic_messages("a:b", "c", 10), st.lease_topic_messages("a", "b|c", 10, 1)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    }
    for (const auto& r : {st.unsubscribe("a:b", "c"), st.set_subscription_active("a", "b:c", false),
                          st.ack_topic_cursor("a:b", "c", "1-0"), st.ack_message("a", "b|c", "1-0"),
                          st.nack_message("a|b", "c", "1-0")}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    }
  } else {
    // Five of the seven cases register a subscription. Joined with ':' the pairs ("a:b", "c") and
    // ("a", "b:c") would both read "a:b:c", so finding both shows that the store keeps the two
    // parts separate.
    EXPECT_EQ(subs->size(), 5u);
    std::set<std::pair<std::string, std::string>> pairs;
    for (const SubEntry& e : *subs) pairs.emplace(e.topic, e.subscription_name);
    EXPECT_TRUE(pairs.contains({"a:b", "c"}));
    EXPECT_TRUE(pairs.contains({"a", "b:c"}));
  }
}

// A lease is one write: when it fails, no delivery is left behind to hold
// the messages back, and the next lease takes them all.
TEST_P(TopicsConformance, LeaseThatFailsLeavesNoDelivery) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const auto ids = append(st, "t", 3);
  // Both faults run over the same three messages, which works only if the first failed lease left
  // them free for the second.
  for (const StepFault fault : {StepFault::Busy, StepFault::ConnectionLost}) {
    SCOPED_TRACE(fault == StepFault::Busy ? "busy" : "connection lost");
    h().fail_write_step(1, fault);
    auto failed = st.lease_topic_messages("t", "s", 10, 60000);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_store_failure(failed.error())) << failed.error().message();
    // Shows that the armed fault is what made the lease fail, and that none is left to strike a
    // later call in this test.
    EXPECT_EQ(h().unfired_faults(), 0u);
    for (const std::string& id : ids) EXPECT_FALSE(h().has_delivery("t", "s", id)) << id;
  }
  EXPECT_EQ(lease(st, "t", "s", 10, 60000), ids);
  // One attempt and not three: the two failed leases must not have been counted.
  for (const std::string& id : ids) expect_delivery(h(), "t", "s", id, 1);
}

// A purge whose write fails keeps the expired messages it was to take. (The
// topic has a log subscription: on Redis a topic without one is not purged.)
TEST_P(TopicsConformance, PurgeThatFailsKeepsTheMessages) {
  const Storage& st = store();
  ASSERT_TRUE(st.register_subscription(log_sub("t", "s")));
  const int64_t now = now_unix_ms();
  // Expires at `now` and is purged at now + 1. The subscription has read nothing, so expiry is the
  // only rule that can take this message.
  ASSERT_TRUE(st.append_topic_message(NewTopicMessage{"t", "p", std::nullopt, std::nullopt, now}));
  h().fail_write_step(1, StepFault::Busy);
  auto n = st.purge_topic_messages(now + 1, 10);
  ASSERT_FALSE(n);
  EXPECT_TRUE(is_store_failure(n.error())) << n.error().message();
  // stored() writes too, as it registers and removes its probe. It can do so because the armed
  // fault was used up by the purge.
  EXPECT_EQ(stored(st, "t").size(), 1u);
  // The same call repeated takes the message, so the failed purge left it fully purgeable and a
  // caller can simply try again.
  auto again = st.purge_topic_messages(now + 1, 10);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 1u);
  EXPECT_TRUE(stored(st, "t").empty());
}

}  // namespace
}  // namespace tarvon::conformance
