// Coordination through the front: named locks (acquire, extend, release,
// expiry and takeover, reaping), token buckets and queue pauses. The same
// on every store; the instants that decide expiry and refill are put in
// place through the harness, the rest runs on the store's own clock.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/racers.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::sorted;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---------------------------------------------------------------------------
// Named locks.

bool acquire_at(const StoreHarness& h, int64_t now, const std::string& owner, int64_t ttl,
                const std::string& name = "L") {
  auto r = h.store().backend().acquire_lock_at(name, owner, ttl, now);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(false);
}

bool extend_at(const StoreHarness& h, int64_t now, const std::string& owner, int64_t ttl,
               const std::string& name = "L") {
  auto r = h.store().backend().extend_lock_at(name, owner, ttl, now);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(false);
}

std::optional<LockInfo> lock_info(const StoreHarness& h, const std::string& name = "L") {
  auto r = h.store().get_lock_info(name);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

TEST_P(CoordConformance, HoldLockExtendsForTheOwnerAndRefusesOthersWhileLive) {
  const Storage& st = store();
  auto first = st.hold_lock("tarvon:retention", "a", 60000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto before = lock_info(h(), "tarvon:retention");
  ASSERT_TRUE(before);
  auto again = st.hold_lock("tarvon:retention", "a", 120000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  auto after = lock_info(h(), "tarvon:retention");
  ASSERT_TRUE(after);
  // Extended: the same acquisition with a later expiry.
  EXPECT_EQ(after->acquired_at, before->acquired_at);
  EXPECT_GE(after->expires_at, before->expires_at + 60000);
  auto other = st.hold_lock("tarvon:retention", "b", 60000);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // A lock long expired is free for another owner.
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 1, "short"));
  auto taken = st.hold_lock("short", "b", 60000);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(lock_info(h(), "short")->owner_id, "b");
}

TEST_P(CoordConformance, AFreeNameIsTakenWithItsTimesAndALiveOneRefusesEveryone) {
  EXPECT_EQ(lock_info(h()), std::nullopt);
  EXPECT_TRUE(acquire_at(h(), 1000, "a", 500));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 1500}));
  // Live until its expiry, for its own owner too (an owner renews with
  // extend_lock); a refusal writes nothing.
  EXPECT_FALSE(acquire_at(h(), 1000, "a", 500));
  EXPECT_FALSE(acquire_at(h(), 1499, "b", 500));
  EXPECT_FALSE(acquire_at(h(), 1499, "a", 900));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 1500}));
  EXPECT_EQ(lock_info(h(), "other"), std::nullopt);
}

TEST_P(CoordConformance, ALockIsExpiredExactlyAtItsExpiryAndTakenOverThen) {
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 500));
  EXPECT_TRUE(acquire_at(h(), 1500, "b", 100));
  // Long expired by the wall clock, not yet taken over or reaped: the row
  // is reported as it stands.
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "b", 1500, 1600}));
  // The old owner can neither renew nor release what it lost.
  EXPECT_FALSE(extend_at(h(), 1550, "a", 10'000));
  auto released = store().release_lock("L", "a");
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "b", 1500, 1600}));
}

TEST_P(CoordConformance, ReapDeletesTheLocksExpiredAtTheGivenInstant) {
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 500, "x"));
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 501, "y"));
  EXPECT_EQ(store().reap_expired_locks(1499), 0u);
  EXPECT_EQ(store().reap_expired_locks(1500), 1u);
  EXPECT_EQ(lock_info(h(), "x"), std::nullopt);
  EXPECT_EQ(lock_info(h(), "y"), (LockInfo{"y", "a", 1000, 1501}));
  EXPECT_EQ(store().reap_expired_locks(1501), 1u);
  EXPECT_EQ(lock_info(h(), "y"), std::nullopt);
}

TEST_P(CoordConformance, OnlyTheOwnerExtendsAndItMayEvenAfterExpiry) {
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 1000));
  EXPECT_FALSE(extend_at(h(), 1500, "b", 60'000));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 2000}));
  EXPECT_TRUE(extend_at(h(), 1500, "a", 60'000));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 61'500}));
  // Expired but neither taken over nor reaped: its owner renews it, and it
  // is then live again for everyone else.
  EXPECT_TRUE(extend_at(h(), 100'000, "a", 1000));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 101'000}));
  EXPECT_FALSE(acquire_at(h(), 100'500, "b", 1000));
  EXPECT_FALSE(extend_at(h(), 1500, "a", 1000, "missing"));
  EXPECT_EQ(lock_info(h(), "missing"), std::nullopt);
}

TEST_P(CoordConformance, OnlyTheOwnerReleasesAndOnlyOnce) {
  ASSERT_TRUE(acquire_at(h(), 1000, "a", 500));
  auto release = [&](const std::string& owner) {
    auto r = store().release_lock("L", owner);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(true);
  };
  EXPECT_FALSE(release("b"));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", 1000, 1500}));
  EXPECT_TRUE(release("a"));
  EXPECT_EQ(lock_info(h()), std::nullopt);
  EXPECT_FALSE(release("a"));
  // Released, the name is free at once, before the old expiry.
  EXPECT_TRUE(acquire_at(h(), 1001, "b", 500));
}

TEST_P(CoordConformance, ExpiryAndExtensionSaturateAtTheLargestInstant) {
  EXPECT_TRUE(acquire_at(h(), kMax - 10, "a", 1000));
  EXPECT_EQ(lock_info(h()), (LockInfo{"L", "a", kMax - 10, kMax}));
  EXPECT_TRUE(extend_at(h(), kMax, "a", 5));
  EXPECT_EQ(lock_info(h())->expires_at, kMax);
  // A negative ttl leaves a row that is expired at once.
  EXPECT_TRUE(acquire_at(h(), 1000, "a", -1, "gone"));
  EXPECT_EQ(lock_info(h(), "gone"), (LockInfo{"gone", "a", 1000, 999}));
  EXPECT_TRUE(acquire_at(h(), 1000, "b", 10, "gone"));
}

TEST_P(CoordConformance, TheFrontTakesNowFromTheWallClock) {
  const int64_t before = now_unix_ms();
  auto first = store().acquire_lock("tarvon:reaper", "w1", 15'000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto held = lock_info(h(), "tarvon:reaper");
  ASSERT_TRUE(held);
  EXPECT_GE(held->acquired_at, before);
  EXPECT_LE(held->acquired_at, now_unix_ms());
  EXPECT_EQ(held->expires_at - held->acquired_at, 15'000);
  auto extended = store().extend_lock("tarvon:reaper", "w1", 60'000);
  ASSERT_TRUE(extended);
  EXPECT_TRUE(*extended);
  EXPECT_GE(lock_info(h(), "tarvon:reaper")->expires_at, before + 60'000);
}

TEST_P(CoordConformance, RacersForAFreeNameGetExactlyOneLock) {
  constexpr int kRacers = 6;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race-" + std::to_string(round);
    const auto outcome = testing_support::race(
        kRacers, [&](int t) { return store().acquire_lock(name, "w" + std::to_string(t), 60'000); });
    EXPECT_EQ(outcome.errors, 0) << name;
    EXPECT_EQ(outcome.winners, 1) << name;
  }
}

// ---------------------------------------------------------------------------
// Token buckets.

// One take at an instant, with the capacity and rate that call gives, and
// whether it is granted.
struct Take {
  int64_t at;
  double capacity;
  double refill_per_s;
  uint32_t cost;
  bool granted;
};

struct BucketCase {
  const char* name;
  std::vector<Take> takes;
};

std::vector<BucketCase> bucket_cases() {
  std::vector<BucketCase> out;
  // A new bucket starts full: capacity 10 grants ten takes of 1 in one
  // millisecond and refuses the eleventh.
  BucketCase full{"starts-full", {}};
  for (int i = 0; i < 10; ++i) full.takes.push_back({1000, 10, 0, 1, true});
  full.takes.push_back({1000, 10, 0, 1, false});
  out.push_back(full);
  out.push_back({"refills-at-its-rate",
                 {
                     {1000, 1, 2, 1, true},   // empty now
                     {1250, 1, 2, 1, false},  // 0.5 refilled: not enough
                     {1500, 1, 2, 1, true},   // 0.5 + 0.5
                     {1500, 1, 2, 1, false},
                     {2000, 1, 2, 1, true},  // 2 per second: 1 token after 500 ms
                 }});
  out.push_back({"refill-stops-at-the-capacity",
                 {
                     {0, 10, 2, 10, true},
                     {1500, 10, 2, 3, true},  // exactly 3 refilled
                     {1500, 10, 2, 1, false},
                     {1'000'000, 10, 2, 10, true},  // a long wait fills it, no more
                     {1'000'000, 10, 2, 1, false},
                 }});
  out.push_back({"the-call's-capacity-caps-the-stored-one",
                 {
                     {0, 10, 0, 0, true},   // created with capacity 10
                     {0, 2, 0, 3, false},   // this call allows at most 2
                     {0, 2, 0, 2, true},
                     {0, 50, 0, 1, false},  // a larger capacity adds nothing by itself
                 }});
  out.push_back({"a-clock-stepped-back-refills-nothing-and-removes-nothing",
                 {
                     {10'000, 5, 2, 4, true},  // 1 left
                     {9'000, 5, 2, 2, false},  // earlier: still 1, and the refill now counts from here
                     {9'500, 5, 2, 2, true},   // 1 + 1 refilled in 500 ms
                     {9'500, 5, 2, 1, false},
                 }});
  out.push_back({"instants-far-apart-do-not-overflow",
                 {
                     {kMax, 5, 100, 5, true},
                     {kMin, 5, 100, 1, false},
                     {kMax, 5, 100, 5, true},
                 }});
  out.push_back({"a-cost-above-the-capacity-is-never-granted",
                 {
                     {100, 4, 1, 5, false},
                     {100'000, 4, 1, 5, false},
                     {100'000, 4, 1, 4, true},
                 }});
  out.push_back({"a-cost-of-zero-is-granted-even-when-empty",
                 {
                     {0, 1, 0, 1, true},
                     {0, 1, 0, 0, true},
                 }});
  out.push_back({"a-negative-capacity-grants-nothing", {{0, -1, 0, 0, false}}});
  // 0.1 held plus 3 per second for 300 ms is exactly 1: the refill is
  // rate x elapsed / 1000, which lands on 0.9, where elapsed / 1000 x rate
  // would fall just short and refuse a take that fits.
  out.push_back({"a-refill-that-exactly-fits-is-granted",
                 {
                     {0, 0.1, 3, 0, true},
                     {300, 10, 3, 1, true},
                     {300, 10, 3, 1, false},
                 }});
  return out;
}

TEST_P(CoordConformance, TokenBucketSequencesGiveExactResults) {
  for (const BucketCase& c : bucket_cases()) {
    for (size_t i = 0; i < c.takes.size(); ++i) {
      const Take& t = c.takes[i];
      auto r = store().backend().take_tokens_at(c.name, t.capacity, t.refill_per_s, t.cost, t.at);
      ASSERT_TRUE(r) << c.name << " #" << i << ": " << r.error().message();
      EXPECT_EQ(*r, t.granted) << c.name << " #" << i << " at " << t.at << " cost " << t.cost;
    }
  }
}

TEST_P(CoordConformance, TokenBucketKeysAreSeparate) {
  auto take = [&](const std::string& key) { return store().backend().take_tokens_at(key, 1, 0, 1, 0).value_or(false); };
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("a"));
  EXPECT_TRUE(take("b"));
}

TEST_P(CoordConformance, ConcurrentTakersNeitherLoseNorDoubleAGrant) {
  const auto outcome = testing_support::race(4, [&](int) { return store().take_tokens("shared", 20, 0, 1); }, 15);
  EXPECT_EQ(outcome.errors, 0);
  EXPECT_EQ(outcome.winners, 20);
}

// ---------------------------------------------------------------------------
// Queue pause.

TEST_P(CoordConformance, PauseThroughTheFrontIsIdempotentPerNamespace) {
  const Storage& st = store();
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  ASSERT_TRUE(st.pause_queue("emails", std::nullopt));
  ASSERT_TRUE(st.pause_queue("emails", std::string("t1")));
  auto plain = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"emails"});
  ASSERT_TRUE(st.resume_queue("emails", std::nullopt));
  auto after = st.list_paused_queues(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto t1 = st.list_paused_queues(std::string("t1"));
  ASSERT_TRUE(t1);
  EXPECT_EQ(*t1, std::vector<std::string>{"emails"});
}

TEST_P(CoordConformance, PausedQueuesAreListedPerNamespaceAndResumedOneByOne) {
  const Storage& st = store();
  const std::optional<std::string> acme = "acme";
  ASSERT_TRUE(st.pause_queue("q", std::nullopt));
  ASSERT_TRUE(st.pause_queue("q", acme));
  ASSERT_TRUE(st.pause_queue("r", acme));
  auto names = [&](const std::optional<std::string>& ns) {
    auto r = st.list_paused_queues(ns);
    EXPECT_TRUE(r) << r.error().message();
    return sorted(r.value_or(std::vector<std::string>{}));
  };
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"q"}));
  EXPECT_EQ(names(acme), (std::vector<std::string>{"q", "r"}));
  // The empty namespace is a namespace of its own, not the absent one.
  EXPECT_EQ(names(std::string()), std::vector<std::string>{});

  // Resuming a queue that is not paused (here, or in this namespace)
  // succeeds and changes nothing.
  ASSERT_TRUE(st.resume_queue("never", std::nullopt));
  ASSERT_TRUE(st.resume_queue("r", std::nullopt));
  EXPECT_EQ(names(acme), (std::vector<std::string>{"q", "r"}));

  ASSERT_TRUE(st.resume_queue("q", acme));
  EXPECT_EQ(names(acme), (std::vector<std::string>{"r"}));
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"q"}));
  ASSERT_TRUE(st.resume_queue("q", std::nullopt));
  EXPECT_EQ(names(std::nullopt), std::vector<std::string>{});
}

TEST_P(CoordConformance, ConcurrentFirstPausesOfOneQueueAllSucceedIntoOneRow) {
  for (int round = 0; round < 5; ++round) {
    const std::string queue = "q" + std::to_string(round);
    const auto paused =
        testing_support::results_of_racers(4, [&](int) { return store().pause_queue(queue, std::string("ns")); });
    for (const auto& p : paused) EXPECT_TRUE(p) << queue << ": " << p.error().message();
  }
  auto listed = store().list_paused_queues(std::string("ns"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(sorted(*listed), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
}


// A take through the front happens at the wall clock: the bucket it empties
// refills from that instant, not from an earlier one.
TEST_P(CoordConformance, TokenBucketThroughTheFrontTakesNowFromTheWallClock) {
  const int64_t before = now_unix_ms();
  auto first = store().take_tokens("wall", 1, 1, 1);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  const int64_t after = now_unix_ms();
  // Half a second after the earliest instant the take can have had: at most
  // half a token refilled.
  auto early = store().backend().take_tokens_at("wall", 1, 1, 1, before + 500);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_FALSE(*early);
  auto late = store().backend().take_tokens_at("wall", 1, 1, 1, after + 1000);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(*late);
}
}  // namespace
}  // namespace tarvon::conformance
