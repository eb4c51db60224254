// Periodic-task schedules: registration, the due list, scoping, pausing,
// concurrent registrations and schedulers firing one due run together: the
// same on every store.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/conformance/store_harness.h"
#include "core/storage/periodic_enqueue.h"
#include "core/storage/storage.h"
#include "core/testing/racers.h"
#include "core/testing/sample_records.h"

namespace tarvon::conformance {
namespace {

using OptText = std::optional<std::string>;

// The defaults give an hourly schedule with no zone and no namespace. `next_run` is handed over as
// a plain number and is not worked out from `cron`, so the tests can use small times such as 1000
// and compare them exactly.
PeriodicRegistration reg(const std::string& name, int64_t next_run, OptText ns = std::nullopt,
                         const std::string& cron = "0 0 * * * *", OptText tz = std::nullopt) {
  PeriodicRegistration r = testing::periodic_registration(name, "reports.build", cron, "reports", next_run);
  // The length is passed because the bytes end in a NUL: built from the bare literal, the string
  // would stop there and hold four bytes instead of five.
  r.args = std::string("\x80\x04()\0", 5);
  r.timezone = std::move(tz);
  r.ns = std::move(ns);
  return r;
}

// The assertion returns from this helper alone; a calling test records the failure and runs on.
void registered(const Storage& front, const PeriodicRegistration& r) {
  auto done = front.register_periodic(r);
  ASSERT_TRUE(done) << done.error().message();
}

// The one schedule `name` of the scope.
PeriodicEntry periodic_entry(const Storage& front, const std::string& name, const OptText& ns = std::nullopt) {
  auto all = front.list_periodic(ns);
  EXPECT_TRUE(all) << all.error().message();
  // A failed listing counts as an empty one, so the search falls through to the failure below
  // instead of reading a missing value.
  for (const PeriodicEntry& e : all.value_or(std::vector<PeriodicEntry>{})) {
    if (e.name == name) return e;
  }
  // A fatal assertion needs a function returning void, so a missing schedule is recorded as a
  // failure and the caller gets a default entry to compare.
  ADD_FAILURE() << "no schedule " << name;
  return {};
}

// Gives the due schedules as sorted "name@namespace" strings, so no test leans on a store's order.
// "-" stands for no namespace, while an empty namespace leaves nothing after the "@": "exact@-"
// and "exact@" are two schedules. Here a null `ns` spans all namespaces; in `periodic_entry` it
// means the schedules that have none.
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
  // A first registration may start paused; on a later one this flag is ignored, as the
  // re-registration test below shows.
  r.enabled = false;
  registered(store(), r);
  const PeriodicEntry e = periodic_entry(store(), "nightly");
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
  // Each step registers over what the step before it left, so the order matters. The second offers
  // 2000 with nothing changed and the stored 1000 stays; the third changes the expression and its
  // 3000 is taken. Adding, changing and removing the zone each count as a change too.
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
    // A queue of its own for each step shows that the registration was written even where
    // `next_run` is kept.
    r.queue = std::string("q-") + s.what;
    registered(store(), r);
    const PeriodicEntry e = periodic_entry(store(), "hourly");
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
  // The arguments are the `next_run` the caller last saw, the new `last_run` and the new
  // `next_run`. Passing 1000 twice records a run at 900 and leaves the schedule's time where it
  // was, so the 7000 offered next can be told from it.
  ASSERT_TRUE(store().update_periodic_schedule("nightly", 1000, 900, 1000, std::nullopt));

  registered(store(), reg("nightly", 7000));  // enabled = true in the registration
  PeriodicEntry e = periodic_entry(store(), "nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 1000);
  // The time is far past `next_run`, so only the pause keeps the schedule off the list.
  EXPECT_TRUE(due(store(), 1'000'000).empty());

  registered(store(), reg("nightly", 8000, std::nullopt, "0 15 * * * *"));  // a new schedule: next_run only
  e = periodic_entry(store(), "nightly");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.last_run, std::optional<int64_t>(900));
  EXPECT_EQ(e.next_run, 8000);

  ASSERT_EQ(store().set_periodic_enabled("nightly", true, std::nullopt).value(), true);
  EXPECT_EQ(due(store(), 8000), (Names{"nightly@-"}));
}

TEST_P(PeriodicConformance, PeriodicKwargsAreRefusedAndNothingIsStored) {
  PeriodicRegistration r = reg("with-kwargs", 1000);
  // The rest is a registration that other tests store with success, so the refusal comes from
  // `kwargs` alone.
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
  // Three schedules now share the name "exact": one without a namespace, one in "blue" and one in
  // the empty namespace. None replaces another.
  registered(store(), reg("exact", 2000, "blue"));
  registered(store(), reg("exact", 2000, ""));
  // Due since 10 but paused, so it must be missing from every list below.
  registered(store(), reg("paused", 10));
  ASSERT_TRUE(store().set_periodic_enabled("paused", false, std::nullopt).value());

  EXPECT_EQ(due(store(), 2000), (Names{"early@-", "exact@", "exact@-", "exact@blue"}));
  EXPECT_EQ(due(store(), 1999), (Names{"early@-"}));
  EXPECT_EQ(due(store(), 2000, "blue"), (Names{"exact@blue"}));
  EXPECT_EQ(due(store(), 2000, ""), (Names{"exact@"}));
  EXPECT_EQ(due(store(), 2001), (Names{"early@-", "exact@", "exact@-", "exact@blue", "late@-"}));

  ASSERT_TRUE(store().update_periodic_schedule("early", 1000, 2000, 5000, std::nullopt));
  EXPECT_EQ(due(store(), 2000), (Names{"exact@", "exact@-", "exact@blue"}));
  const PeriodicEntry e = periodic_entry(store(), "early");
  EXPECT_EQ(e.last_run, std::optional<int64_t>(2000));
  EXPECT_EQ(e.next_run, 5000);
  EXPECT_EQ(periodic_entry(store(), "exact", "blue").next_run, 2000);  // same name elsewhere untouched
}

TEST_P(PeriodicConformance, PeriodicListingPausingAndDeletingAreScopedExactly) {
  registered(store(), reg("a", 1000));
  registered(store(), reg("a", 1000, "blue"));
  registered(store(), reg("b", 1000, "blue"));

  auto names = [&](const OptText& ns) {
    Names out;
    // The entries are moved into a local first: `value()` on a temporary result refers into that
    // temporary, which would be gone before a loop written straight over it began.
    const std::vector<PeriodicEntry> entries = store().list_periodic(ns).value();
    for (const PeriodicEntry& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (Names{"a"}));
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
  EXPECT_TRUE(names("green").empty());

  // The answer tells whether a schedule matched. "b" exists in "blue" alone, so the call without a
  // namespace finds nothing and changes nothing.
  EXPECT_FALSE(store().set_periodic_enabled("b", false, std::nullopt).value());
  EXPECT_TRUE(store().set_periodic_enabled("b", false, "blue").value());
  EXPECT_FALSE(periodic_entry(store(), "b", "blue").enabled);
  // Unlike pausing and deleting, moving a schedule that isn't there counts as success; a write
  // that matches no row is no error.
  EXPECT_TRUE(store().update_periodic_schedule("missing", 0, 1, 2, std::nullopt));

  EXPECT_FALSE(store().delete_periodic("b", std::nullopt).value());
  EXPECT_TRUE(store().delete_periodic("a", std::nullopt).value());
  EXPECT_FALSE(store().delete_periodic("a", std::nullopt).value());
  EXPECT_TRUE(names(std::nullopt).empty());
  EXPECT_EQ(names("blue"), (Names{"a", "b"}));
}

TEST_P(PeriodicConformance, PeriodicConcurrentRegistrationsOfOneNewScheduleLeaveOneRow) {
  // The racers offer 1000 to 1007 with the same cron and zone. Whoever loses the insert must end
  // as a plain re-registration, not as a duplicate-row error, so all eight calls have to succeed.
  const std::vector<Result<void>> results =
      testing_support::results_of_racers(8, [&](int i) { return store().register_periodic(reg("race", 1000 + i)); });
  for (const Result<void>& r : results) EXPECT_TRUE(r) << r.error().message();
  auto all = store().list_periodic(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_GE(all->front().next_run, 1000);  // the first writer's, kept by every later one
  EXPECT_LT(all->front().next_run, 1008);
}

// What one scheduler's tick does with a due schedule: enqueue the run under
// the key of its scheduled time, then move the schedule on.
struct Fired {
  std::string job_id;
  bool already_existed = false;
};

// The job goes in before the schedule moves. If the second step fails, the run is still due and a
// later tick gets the waiting job back by its key; in the reverse order a failure in between would
// lose the run.
Result<Fired> fire(const Storage& front, const PeriodicEntry& e, int64_t now, int64_t next_run) {
  // The key is built from the scheduled time, not from `now`: ticks at 60000 and 60005 for the run
  // of 60000 share one key and so one job.
  auto enqueued =
      front.enqueue_unique({build_periodic_enqueue(e, now, periodic_unique_key(e, e.next_run))});
  if (!enqueued) return fail(std::move(enqueued.error()));
  // `e.next_run` is the value the row must still hold. When another scheduler has moved it
  // already, nothing is written and the call still succeeds, so the loser returns its job as
  // usual.
  if (auto r = front.update_periodic_schedule(e.name, e.next_run, now, next_run, e.ns); !r) return fail(std::move(r.error()));
  return Fired{enqueued->front().job.id, enqueued->front().already_existed};
}

TEST_P(PeriodicFiringConformance, PeriodicSchedulersFiringOneDueRunTogetherEnqueueOneJob) {
  constexpr int64_t kRun = 60'000;
  constexpr int64_t kNextRun = 120'000;
  registered(store(), reg("nightly", kRun, "blue"));
  constexpr int kSchedulers = 6;
  std::latch listed(kSchedulers);
  // Each thread writes its own slot, so no lock is needed, and a slot left unfilled reads as a
  // failure.
  std::vector<Result<Fired>> fired(kSchedulers, fail(CoreError::other("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kSchedulers; ++i) {
    threads.emplace_back([&, i] {
      const Storage front = store().clone();
      const int64_t now = kRun + i;  // each tick a little later, all before the next run
      auto due = front.list_due_periodic(now, std::nullopt);
      // Every scheduler has seen the run due before any of them fires it.
      listed.arrive_and_wait();
      // Errors are looked at after the latch: a thread that returned before arriving would leave
      // the others waiting forever.
      if (!due) {
        fired[i] = fail(std::move(due.error()));
        return;
      }
      if (due->size() != 1) {
        fired[i] = fail(CoreError::other("due: " + std::to_string(due->size())));
        return;
      }
      fired[i] = fire(front, due->front(), now, kNextRun);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  int inserted = 0;
  for (const Result<Fired>& f : fired) {
    ASSERT_TRUE(f) << f.error().message();
    ids.insert(f->job_id);
    // Six answers must name one job, and exactly one of them may claim to have inserted it.
    inserted += f->already_existed ? 0 : 1;
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
  const std::optional<Job> job = h().live_row(*ids.begin());
  ASSERT_TRUE(job);
  // The key carries the scheduled 60000 whichever tick won, even one at 60003.
  EXPECT_EQ(job->unique_key, std::optional<std::string>("periodic:nightly:60000"));
  EXPECT_EQ(job->task_name, "reports.build");
  EXPECT_EQ(job->queue, "reports");
  EXPECT_EQ(job->ns, std::optional<std::string>("blue"));

  const PeriodicEntry e = periodic_entry(store(), "nightly", "blue");
  EXPECT_EQ(e.next_run, kNextRun);
  ASSERT_TRUE(e.last_run);
  // Any of the six may have moved the schedule, so `last_run` is that one's clock, from 60000 to
  // 60005.
  EXPECT_GE(*e.last_run, kRun);
  EXPECT_LT(*e.last_run, kRun + kSchedulers);
  EXPECT_TRUE(due(store(), kNextRun - 1).empty());
}

TEST_P(PeriodicFiringConformance, PeriodicTheNextScheduledRunIsANewJobAndALateTickOfTheOldRunIsNot) {
  registered(store(), reg("hourly", 60'000));
  // This copy keeps `next_run` at 60000 for the whole test and plays the scheduler with an old
  // view.
  const PeriodicEntry first = periodic_entry(store(), "hourly");
  auto a = fire(store(), first, 60'010, 120'000);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->already_existed);

  // A scheduler that listed the run before it moved on fires it late: the
  // run's job is still waiting, so it gets that job back.
  auto late = fire(store(), first, 60'500, 120'000);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->already_existed);
  EXPECT_EQ(late->job_id, a->job_id);

  // The next scheduled run has a key of its own, even while the last
  // run's job still waits.
  const std::vector<PeriodicEntry> now_due = store().list_due_periodic(120'000, std::nullopt).value();
  ASSERT_EQ(now_due.size(), 1u);
  EXPECT_EQ(now_due.front().next_run, 120'000);
  auto b = fire(store(), now_due.front(), 120'000, 180'000);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->already_existed);
  EXPECT_NE(b->job_id, a->job_id);
  EXPECT_EQ(h().live_row(b->job_id)->unique_key, std::optional<std::string>("periodic:hourly:120000"));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);

  // The scheduler that listed the first run stalled all this while; its
  // schedule write, computed from its old clock, would move the schedule
  // back to 120000 and fire that run again. It no longer matches.
  ASSERT_TRUE(store().update_periodic_schedule("hourly", first.next_run, 60'010, 120'000, std::nullopt));
  const PeriodicEntry after = periodic_entry(store(), "hourly");
  EXPECT_EQ(after.next_run, 180'000);
  EXPECT_EQ(after.last_run, std::optional<int64_t>(120'000));
  // Had the old write gone through, `next_run` would be 120000 again and the schedule would be
  // listed here.
  EXPECT_TRUE(due(store(), 179'999).empty());
}

}  // namespace
}  // namespace tarvon::conformance
