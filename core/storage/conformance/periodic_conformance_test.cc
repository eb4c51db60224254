// Periodic-task schedules: registration, the due list, scoping, pausing and
// concurrent registrations: the same on every store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/storage/storage.h"

namespace tarvon::conformance {
namespace {

using OptText = std::optional<std::string>;

PeriodicRegistration reg(const std::string& name, int64_t next_run, OptText ns = std::nullopt,
                         const std::string& cron = "0 0 * * * *", OptText tz = std::nullopt) {
  PeriodicRegistration r;
  r.name = name;
  r.task_name = "reports.build";
  r.cron_expr = cron;
  r.args = std::string("\x80\x04()\0", 5);
  r.queue = "reports";
  r.timezone = std::move(tz);
  r.ns = std::move(ns);
  r.next_run = next_run;
  r.enabled = true;
  return r;
}

void registered(const Storage& front, const PeriodicRegistration& r) {
  auto done = front.register_periodic(r);
  ASSERT_TRUE(done) << done.error().message();
}

// The one schedule `name` of the scope.
PeriodicEntry entry(const Storage& front, const std::string& name, const OptText& ns = std::nullopt) {
  auto all = front.list_periodic(ns);
  EXPECT_TRUE(all) << all.error().message();
  for (const PeriodicEntry& e : all.value_or(std::vector<PeriodicEntry>{})) {
    if (e.name == name) return e;
  }
  ADD_FAILURE() << "no schedule " << name;
  return {};
}

std::vector<std::string> due(const Storage& front, int64_t now, const OptText& ns = std::nullopt) {
  auto all = front.list_due_periodic(now, ns);
  EXPECT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const PeriodicEntry& e : all.value_or(std::vector<PeriodicEntry>{})) {
    names.push_back(e.name + "@" + e.ns.value_or("-"));
  }
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

TEST_P(PeriodicConformance, PeriodicANewScheduleIsStoredAsRegisteredWithoutALastRun) {
  PeriodicRegistration r = reg("nightly", 5000, std::nullopt, "0 0 3 * * *", "Europe/Paris");
  r.enabled = false;
  registered(store(), r);
  const PeriodicEntry e = entry(store(), "nightly");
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

TEST_P(PeriodicConformance, PeriodicReRegisteringKeepsNextRunUnlessTheCronOrTheZoneChanged) {
  struct Step {
    const char* what;
    const char* cron;
    OptText tz;
    int64_t offered;
    int64_t stored;
  };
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
    r.queue = std::string("q-") + s.what;
    registered(store(), r);
    const PeriodicEntry e = entry(store(), "hourly");
    EXPECT_EQ(e.next_run, s.stored) << s.what;
    EXPECT_EQ(e.cron_expr, s.cron) << s.what;
    EXPECT_EQ(e.timezone, s.tz) << s.what;
    EXPECT_EQ(e.queue, r.queue) << s.what;  // the other fields always follow the registration
  }
  auto all = store().list_periodic(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_P(PeriodicConformance, PeriodicReRegisteringLeavesEnabledAndLastRunAlone) {
  registered(store(), reg("nightly", 1000));
  ASSERT_EQ(store().set_periodic_enabled("nightly", false, std::nullopt).value(), true);
  ASSERT_TRUE(store().update_periodic_schedule("nightly", 900, 1000, std::nullopt));

  registered(store(), reg("nightly", 7000));  // enabled = true in the registration
  PeriodicEntry e = entry(store(), "nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 1000);
  EXPECT_TRUE(due(store(), 1'000'000).empty());

  registered(store(), reg("nightly", 8000, std::nullopt, "0 15 * * * *"));  // a new schedule: next_run only
  e = entry(store(), "nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 8000);

  ASSERT_EQ(store().set_periodic_enabled("nightly", true, std::nullopt).value(), true);
  EXPECT_EQ(due(store(), 8000), (Names{"nightly@-"}));
}

TEST_P(PeriodicConformance, PeriodicKwargsAreRefusedAndNothingIsStored) {
  PeriodicRegistration r = reg("with-kwargs", 1000);
  r.kwargs = "{\"x\": 1}";
  auto refused = store().register_periodic(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(refused.error().message(),
            "config error: periodic task 'with-kwargs': kwargs is reserved; fold keyword arguments into args");
  EXPECT_TRUE(store().list_periodic(std::nullopt).value().empty());
}

TEST_P(PeriodicConformance, PeriodicDueListIsInclusiveOfNowAndSpansNamespacesUnlessOneIsGiven) {
  registered(store(), reg("early", 1000));
  registered(store(), reg("exact", 2000));
  registered(store(), reg("late", 2001));
  registered(store(), reg("exact", 2000, "blue"));
  registered(store(), reg("exact", 2000, ""));
  registered(store(), reg("paused", 10));
  ASSERT_TRUE(store().set_periodic_enabled("paused", false, std::nullopt).value());

  EXPECT_EQ(due(store(), 2000), (Names{"early@-", "exact@", "exact@-", "exact@blue"}));
  EXPECT_EQ(due(store(), 1999), (Names{"early@-"}));
  EXPECT_EQ(due(store(), 2000, "blue"), (Names{"exact@blue"}));
  EXPECT_EQ(due(store(), 2000, ""), (Names{"exact@"}));
  EXPECT_EQ(due(store(), 2001), (Names{"early@-", "exact@", "exact@-", "exact@blue", "late@-"}));

  ASSERT_TRUE(store().update_periodic_schedule("early", 2000, 5000, std::nullopt));
  EXPECT_EQ(due(store(), 2000), (Names{"exact@", "exact@-", "exact@blue"}));
  const PeriodicEntry e = entry(store(), "early");
  EXPECT_EQ(e.last_run, std::optional<int64_t>(2000));
  EXPECT_EQ(e.next_run, 5000);
  EXPECT_EQ(entry(store(), "exact", "blue").next_run, 2000);  // same name elsewhere untouched
}

TEST_P(PeriodicConformance, PeriodicListingPausingAndDeletingAreScopedExactly) {
  registered(store(), reg("a", 1000));
  registered(store(), reg("a", 1000, "blue"));
  registered(store(), reg("b", 1000, "blue"));

  auto names = [&](const OptText& ns) {
    Names out;
    const std::vector<PeriodicEntry> entries = store().list_periodic(ns).value();
    for (const PeriodicEntry& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (Names{"a"}));
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
  EXPECT_TRUE(names("green").empty());

  EXPECT_FALSE(store().set_periodic_enabled("b", false, std::nullopt).value());
  EXPECT_TRUE(store().set_periodic_enabled("b", false, "blue").value());
  EXPECT_FALSE(entry(store(), "b", "blue").enabled);
  EXPECT_TRUE(store().update_periodic_schedule("missing", 1, 2, std::nullopt));

  EXPECT_FALSE(store().delete_periodic("b", std::nullopt).value());
  EXPECT_TRUE(store().delete_periodic("a", std::nullopt).value());
  EXPECT_FALSE(store().delete_periodic("a", std::nullopt).value());
  EXPECT_TRUE(names(std::nullopt).empty());
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
}

TEST_P(PeriodicConformance, PeriodicConcurrentRegistrationsOfOneNewScheduleLeaveOneRow) {
  std::vector<std::thread> threads;
  std::vector<Result<void>> results(8, Result<void>{});
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = store().register_periodic(reg("race", 1000 + int64_t(i))); });
  }
  for (std::thread& t : threads) t.join();
  for (const Result<void>& r : results) EXPECT_TRUE(r) << r.error().message();
  auto all = store().list_periodic(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_GE(all->front().next_run, 1000);  // the first writer's, kept by every later one
  EXPECT_LT(all->front().next_run, 1008);
}

}  // namespace
}  // namespace tarvon::conformance
