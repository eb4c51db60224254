/*
 * Tests named locks and the worker registry against a SQLite-backed store. Helpers that pass an
 * explicit time into the transaction or connection-level functions pin expiry and reaping
 * boundaries to the exact millisecond. Calls made directly on the store read the wall clock, so
 * their times are asserted as bounds or differences. Both routes work on the fixture's one store,
 * which lets a test plant a row with an old timestamp and then watch the public call treat it as
 * stale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/storage/sqlstore/coord.h"
#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/base/clock.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---------------------------------------------------------------------------
// Named locks.

class LockTest : public CoordStoreTest {
 protected:
  // Runs the acquire body in an exclusive write transaction at a chosen time. A store error also
  // comes back as false, but it is recorded as a failure first, so a test that expects a refusal
  // cannot pass on an error.
  bool acquire_at(int64_t now, const std::string& owner, int64_t ttl, const std::string& name = "L") {
    auto r = store().with_connection([&](PooledConn& c) {
      return with_transaction(c, WriteLock::Exclusive,
                              [&](PooledConn& tx) { return SqliteStorage::acquire_lock_tx(tx, name, now, owner, ttl); });
    });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  std::optional<LockInfo> info(const std::string& name = "L") { return store().get_lock_info(name).value(); }
};

TEST_F(LockTest, FreeNameIsTakenWithItsTimes) {
  EXPECT_TRUE(acquire_at(1000, "a", 500));
  // The times are the acquisition time and acquisition plus ttl: 1000 + 500 = 1500.
  EXPECT_EQ(info(), (LockInfo{"L", "a", 1000, 1500}));
  EXPECT_EQ(info("other"), std::nullopt);
}

TEST_F(LockTest, LiveLockRefusesEveryoneItsOwnerIncluded) {
  ASSERT_TRUE(acquire_at(1000, "a", 500));
  // 1499 is the last millisecond before expires_at, so the lock still counts as held.
  EXPECT_FALSE(acquire_at(1499, "b", 500));
  // Acquiring is not reentrant. A live lock turns its own owner away and leaves the times
  // untouched; extend_lock is the way to prolong it.
  EXPECT_FALSE(acquire_at(1499, "a", 500));
  EXPECT_EQ(info(), (LockInfo{"L", "a", 1000, 1500}));
}

TEST_F(LockTest, ExpiredExactlyAtExpiresAtIsFree) {
  ASSERT_TRUE(acquire_at(1000, "a", 500));
  // Expiry is inclusive: now == expires_at already means free, without any reaping beforehand.
  EXPECT_TRUE(acquire_at(1500, "b", 100));
  EXPECT_EQ(info(), (LockInfo{"L", "b", 1500, 1600}));
  // The takeover leaves a single row for the name, now carrying the new owner and times.
  EXPECT_EQ(count("distributed_locks"), 1);
}

TEST_F(LockTest, ReapDeletesRowsExpiredAtTheGivenTime) {
  ASSERT_TRUE(acquire_at(1000, "a", 500, "x"));
  // "y" expires at 1501, one millisecond after "x". Reaping at 1499 takes neither and reaping at
  // 1500 takes just "x", which pins the comparison to expires_at <= now.
  ASSERT_TRUE(acquire_at(1000, "a", 501, "y"));
  EXPECT_EQ(store().reap_expired_locks(1499), 0u);
  EXPECT_EQ(store().reap_expired_locks(1500), 1u);
  EXPECT_EQ(info("x"), std::nullopt);
  EXPECT_TRUE(info("y"));
}

TEST_F(LockTest, ExpiredUnreapedLockStillReported) {
  ASSERT_TRUE(acquire_at(1000, "a", 1));
  // Reading does not filter by expiry, so a returned LockInfo does not prove that the lock is
  // held; a caller has to compare expires_at with the time.
  EXPECT_EQ(info(), (LockInfo{"L", "a", 1000, 1001}));
}

TEST_F(LockTest, ExtendOnlyByTheOwnerEvenAfterExpiry) {
  const int64_t now = now_unix_ms();
  ASSERT_TRUE(acquire_at(now - 100'000, "a", 1000));  // long expired, not taken over
  EXPECT_EQ(store().extend_lock("L", "b", 60'000), false);
  EXPECT_EQ(info()->expires_at, now - 99'000);
  EXPECT_EQ(store().extend_lock("L", "a", 60'000), true);
  // The new expiry counts from the current time, not from the old expiry, which would give now -
  // 39'000. The bound is one-sided because the store reads its clock a little after this test did.
  EXPECT_GE(info()->expires_at, now + 60'000);
  EXPECT_EQ(info()->acquired_at, now - 100'000);
  EXPECT_EQ(store().acquire_lock("L", "b", 1000), false);  // held again
  EXPECT_EQ(store().extend_lock("missing", "a", 1000), false);
}

TEST_F(LockTest, ExtendAfterTakeoverFails) {
  ASSERT_TRUE(acquire_at(1000, "a", 10));
  ASSERT_TRUE(acquire_at(2000, "b", 10));
  // Ownership decides here, not time: b's lock ran out at 2010 and the attempt is made at 3000,
  // yet "a" is refused because the row names "b".
  auto r = store().with_connection([](PooledConn& c) { return sql_coord::extend_lock_at(c, "L", "a", 10, 3000); });
  EXPECT_EQ(r, false);
  EXPECT_EQ(info()->owner_id, "b");
}

TEST_F(LockTest, ReleaseOnlyByTheOwner) {
  ASSERT_TRUE(acquire_at(1000, "a", 500));
  EXPECT_EQ(store().release_lock("L", "b"), false);
  EXPECT_TRUE(info());
  EXPECT_EQ(store().release_lock("L", "a"), true);
  EXPECT_EQ(info(), std::nullopt);
  // A second release finds no row and reports false rather than an error.
  EXPECT_EQ(store().release_lock("L", "a"), false);
}

TEST_F(LockTest, ExpiryAndExtensionSaturate) {
  // kMax - 10 + 1000 does not fit in int64_t. The sum is clamped to kMax, where a wrapped one
  // would be negative and make the lock look expired at once.
  EXPECT_TRUE(acquire_at(kMax - 10, "a", 1000));
  EXPECT_EQ(info()->expires_at, kMax);
  // The extension adds 5 to a current time of kMax, so it needs the same clamp as the acquisition.
  auto r = store().with_connection([](PooledConn& c) { return sql_coord::extend_lock_at(c, "L", "a", kMax, 5); });
  EXPECT_EQ(r, true);
  EXPECT_EQ(info()->expires_at, kMax);
}

TEST_F(LockTest, NegativeTtlGivesAnExpiredRow) {
  // The expiry is 1000 - 1 = 999, already past at the moment of acquisition, so "b" can take the
  // name at the same instant.
  EXPECT_TRUE(acquire_at(1000, "a", -1));
  EXPECT_TRUE(acquire_at(1000, "b", 10));
}

TEST_F(LockTest, PublicAcquireUsesTheWallClock) {
  const int64_t before = now_unix_ms();
  EXPECT_EQ(store().acquire_lock("tarvon:reaper", "w1", 15'000), true);
  EXPECT_EQ(store().acquire_lock("tarvon:reaper", "w1", 15'000), false);
  auto held = info("tarvon:reaper");
  ASSERT_TRUE(held);
  EXPECT_GE(held->acquired_at, before);
  // The difference is exact because both times come from one clock reading.
  EXPECT_EQ(held->expires_at - held->acquired_at, 15'000);
}

TEST_F(LockTest, RacersForAFreeNameGetExactlyOneLock) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // starting. The 60-second ttl keeps the winner's lock live until the slowest thread has tried.
    threads.emplace_back([&, t] {
      auto r = store().acquire_lock("race", "w" + std::to_string(t), 60'000);
      // The assertion leaves just this thread's lambda. A busy or locked error therefore fails the
      // test instead of passing as a lost race.
      ASSERT_TRUE(r) << r.error().message();
      if (*r) winners.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// ---------------------------------------------------------------------------
// The worker registry.

WorkerRegistration full_registration(const std::string& id, std::optional<std::string> ns) {
  // The values differ from one another so that two swapped columns show up in a whole-record
  // comparison.
  WorkerRegistration r;
  r.worker_id = id;
  r.queues = "default,low";
  r.tags = "{\"zone\":\"a\"}";
  r.resources = "[\"db\"]";
  r.resource_health = "{\"db\":\"ok\"}";
  r.threads = 8;
  r.hostname = "host-1";
  r.pid = 4242;
  r.pool_type = "thread";
  r.sdk = "python";
  r.sdk_version = "3.12";
  r.registry_fingerprint = "fp";
  r.ns = std::move(ns);
  return r;
}

// Leaves the optional fields unset, namespace included, so the worker is listed under the null
// namespace and its optional columns read back as nullopt.
WorkerRegistration bare_registration(const std::string& id) {
  WorkerRegistration r;
  r.worker_id = id;
  r.queues = "default";
  r.threads = 1;
  return r;
}

class WorkerRegistryTest : public CoordStoreTest {
 protected:
  // A failed assertion returns from this helper only; the calling test carries on.
  void register_at(const WorkerRegistration& r, int64_t now) {
    auto done = store().with_connection([&](PooledConn& c) { return sql_coord::register_worker_at(c, r, now); });
    ASSERT_TRUE(done) << done.error().message();
  }
  // Returns the ids of the workers removed, sorted so that the expectations do not depend on the
  // order in which rows come back.
  std::vector<std::string> reap_at(int64_t now) {
    auto r = store().with_connection([&](PooledConn& c) { return sql_coord::reap_dead_workers_at(c, now); });
    EXPECT_TRUE(r) << r.error().message();
    return sorted(r.value_or(std::vector<std::string>{}));
  }
  // The lowest possible cutoff lets every heartbeat qualify, so this lists the whole table across
  // namespaces.
  std::vector<std::string> all_ids() {
    auto r = store().list_live_workers(std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(r);
    return sorted(r.value_or(std::vector<std::string>{}));
  }
  // An empty list yields a default record, so the caller's own checks can still run without
  // reading the front of an empty vector.
  WorkerRecord only_worker(const std::optional<std::string>& ns) {
    auto list = store().list_workers(ns);
    EXPECT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    return list->empty() ? WorkerRecord{} : list->front();
  }
};

TEST_F(WorkerRegistryTest, RegistrationStoresAllSixteenColumns) {
  register_at(full_registration("w1", "acme"), 1000);
  // Heartbeat and start time are both 1000 because registration sets the two from the same time; a
  // new worker starts as "active".
  WorkerRecord expected{"w1",   1000,    "default,low", "active", "{\"zone\":\"a\"}", "[\"db\"]", "{\"db\":\"ok\"}",
                        8,      1000,    "host-1",      4242,     "thread",          "python",   "3.12",
                        "fp",   "acme"};
  EXPECT_EQ(only_worker("acme"), expected);
}

TEST_F(WorkerRegistryTest, RegisteringAgainReplacesTheWholeRow) {
  register_at(full_registration("w1", std::nullopt), 1000);
  // Draining the worker first makes the later "active" meaningful: registering again resets the
  // status too.
  ASSERT_EQ(store().request_worker_drain("w1", std::nullopt), true);
  register_at(bare_registration("w1"), 2000);
  WorkerRecord w = only_worker(std::nullopt);
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.started_at, 2000);
  EXPECT_EQ(w.last_heartbeat, 2000);
  // Fields absent from the second registration become null instead of keeping their values from
  // the first.
  EXPECT_EQ(w.hostname, std::nullopt);
  EXPECT_EQ(w.pid, std::nullopt);
  EXPECT_EQ(w.resource_health, std::nullopt);
  EXPECT_EQ(count("workers"), 1);
}

TEST_F(WorkerRegistryTest, ListingIsPerNamespace) {
  register_at(bare_registration("plain"), 1);
  register_at(full_registration("a1", "acme"), 1);
  register_at(full_registration("a2", "acme"), 1);
  // An empty namespace is a value of its own, distinct from null: "e" is listed under "" and not
  // beside "plain".
  register_at(full_registration("e", ""), 1);
  auto ids = [&](const std::optional<std::string>& ns) {
    std::vector<std::string> out;
    auto list = store().list_workers(ns);
    EXPECT_TRUE(list);
    for (const auto& w : list.value_or(std::vector<WorkerRecord>{})) out.push_back(w.worker_id);
    return sorted(out);
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(ids("acme"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids(""), (std::vector<std::string>{"e"}));
  EXPECT_EQ(ids("none"), std::vector<std::string>{});
}

TEST_F(WorkerRegistryTest, ReapAndLivenessMeetAtThirtySeconds) {
  register_at(bare_registration("edge"), 1000);
  register_at(bare_registration("stale"), 999);
  register_at(bare_registration("fresh"), 20'000);
  EXPECT_EQ(store().list_live_workers(1000).value().size(), 2u);
  // The cutoff is 31'000 - 30'000 = 1000 and reaping needs a heartbeat strictly below it, so 999
  // goes and 1000 stays. list_live_workers(1000) includes 1000, so no worker is both live and
  // reapable at the same cutoff.
  EXPECT_EQ(reap_at(31'000), (std::vector<std::string>{"stale"}));
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(sorted(store().list_live_workers(1000).value()), (std::vector<std::string>{"edge", "fresh"}));
  EXPECT_EQ(reap_at(31'000), std::vector<std::string>{});
  // One millisecond later the cutoff is 1001, which puts the heartbeat of 1000 below it.
  EXPECT_EQ(reap_at(31'001), (std::vector<std::string>{"edge"}));
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"fresh"}));
}

TEST_F(WorkerRegistryTest, ReapSpansNamespacesAndSaturatesItsCutoff) {
  register_at(full_registration("a", "acme"), 0);
  register_at(bare_registration("b"), 0);
  EXPECT_EQ(reap_at(30'001), (std::vector<std::string>{"a", "b"}));
  register_at(bare_registration("old"), std::numeric_limits<int64_t>::min());
  // Subtracting 30 seconds from the minimum would wrap to a large positive cutoff and reap
  // everyone. Clamped to the minimum, it has no heartbeat below it.
  EXPECT_EQ(reap_at(std::numeric_limits<int64_t>::min()), std::vector<std::string>{});
  EXPECT_EQ(reap_at(0), (std::vector<std::string>{"old"}));
}

TEST_F(WorkerRegistryTest, PublicReapKeepsFreshWorkers) {
  ASSERT_TRUE(store().register_worker(bare_registration("w")));
  register_at(bare_registration("gone"), now_unix_ms() - 60'000);
  EXPECT_EQ(store().reap_dead_workers(), (std::vector<std::string>{"gone"}));
  EXPECT_EQ(store().reap_dead_workers(), std::vector<std::string>{});
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"w"}));
}

TEST_F(WorkerRegistryTest, HeartbeatReportsDrainAndRenews) {
  // An unknown worker is a successful call with an empty optional, not an error, and the heartbeat
  // does not create a row.
  EXPECT_EQ(store().worker_heartbeat("ghost", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(count("workers"), 0);

  register_at(full_registration("w", std::nullopt), 1000);
  // The inner bool tells the worker whether it has been asked to drain.
  EXPECT_EQ(store().worker_heartbeat("w", std::string("{\"db\":\"down\"}")).value(), std::optional<bool>(false));
  WorkerRecord w = only_worker(std::nullopt);
  EXPECT_GT(w.last_heartbeat, 1000);
  EXPECT_EQ(w.resource_health, "{\"db\":\"down\"}");
  EXPECT_EQ(w.started_at, 1000);

  EXPECT_EQ(store().request_worker_drain("w", std::nullopt), true);
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt).value(), std::optional<bool>(true));
  // A heartbeat without health clears the stored value rather than keeping the last report.
  EXPECT_EQ(only_worker(std::nullopt).resource_health, std::nullopt);
}

TEST_F(WorkerRegistryTest, DrainIsScopedByNamespace) {
  register_at(full_registration("w", "acme"), 1000);
  EXPECT_EQ(store().request_worker_drain("w", std::string("other")), false);
  // A null namespace matches only rows whose namespace is null; it is not a wildcard over "acme".
  EXPECT_EQ(store().request_worker_drain("w", std::nullopt), false);
  EXPECT_EQ(only_worker("acme").status, "active");
  EXPECT_EQ(store().request_worker_drain("w", std::string("acme")), true);
  EXPECT_EQ(only_worker("acme").status, "draining");
  EXPECT_EQ(store().request_worker_drain("ghost", std::string("acme")), false);
}

TEST_F(WorkerRegistryTest, StatusFlagSetsDrainingOrActiveInAnyNamespace) {
  register_at(full_registration("w", "acme"), 1000);
  ASSERT_TRUE(store().set_worker_status("w", true));
  EXPECT_EQ(only_worker("acme").status, "draining");
  ASSERT_TRUE(store().set_worker_status("w", false));
  EXPECT_EQ(only_worker("acme").status, "active");
  // Unlike a drain request, this call does not report an unknown id: it succeeds and adds no row.
  EXPECT_TRUE(store().set_worker_status("ghost", true));
  EXPECT_EQ(count("workers"), 1);
}

TEST_F(WorkerRegistryTest, OnlyExactDrainingStatusCountsAsDrain) {
  register_at(bare_registration("w"), 1000);
  // Written directly to the table to show that the status comparison is case-sensitive.
  exec("UPDATE workers SET status = 'Draining' WHERE worker_id = 'w'");
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt).value(), std::optional<bool>(false));
}

TEST_F(WorkerRegistryTest, DeregisterRemovesTheRow) {
  register_at(bare_registration("w"), 1000);
  register_at(bare_registration("v"), 1000);
  ASSERT_TRUE(store().deregister_worker("w"));
  // Removing an unknown worker succeeds, so deregistration can be repeated.
  ASSERT_TRUE(store().deregister_worker("ghost"));
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"v"}));
}

}  // namespace
}  // namespace tarvon
