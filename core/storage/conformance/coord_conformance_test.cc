// Coordination through the front: named locks (acquire, extend, release,
// expiry and takeover, reaping), token buckets and queue pauses. The same
// on every store. Locks run on the store's own clock, whatever the caller's;
// the instants that decide a refill are put in place through the backend's
// take_tokens_at.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/conformance/store_harness.h"
#include "core/testing/clock_skew.h"
#include "core/testing/racers.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing_support::ClockPair;
using testing_support::clock_pairs;
using testing_support::ScopedWallClockOffset;
using testing_support::sorted;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---------------------------------------------------------------------------
// Named locks, on the store's own clock: a ttl of 0 (or less) leaves a lock
// that has lapsed when it is written, one of a minute a lock that is live
// for the whole test. The test servers run on this host, so the store's
// clock is this host's clock: now_unix_ms() outside a moved scope.

constexpr int64_t kLive = 60'000;

bool acquire(const StoreHarness& h, const std::string& owner, int64_t ttl, const std::string& name = "L") {
  auto r = h.store().acquire_lock(name, owner, ttl);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(false);
}

bool extend(const StoreHarness& h, const std::string& owner, int64_t ttl, const std::string& name = "L") {
  auto r = h.store().extend_lock(name, owner, ttl);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(false);
}

bool release(const StoreHarness& h, const std::string& owner, const std::string& name = "L") {
  auto r = h.store().release_lock(name, owner);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(true);
}

uint64_t reap(const StoreHarness& h) {
  auto r = h.store().reap_expired_locks();
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(0);
}

std::optional<LockInfo> lock_info(const StoreHarness& h, const std::string& name = "L") {
  auto r = h.store().get_lock_info(name);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nullopt);
}

// The lock is stored for `owner`, acquired within [from, to] on the store's
// clock and expiring `ttl` after that.
void expect_lock(const StoreHarness& h, const std::string& owner, int64_t ttl, int64_t from, int64_t to,
                 const std::string& name = "L") {
  auto lock = lock_info(h, name);
  ASSERT_TRUE(lock) << name;
  EXPECT_EQ(lock->lock_name, name);
  EXPECT_EQ(lock->owner_id, owner) << name;
  EXPECT_GE(lock->acquired_at, from) << name;
  EXPECT_LE(lock->acquired_at, to) << name;
  EXPECT_EQ(lock->expires_at, sat_add(lock->acquired_at, ttl)) << name;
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
  // A lapsed lock is free for another owner.
  ASSERT_TRUE(acquire(h(), "a", 0, "short"));
  auto taken = st.hold_lock("short", "b", 60000);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(lock_info(h(), "short")->owner_id, "b");
}

TEST_P(CoordConformance, AFreeNameIsTakenWithItsTimesAndALiveOneRefusesEveryone) {
  EXPECT_EQ(lock_info(h()), std::nullopt);
  const int64_t from = now_unix_ms();
  EXPECT_TRUE(acquire(h(), "a", kLive));
  expect_lock(h(), "a", kLive, from, now_unix_ms());
  const LockInfo taken = *lock_info(h());
  // Live until its expiry, for its own owner too (an owner renews with
  // extend_lock); a refusal writes nothing.
  EXPECT_FALSE(acquire(h(), "a", kLive));
  EXPECT_FALSE(acquire(h(), "b", kLive));
  EXPECT_FALSE(acquire(h(), "a", 0));
  EXPECT_EQ(lock_info(h()), taken);
  EXPECT_EQ(lock_info(h(), "other"), std::nullopt);
}

TEST_P(CoordConformance, ALapsedLockIsTakenOverAndLostToItsOldOwner) {
  ASSERT_TRUE(acquire(h(), "a", 0));
  const int64_t from = now_unix_ms();
  EXPECT_TRUE(acquire(h(), "b", kLive));
  expect_lock(h(), "b", kLive, from, now_unix_ms());
  const LockInfo taken = *lock_info(h());
  // The old owner can neither renew nor release what it lost.
  EXPECT_FALSE(extend(h(), "a", kLive));
  EXPECT_FALSE(release(h(), "a"));
  EXPECT_EQ(lock_info(h()), taken);
}

TEST_P(CoordConformance, ReapDeletesTheLapsedLocksOnly) {
  ASSERT_TRUE(acquire(h(), "a", 0, "x"));
  ASSERT_TRUE(acquire(h(), "a", -1, "z"));
  ASSERT_TRUE(acquire(h(), "a", kLive, "y"));
  const LockInfo live = *lock_info(h(), "y");
  EXPECT_EQ(reap(h()), 2u);
  EXPECT_EQ(lock_info(h(), "x"), std::nullopt);
  EXPECT_EQ(lock_info(h(), "z"), std::nullopt);
  EXPECT_EQ(lock_info(h(), "y"), live);
  EXPECT_EQ(reap(h()), 0u);
}

TEST_P(CoordConformance, OnlyTheOwnerExtendsAndItMayEvenAfterExpiry) {
  // Lapsed when written (a ttl of 0), and lapsed by time after it was
  // written live: the same on every store.
  constexpr int64_t kShort = 20;
  for (const int64_t ttl : {int64_t{0}, kShort}) {
    SCOPED_TRACE(ttl);
    ASSERT_TRUE(acquire(h(), "a", ttl));
    const LockInfo lapsed = *lock_info(h());
    // The store's clock is this host's: wait for it to pass the expiry.
    while (now_unix_ms() <= lapsed.expires_at) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Still stored: a lapsed lock stays until it is taken over, released
    // or reaped, whatever kept it before.
    EXPECT_EQ(lock_info(h()), lapsed);
    EXPECT_FALSE(extend(h(), "b", kLive));
    EXPECT_EQ(lock_info(h()), lapsed);
    // Lapsed but neither taken over nor reaped: its owner renews it from
    // the store's clock now, and it is then live again for everyone else.
    const int64_t from = now_unix_ms();
    EXPECT_TRUE(extend(h(), "a", kLive));
    auto renewed = lock_info(h());
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->acquired_at, lapsed.acquired_at);
    EXPECT_GE(renewed->expires_at, from + kLive);
    EXPECT_LE(renewed->expires_at, now_unix_ms() + kLive);
    EXPECT_FALSE(acquire(h(), "b", kLive));
    EXPECT_EQ(reap(h()), 0u);
    ASSERT_TRUE(release(h(), "a"));
  }
  EXPECT_FALSE(extend(h(), "a", kLive, "missing"));
  EXPECT_EQ(lock_info(h(), "missing"), std::nullopt);
}

TEST_P(CoordConformance, OnlyTheOwnerReleasesAndOnlyOnce) {
  ASSERT_TRUE(acquire(h(), "a", kLive));
  const LockInfo taken = *lock_info(h());
  EXPECT_FALSE(release(h(), "b"));
  EXPECT_EQ(lock_info(h()), taken);
  EXPECT_TRUE(release(h(), "a"));
  EXPECT_EQ(lock_info(h()), std::nullopt);
  EXPECT_FALSE(release(h(), "a"));
  // Released, the name is free at once, before the old expiry.
  EXPECT_TRUE(acquire(h(), "b", kLive));
}

TEST_P(CoordConformance, ExpiryAndExtensionSaturateAtTheLargestInstant) {
  EXPECT_TRUE(acquire(h(), "a", kMax));
  EXPECT_EQ(lock_info(h())->expires_at, kMax);
  EXPECT_TRUE(extend(h(), "a", kMax - 1));
  EXPECT_EQ(lock_info(h())->expires_at, kMax);
  EXPECT_FALSE(acquire(h(), "b", kLive));
  // A negative ttl leaves a row that is expired at once, the most negative
  // one included.
  const int64_t from = now_unix_ms();
  EXPECT_TRUE(acquire(h(), "a", -1, "gone"));
  expect_lock(h(), "a", -1, from, now_unix_ms(), "gone");
  EXPECT_TRUE(acquire(h(), "b", kMin, "gone"));
  EXPECT_EQ(lock_info(h(), "gone")->expires_at, sat_add(lock_info(h(), "gone")->acquired_at, kMin));
  EXPECT_TRUE(acquire(h(), "c", 10, "gone"));
}

// Processes whose clocks are 30 s or 5 min off, either way: a holder keeps
// its lock for its ttl against every other process, whose acquisition,
// extension, election and maintenance reap all leave it alone, and a lapsed
// lock is free to every process at once. The store's clock alone stamps and
// judges.
TEST_P(CoordConformance, ALockHoldsForItsTtlWhateverTheProcessesClocks) {
  for (const ClockPair& c : clock_pairs()) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("skew-") + c.name;
    const int64_t from = now_unix_ms();
    {
      ScopedWallClockOffset holder(c.holder_ms);
      ASSERT_TRUE(acquire(h(), "holder", kLive, name));
    }
    expect_lock(h(), "holder", kLive, from, now_unix_ms(), name);
    {
      ScopedWallClockOffset other(c.other_ms);
      EXPECT_FALSE(acquire(h(), "other", kLive, name));
      EXPECT_FALSE(extend(h(), "other", kLive, name));
      // The elections' way in: extend, else acquire.
      auto elected = store().hold_lock(name, "other", kLive);
      ASSERT_TRUE(elected) << elected.error().message();
      EXPECT_FALSE(*elected);
      EXPECT_EQ(reap(h()), 0u);
    }
    {
      ScopedWallClockOffset holder(c.holder_ms);
      EXPECT_TRUE(extend(h(), "holder", kLive, name));
    }
    EXPECT_EQ(lock_info(h(), name)->owner_id, "holder");
    // Lapsed: the other takes it over at once, and reaps the next lapsed one.
    {
      ScopedWallClockOffset holder(c.holder_ms);
      ASSERT_TRUE(extend(h(), "holder", 0, name));
    }
    {
      ScopedWallClockOffset other(c.other_ms);
      EXPECT_TRUE(acquire(h(), "other", 0, name));
      EXPECT_EQ(reap(h()), 1u);
    }
    EXPECT_EQ(lock_info(h(), name), std::nullopt);
  }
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
