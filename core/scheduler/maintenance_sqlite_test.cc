// The maintenance tick on a real SQLite store with a manual clock: group
// intervals, overdue jobs, orphans of dead workers, periodic runs across two
// workers and retention in the elected cleaner only.
#include "core/scheduler/maintenance.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cron/cron.h"
#include "core/scheduler/sqlite_scheduler_fixture.h"
#include "core/testing/log_capture.h"

namespace tarvon {
namespace {

using testing::LogCapture;
using testing::SqliteScheduler;

// Records what the elected cleaner was asked to do.
class FakeRetention final : public RetentionPasses {
 public:
  Result<void> publish(const EffectiveRetention& document, const std::optional<std::string>&) override {
    published.push_back(document);
    return {};
  }
  void log_defaults(const std::string& ns_label, const RetentionWindows&, int64_t) override {
    defaults_logged.push_back(ns_label);
  }
  uint64_t purge_completed(std::optional<int64_t> cutoff) override { return note("completed", cutoff); }
  uint64_t purge_dead(std::optional<int64_t> cutoff) override { return note("dead", cutoff); }
  uint64_t purge_job_errors(int64_t cutoff) override { return note("errors", cutoff); }
  uint64_t purge_metrics(int64_t cutoff) override { return note("metrics", cutoff); }
  uint64_t purge_task_logs(int64_t cutoff) override { return note("logs", cutoff); }
  uint64_t purge_topic_messages(int64_t now) override { return note("topics", now); }

  std::vector<EffectiveRetention> published;
  std::vector<std::string> defaults_logged;
  std::vector<std::pair<std::string, std::optional<int64_t>>> purges;

 private:
  uint64_t note(const std::string& pass, std::optional<int64_t> at) {
    purges.emplace_back(pass, at);
    return 1;
  }
};

// One worker's maintenance over the shared fixture store: its own state
// (identity), counters, latch and retention fake.
struct Worker {
  Worker(SqliteScheduler& s, const std::string& id, MaintenanceSettings settings = {})
      : s(s), state({"emails"}, {}, std::nullopt, id, s.clock.monotonic_ms()), settings(settings) {}

  bool tick() {
    ResultContext results{state, s.result_store, s.clock, s.random};
    MaintenanceContext ctx{state, s.db.store(), results, s.clock, settings, &retention, latch, nullptr};
    return run_maintenance(ctx, counters);
  }

  SqliteScheduler& s;
  SchedulerState state;
  MaintenanceSettings settings;
  MaintenanceCounters counters;
  MaintenanceLatch latch;
  FakeRetention retention;
};

MaintenanceSettings reap_every_tick() {
  MaintenanceSettings m;
  m.reap_interval = 1;
  return m;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void heartbeat(const std::string& worker, int64_t age_ms) {
    s.db.exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('" + worker + "', " +
              std::to_string(s.clock.now_ms() - age_ms) + ")");
  }
  // A running job of `worker` started 100 ms ago, with its claim row.
  void running(const std::string& id, const std::string& worker, int64_t timeout_ms = 60000,
               int32_t max_retries = 3) {
    Job j = testing::running_job(id, s.clock.now_ms() - 100);
    j.queue = "emails";
    j.task_name = "send";
    j.timeout_ms = timeout_ms;
    j.max_retries = max_retries;
    s.db.insert(j);
    s.db.claim_row(id, worker, s.clock.now_ms() - 100, 7);
  }
  std::optional<std::string> last_error(const std::string& id) {
    return s.db.text("SELECT error FROM job_errors WHERE job_id = '" + id + "' ORDER BY rowid DESC LIMIT 1");
  }
  JobStatus status(const std::string& id) { return s.db.live(id).value().status; }

  SqliteScheduler s;
};

TEST_F(MaintenanceTest, GroupsRunOnMultiplesOfTheirIntervals) {
  struct Case {
    const char* name;
    uint32_t interval;
    uint32_t start;
    int ticks;
    int want_first;  // the tick that first reaps; 0: none within `ticks`
  } cases[] = {
      {"every tick", 1, 0, 3, 1},
      {"every third", 3, 0, 5, 3},
      {"default", kDefaultReapIntervalTicks, 0, 100, 100},
      {"zero never", 0, 0, 5, 0},
      {"zero at wrap", 0, UINT32_MAX - 1, 3, 2},
  };
  for (const Case& c : cases) {
    SqliteScheduler fresh;
    Job expired = testing::pending_job("expired", "emails", fresh.t0 - 10);
    expired.expires_at = fresh.t0 - 1;
    fresh.db.insert(expired);
    MaintenanceSettings m;
    m.reap_interval = c.interval;
    Worker w(fresh, testing::kWorkerId, m);
    w.counters.reap = c.start;
    int first = 0;
    for (int i = 1; i <= c.ticks && first == 0; ++i) {
      w.tick();
      if (fresh.count("jobs", "id = 'expired' AND status = 0") == 0) first = i;
    }
    EXPECT_EQ(first, c.want_first) << c.name;
  }
}

TEST_F(MaintenanceTest, TickAnswersWhetherThePeriodicGroupListed) {
  Worker w(s, testing::kWorkerId);
  w.counters.periodic = kPeriodicIntervalTicks - 2;
  EXPECT_FALSE(w.tick());
  EXPECT_TRUE(w.tick());  // the 60th tick lists (nothing is due)
  EXPECT_FALSE(w.tick());
}

TEST_F(MaintenanceTest, OverdueJobIsFailedAsTimedOutAndRetried) {
  heartbeat("worker-2", 0);
  running("slow", "worker-2", 50);
  running("last-try", "worker-2", 50, 0);
  running("no-limit", "worker-2", 0);
  running("in-time", "worker-2", 10'000);
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.tick();

  const Job slow = s.db.live("slow").value();
  EXPECT_EQ(slow.status, JobStatus::Pending);
  EXPECT_EQ(slow.retry_count, 1);
  EXPECT_EQ(last_error("slow"), "job timed out after 50ms");
  EXPECT_EQ(s.claims("slow"), 0);
  EXPECT_EQ(s.dead_letter("error", "last-try"), "job timed out after 50ms");
  // No time-out means never overdue, however long it runs.
  EXPECT_EQ(status("no-limit"), JobStatus::Running);
  EXPECT_EQ(status("in-time"), JobStatus::Running);
}

TEST_F(MaintenanceTest, OrphansOfWorkersSilentForMoreThan30000MsAreRecovered) {
  heartbeat("w-dead", 30'001);
  heartbeat("w-edge", 30'000);
  running("of-dead", "w-dead");
  running("of-edge", "w-edge");
  running("of-unregistered", "w-gone");
  // This worker has no registry row yet; its own jobs are never orphans.
  running("of-self", testing::kWorkerId);
  LogCapture logs;
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.tick();

  for (const char* id : {"of-dead", "of-unregistered"}) {
    const Job j = s.db.live(id).value();
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_EQ(j.retry_count, 1) << id;
    EXPECT_EQ(s.claims(id), 0) << id;
  }
  EXPECT_EQ(last_error("of-dead"), "worker w-dead died; recovering in-flight job");
  EXPECT_EQ(last_error("of-unregistered"), "worker w-gone died; recovering in-flight job");
  EXPECT_EQ(status("of-edge"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-edge"), "w-edge");
  EXPECT_EQ(status("of-self"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-self"), testing::kWorkerId);
}

TEST_F(MaintenanceTest, OrphanIsTakenOverByOneWorkerOnly) {
  heartbeat("w-dead", 60'000);
  running("orphan", "w-dead");
  Worker a(s, "worker-a", reap_every_tick());
  Worker b(s, "worker-b", reap_every_tick());
  a.tick();
  // The retried job is due again; b finds no orphan and fails nothing twice.
  b.tick();
  const Job j = s.db.live("orphan").value();
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 1);
  EXPECT_EQ(s.count("job_errors", "job_id = 'orphan'"), 1);
}

class PeriodicTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    due_at = s.clock.now_ms() - 1000;
    PeriodicRegistration reg;
    reg.name = "nightly";
    reg.task_name = "report";
    reg.cron_expr = "0 0 3 * * *";
    reg.queue = "emails";
    reg.next_run = due_at;
    ASSERT_TRUE(s.db.store().register_periodic(reg));
  }
  static void arm(Worker& w) { w.counters.periodic = kPeriodicIntervalTicks - 1; }
  int64_t next_run() { return std::stoll(s.db.text("SELECT next_run FROM periodic_tasks").value()); }
  int64_t due_at = 0;
};

TEST_F(PeriodicTest, TwoWorkersSeeingTheSameDueRunEnqueueOneJob) {
  Worker a(s, "worker-a");
  Worker b(s, "worker-b");
  arm(a);
  arm(b);
  ASSERT_TRUE(a.tick());
  const int64_t a_now = s.clock.now_ms();
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", a_now).value());
  // b listed the entry before a moved it on, and ticks 7 ms later.
  s.db.exec("UPDATE periodic_tasks SET next_run = " + std::to_string(due_at));
  s.clock.advance(7);
  ASSERT_TRUE(b.tick());

  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_EQ(s.db.text("SELECT unique_key FROM jobs WHERE task_name = 'report'"),
            "periodic:nightly:" + std::to_string(due_at));
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", s.clock.now_ms()).value());
}

TEST_F(PeriodicTest, FailedCronComputationKeepsTheScheduleAndLogs) {
  s.db.exec("UPDATE periodic_tasks SET cron_expr = 'every full moon'");
  LogCapture logs;
  Worker w(s, testing::kWorkerId);
  arm(w);
  ASSERT_TRUE(w.tick());
  EXPECT_TRUE(logs.contains("failed to compute next run for 'nightly': "));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_EQ(next_run(), due_at);
  EXPECT_EQ(s.count("periodic_tasks", "enabled = 1"), 1);
  // Still due: the next periodic tick finds the run's job live and adds none.
  arm(w);
  ASSERT_TRUE(w.tick());
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
}

TEST_F(MaintenanceTest, RetentionRunsOnlyInTheLockHolderAndLogsDefaultsOnce) {
  MaintenanceSettings m;
  m.cleanup_interval = 1;
  Worker a(s, "worker-a", m);
  Worker b(s, "worker-b", m);
  a.tick();
  b.tick();
  a.tick();

  EXPECT_TRUE(b.retention.published.empty());
  EXPECT_TRUE(b.retention.purges.empty());
  EXPECT_TRUE(b.retention.defaults_logged.empty());
  ASSERT_EQ(a.retention.published.size(), 2u);
  EXPECT_EQ(a.retention.defaults_logged, std::vector<std::string>{"default"});
  EXPECT_EQ(s.db.text("SELECT owner_id FROM distributed_locks WHERE lock_name = 'tarvon:retention'"), "worker-a");

  const int64_t now = s.clock.now_ms();
  const std::vector<std::pair<std::string, std::optional<int64_t>>> one_pass = {
      {"completed", now - 604'800'000}, {"dead", now - 2'592'000'000}, {"errors", now - 604'800'000},
      {"metrics", now - 604'800'000},   {"logs", now - 259'200'000},   {"topics", now},
  };
  EXPECT_EQ(std::vector(a.retention.purges.begin(), a.retention.purges.begin() + 6), one_pass);
  const EffectiveRetention& doc = a.retention.published.front();
  EXPECT_TRUE(doc.enabled);
  EXPECT_TRUE(doc.defaulted);
  EXPECT_EQ(doc.reported_at, now);
}

TEST(EffectiveRetentionTest, WindowsAndFlags) {
  RetentionConfig none_set;
  RetentionConfig logs_only;
  logs_only.task_logs_ttl_ms = 5;
  struct Case {
    const char* name;
    std::optional<int64_t> result_ttl;
    std::optional<RetentionConfig> retention;
    bool enabled, defaulted;
    std::optional<int64_t> archived, logs;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, true, true, 604'800'000, 259'200'000},
      {"result_ttl 0", 0, std::nullopt, true, false, 0, 0},
      {"empty config", 9, none_set, false, false, std::nullopt, std::nullopt},
      {"one window", std::nullopt, logs_only, true, false, std::nullopt, 5},
  };
  for (const Case& c : cases) {
    MaintenanceSettings m;
    m.result_ttl_ms = c.result_ttl;
    m.retention = c.retention;
    const EffectiveRetention doc = effective_retention(m, std::string("billing"), 42);
    EXPECT_EQ(doc.enabled, c.enabled) << c.name;
    EXPECT_EQ(doc.defaulted, c.defaulted) << c.name;
    EXPECT_EQ(doc.windows.archived_jobs_ttl_ms, c.archived) << c.name;
    EXPECT_EQ(doc.windows.task_logs_ttl_ms, c.logs) << c.name;
    EXPECT_EQ(doc.ns, "billing") << c.name;
  }
}

}  // namespace
}  // namespace tarvon
