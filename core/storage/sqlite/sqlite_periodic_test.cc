// Periodic-task schedules on a real SQLite file, through the storage front.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/sqlite/sqlite_coord_test_util.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

using testing_support::CoordStoreTest;
using OptText = std::optional<std::string>;

// Registers periodic schedules through a Storage front and checks what later registrations,
// pauses, updates and deletions do to the stored row. reg() builds the input, registered() stores
// it, and entry() and due() read it back. A schedule is identified by its name together with its
// namespace, so one name can exist in several scopes at once. Leaving the namespace out means the
// default scope, except in the due list, where it covers all namespaces. Times are plain numbers
// passed in by the tests, so no result depends on the clock.
PeriodicRegistration reg(const std::string& name, int64_t next_run, OptText ns = std::nullopt,
                         const std::string& cron = "0 0 * * * *", OptText tz = std::nullopt) {
  PeriodicRegistration r;
  r.name = name;
  r.task_name = "reports.build";
  r.cron_expr = cron;
  // The explicit length 5 keeps the trailing NUL, so comparing args later shows that they are
  // stored as raw bytes.
  r.args = std::string("\x80\x04()\0", 5);
  r.queue = "reports";
  r.timezone = std::move(tz);
  r.ns = std::move(ns);
  r.next_run = next_run;
  r.enabled = true;
  return r;
}

class PeriodicStoreTest : public CoordStoreTest {
 protected:
  // Built anew on each call, so what the steps of a test share lives in store(), not in a front
  // kept between them.
  Storage front() const { return sqlite_front(store()); }

  // A failed ASSERT only leaves this helper; the calling test runs on.
  void registered(const PeriodicRegistration& r) {
    auto done = front().register_periodic(r);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The one schedule `name` of the scope.
  PeriodicEntry entry(const std::string& name, const OptText& ns = std::nullopt) {
    auto all = front().list_periodic(ns);
    // ASSERT cannot be used in a function that returns a value, so a failed listing is recorded
    // here and the loop then runs over an empty list.
    EXPECT_TRUE(all) << all.error().message();
    for (const PeriodicEntry& e : all.value_or(std::vector<PeriodicEntry>{})) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no schedule " << name;
    return {};
  }

  std::vector<std::string> due(int64_t now, const OptText& ns = std::nullopt) {
    auto all = front().list_due_periodic(now, ns);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<std::string> names;
    for (const PeriodicEntry& e : all.value_or(std::vector<PeriodicEntry>{})) {
      // The namespace is part of the text, with "-" for none, so schedules of the same name in
      // different scopes stay distinguishable.
      names.push_back(e.name + "@" + e.ns.value_or("-"));
    }
    // Sorted so that the expected lists do not depend on the order in which the store returns
    // rows.
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(PeriodicStoreTest, ANewScheduleIsStoredAsRegisteredWithoutALastRun) {
  PeriodicRegistration r = reg("nightly", 5000, std::nullopt, "0 0 3 * * *", "Europe/Paris");
  // On first registration the flag is taken from the input; a later registration no longer changes
  // it.
  r.enabled = false;
  registered(r);
  const PeriodicEntry e = entry("nightly");
  EXPECT_EQ(e.task_name, "reports.build");
  EXPECT_EQ(e.cron_expr, "0 0 3 * * *");
  EXPECT_EQ(e.args, r.args);
  EXPECT_FALSE(e.kwargs.has_value());
  EXPECT_EQ(e.queue, "reports");
  EXPECT_FALSE(e.enabled);
  EXPECT_FALSE(e.last_run.has_value());
  EXPECT_EQ(e.next_run, 5000);
  EXPECT_EQ(e.timezone, OptText("Europe/Paris"));
  EXPECT_FALSE(e.ns.has_value());
}

TEST_F(PeriodicStoreTest, ReRegisteringKeepsNextRunUnlessTheCronOrTheZoneChanged) {
  // offered is the next_run passed in, stored the one the row must hold afterwards.
  struct Step {
    const char* what;
    const char* cron;
    OptText tz;
    int64_t offered;
    int64_t stored;
  };
  // Each step registers over the row left by the one before, so the order matters. The second
  // offers 2000 under an unchanged schedule and the row keeps 1000; the third changes the
  // expression and its 3000 is taken.
  const Step steps[] = {
      {"first registration", "0 0 * * * *", std::nullopt, 1000, 1000},
      {"same schedule", "0 0 * * * *", std::nullopt, 2000, 1000},
      {"other expression", "0 30 * * * *", std::nullopt, 3000, 3000},
      {"same again", "0 30 * * * *", std::nullopt, 3500, 3000},
      {"a zone added", "0 30 * * * *", "Europe/Paris", 4000, 4000},
      {"same zone", "0 30 * * * *", "Europe/Paris", 4500, 4000},
      {"another zone", "0 30 * * * *", "America/New_York", 5000, 5000},
      {"the zone removed", "0 30 * * * *", std::nullopt, 6000, 6000},
  };
  for (const Step& s : steps) {
    PeriodicRegistration r = reg("hourly", s.offered, std::nullopt, s.cron, s.tz);
    // A new queue at each step proves that the row was updated even where next_run stays the same.
    r.queue = std::string("q-") + s.what;
    registered(r);
    const PeriodicEntry e = entry("hourly");
    EXPECT_EQ(e.next_run, s.stored) << s.what;
    EXPECT_EQ(e.cron_expr, s.cron) << s.what;
    EXPECT_EQ(e.timezone, s.tz) << s.what;
    EXPECT_EQ(e.queue, r.queue) << s.what;  // the other fields always follow the registration
  }
  auto all = front().list_periodic(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(PeriodicStoreTest, ReRegisteringLeavesEnabledAndLastRunAlone) {
  registered(reg("nightly", 1000));
  ASSERT_EQ(front().set_periodic_enabled("nightly", false, std::nullopt).value(), true);
  // Sets last_run to 900 and next_run to 1000, the values the registrations below are measured
  // against.
  ASSERT_TRUE(front().update_periodic_schedule("nightly", 900, 1000, std::nullopt));

  registered(reg("nightly", 7000));  // enabled = true in the registration
  PeriodicEntry e = entry("nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 1000);
  // next_run is 1000, long past at this time, so only the pause keeps the schedule out.
  EXPECT_TRUE(due(1'000'000).empty());

  registered(reg("nightly", 8000, std::nullopt, "0 15 * * * *"));  // a new schedule: next_run only
  e = entry("nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 8000);

  ASSERT_EQ(front().set_periodic_enabled("nightly", true, std::nullopt).value(), true);
  // Due at exactly its next_run, and only because it was enabled again explicitly.
  EXPECT_EQ(due(8000), (Names{"nightly@-"}));
}

TEST_F(PeriodicStoreTest, KwargsAreRefusedAndNothingIsStored) {
  PeriodicRegistration r = reg("with-kwargs", 1000);
  // Well-formed JSON, so the refusal is about kwargs being set at all, not about its syntax.
  r.kwargs = "{\"x\": 1}";
  auto refused = front().register_periodic(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(refused.error().message(),
            "config error: periodic task 'with-kwargs': kwargs is reserved; fold keyword arguments into args");
  EXPECT_TRUE(front().list_periodic(std::nullopt).value().empty());
}

TEST_F(PeriodicStoreTest, DueListIsInclusiveOfNowAndSpansNamespacesUnlessOneIsGiven) {
  registered(reg("early", 1000));
  registered(reg("exact", 2000));
  registered(reg("late", 2001));
  registered(reg("exact", 2000, "blue"));
  registered(reg("exact", 2000, ""));
  // Has the earliest next_run of all, so it would head every unfiltered list below if pausing did
  // not exclude it.
  registered(reg("paused", 10));
  ASSERT_TRUE(front().set_periodic_enabled("paused", false, std::nullopt).value());

  EXPECT_EQ(due(2000), (Names{"early@-", "exact@", "exact@-", "exact@blue"}));
  EXPECT_EQ(due(1999), (Names{"early@-"}));
  EXPECT_EQ(due(2000, "blue"), (Names{"exact@blue"}));
  EXPECT_EQ(due(2000, ""), (Names{"exact@"}));
  EXPECT_EQ(due(2001), (Names{"early@-", "exact@", "exact@-", "exact@blue", "late@-"}));

  // Moves next_run from 1000 to 5000, which takes "early" off the list at 2000.
  ASSERT_TRUE(front().update_periodic_schedule("early", 2000, 5000, std::nullopt));
  EXPECT_EQ(due(2000), (Names{"exact@", "exact@-", "exact@blue"}));
  const PeriodicEntry e = entry("early");
  EXPECT_EQ(e.last_run, std::optional<int64_t>(2000));
  EXPECT_EQ(e.next_run, 5000);
  EXPECT_EQ(entry("exact", "blue").next_run, 2000);  // same name elsewhere untouched
}

TEST_F(PeriodicStoreTest, ListingPausingAndDeletingAreScopedExactly) {
  registered(reg("a", 1000));
  registered(reg("a", 1000, "blue"));
  registered(reg("b", 1000, "blue"));

  auto names = [&](const OptText& ns) {
    Names out;
    // Kept in a local so that the entries outlive the temporary result while the loop reads them.
    const std::vector<PeriodicEntry> entries = front().list_periodic(ns).value();
    for (const PeriodicEntry& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Without a namespace this lists the default scope alone, unlike the due list.
  EXPECT_EQ(names(std::nullopt), (Names{"a"}));
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
  EXPECT_TRUE(names("green").empty());

  // "b" exists only in "blue", so the default scope reports false and leaves it alone.
  EXPECT_FALSE(front().set_periodic_enabled("b", false, std::nullopt).value());
  EXPECT_TRUE(front().set_periodic_enabled("b", false, "blue").value());
  EXPECT_FALSE(entry("b", "blue").enabled);
  // Updating an absent schedule is a silent success, while pausing or deleting one reports false.
  EXPECT_TRUE(front().update_periodic_schedule("missing", 1, 2, std::nullopt));

  EXPECT_FALSE(front().delete_periodic("b", std::nullopt).value());
  EXPECT_TRUE(front().delete_periodic("a", std::nullopt).value());
  // The second delete finds no row; the "a" of "blue" does not count as a match and survives.
  EXPECT_FALSE(front().delete_periodic("a", std::nullopt).value());
  EXPECT_TRUE(names(std::nullopt).empty());
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
}

TEST_F(PeriodicStoreTest, ConcurrentRegistrationsOfOneNewScheduleLeaveOneRow) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never grown, so each thread can write its own slot without
  // a lock.
  std::vector<Result<void>> results(8, Result<void>{});
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the joins. The threads offer 1000 to 1007.
    threads.emplace_back([&, i] { results[i] = front().register_periodic(reg("race", 1000 + int64_t(i))); });
  }
  for (std::thread& t : threads) t.join();
  for (const Result<void>& r : results) EXPECT_TRUE(r) << r.error().message();
  auto all = front().list_periodic(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // Which thread writes first varies from run to run, so only the range of offered values can be
  // checked.
  EXPECT_GE(all->front().next_run, 1000);  // the first writer's, kept by every later one
  EXPECT_LT(all->front().next_run, 1008);
}

}  // namespace
}  // namespace tarvon
