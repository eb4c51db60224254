// The maintenance tick on a real SQLite store with a manual clock: group
// intervals, overdue jobs, orphans of dead workers, periodic runs across two
// workers, retention in the elected cleaner only (through a recording fake
// and through the store's own passes), row quotas and the automatic retry
// of dead letters.
#include "core/scheduler/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <tuple>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cron/cron.h"
#include "core/quota/admission.h"
#include "core/testing/fake_result_store.h"
#include "core/scheduler/maintenance_retention.h"
#include "core/testing/sqlite_scheduler.h"
#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"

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
  Result<uint64_t> purge_completed(std::optional<int64_t> cutoff) override { return note("completed", cutoff); }
  Result<uint64_t> purge_dead(std::optional<int64_t> cutoff) override { return note("dead", cutoff); }
  Result<uint64_t> purge_job_errors(int64_t cutoff) override { return note("errors", cutoff); }
  Result<uint64_t> purge_metrics(int64_t cutoff) override { return note("metrics", cutoff); }
  Result<uint64_t> purge_task_logs(int64_t cutoff) override { return note("logs", cutoff); }
  Result<uint64_t> purge_topic_messages(int64_t now) override { return note("topics", now); }
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) override {
    trims.push_back({"archived", ns, max_rows});
    return 2;
  }
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) override {
    trims.push_back({"dead", ns, max_rows});
    return 3;
  }

  struct Trim {
    std::string table;
    std::optional<std::string> ns;
    int64_t max_rows;
    bool operator==(const Trim&) const = default;
  };
  std::vector<EffectiveRetention> published;
  std::vector<std::string> defaults_logged;
  std::vector<std::pair<std::string, std::optional<int64_t>>> purges;
  std::vector<Trim> trims;
  // Set: every purge fails with it.
  std::optional<CoreError> failure;

 private:
  Result<uint64_t> note(const std::string& pass, std::optional<int64_t> at) {
    purges.emplace_back(pass, at);
    if (failure) return fail(*failure);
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
    RetentionPasses* p = passes != nullptr ? passes : &retention;
    MaintenanceContext ctx{state, s.db.store(), results, s.clock, settings, p, latch, events, reap_gate, judge, nullptr};
    return run_maintenance(ctx, counters);
  }

  SqliteScheduler& s;
  SchedulerState state;
  MaintenanceSettings settings;
  MaintenanceCounters counters;
  MaintenanceLatch latch;
  FakeRetention retention;
  // Set: the tick runs these passes instead of the fake.
  RetentionPasses* passes = nullptr;
  // Set: the tick publishes its events here.
  ResultEvents* events = nullptr;
  // Set: the tick takes others for dead only as it allows.
  const ReapGate* reap_gate = nullptr;
  LivenessJudge judge;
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
    s.db.put_job(j);
    s.db.put_claim({id, worker, s.clock.now_ms() - 100, 7, std::nullopt});
  }
  std::optional<std::string> last_error(const std::string& id) {
    return s.db.text("SELECT error FROM job_errors WHERE job_id = '" + id + "' ORDER BY rowid DESC LIMIT 1");
  }
  JobStatus status(const std::string& id) { return s.db.live_row(id).value().status; }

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
    fresh.db.put_job(expired);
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

// Its own runs a worker times out by its own wall clock, which stamped
// their start; another worker's once it has watched them run for their
// whole time-out on its own clock, whatever their stamps say.
TEST_F(MaintenanceTest, OverdueJobIsFailedAsTimedOutAndRetried) {
  heartbeat("worker-2", 0);
  running("slow", "worker-2", 50);
  running("last-try", "worker-2", 50, 0);
  running("no-limit", "worker-2", 0);
  running("in-time", "worker-2", 10'000);
  running("mine", testing::kWorkerId, 50);
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.state.register_in_flight("mine", "send", "emails", 0, 7);
  w.tick();
  EXPECT_EQ(status("mine"), JobStatus::Pending);
  EXPECT_EQ(last_error("mine"), "job timed out after 50ms");
  // Listed as past their time-out by this worker's clock, but watched for
  // less than it.
  EXPECT_EQ(status("slow"), JobStatus::Running);
  EXPECT_EQ(status("last-try"), JobStatus::Running);
  s.clock.advance(49);
  w.tick();
  EXPECT_EQ(status("slow"), JobStatus::Running);
  s.clock.advance(1);
  w.tick();

  const Job slow = s.db.live_row("slow").value();
  EXPECT_EQ(slow.status, JobStatus::Pending);
  EXPECT_EQ(slow.retry_count, 1);
  EXPECT_EQ(last_error("slow"), "job timed out after 50ms");
  EXPECT_EQ(s.claims("slow"), 0);
  EXPECT_EQ(s.dead_letter("error", "last-try"), "job timed out after 50ms");
  // No time-out means never overdue, however long it runs.
  EXPECT_EQ(status("no-limit"), JobStatus::Running);
  EXPECT_EQ(status("in-time"), JobStatus::Running);
}

// A worker whose clock runs ahead sees another's run as overdue at once; it
// fails it only once it has watched it for its time-out.
TEST_F(MaintenanceTest, AnotherWorkersRunIsNotOverdueByAClockThatRunsAhead) {
  heartbeat("worker-2", 0);
  running("young", "worker-2", 60'000);
  Worker w(s, testing::kWorkerId, reap_every_tick());
  s.clock.set_now_ms(s.clock.now_ms() + 300'000);
  w.tick();
  s.clock.advance(59'999);
  s.db.exec("UPDATE workers SET last_heartbeat = last_heartbeat + 1");
  w.tick();
  EXPECT_EQ(status("young"), JobStatus::Running);
  s.clock.advance(1);
  w.tick();
  EXPECT_EQ(status("young"), JobStatus::Pending);
  EXPECT_EQ(last_error("young"), "job timed out after 60000ms");
}

TEST_F(MaintenanceTest, PushedJobNeverSettledFailsOnceItsSettleDeadlinePassed) {
  heartbeat("worker-2", 0);
  const int64_t now = s.clock.now_ms();
  for (const auto& [id, deadline] : {std::pair<std::string, int64_t>{"unsettled", now - 1}, {"in-grace", now + 5000}}) {
    Job j = testing::running_job(id, now - 100);
    j.queue = "emails";
    j.task_name = "send";
    j.timeout_ms = 50;
    s.db.put_job(j);
    s.db.put_claim({id, "worker-2", now - 100, 7, deadline});
  }
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.tick();
  s.clock.advance(50);
  w.tick();

  EXPECT_EQ(status("unsettled"), JobStatus::Pending);
  EXPECT_EQ(last_error("unsettled"),
            "push.accepted_not_settled: the target accepted this job and never settled it within 50ms");
  // Still inside the hand-over's grace: left running with its claim.
  EXPECT_EQ(status("in-grace"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("in-grace"), "worker-2");
}

// Dead: a worker whose heartbeat this worker saw unchanged for the liveness
// window on its own clock, whatever the store's clock says of the value;
// or one that is not registered at all. (The store's clock is the host's
// here, which the manual clock does not move: the stamps keep their ages.)
TEST_F(MaintenanceTest, OrphansOfWorkersWhoseHeartbeatStoodStillForTheWindowAreRecovered) {
  heartbeat("w-still", 0);
  heartbeat("w-still-ahead", -300'000);
  heartbeat("w-beating-behind", 300'000);
  heartbeat("w-beating-ahead", -300'000);
  for (const char* w : {"w-still", "w-still-ahead", "w-beating-behind", "w-beating-ahead"}) {
    running(std::string("of-") + w, w);
  }
  running("of-unregistered", "w-gone");
  // This worker has no registry row yet; its own jobs are never orphans.
  running("of-self", testing::kWorkerId);
  LogCapture logs;
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.tick();
  EXPECT_EQ(status("of-unregistered"), JobStatus::Pending);
  EXPECT_EQ(last_error("of-unregistered"), "worker w-gone died; recovering in-flight job");
  for (int i = 0; i < 3; ++i) {
    s.clock.advance(10'000);
    s.db.exec("UPDATE workers SET last_heartbeat = last_heartbeat + 1 WHERE worker_id LIKE 'w-beating%'");
    w.tick();
    EXPECT_EQ(status("of-w-still"), i < 2 ? JobStatus::Running : JobStatus::Pending) << i;
  }
  for (const char* id : {"of-w-still", "of-w-still-ahead"}) {
    const Job j = s.db.live_row(id).value();
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_EQ(j.retry_count, 1) << id;
    EXPECT_EQ(s.claims(id), 0) << id;
  }
  EXPECT_EQ(last_error("of-w-still"), "worker w-still died; recovering in-flight job");
  for (const char* w : {"w-beating-behind", "w-beating-ahead"}) {
    EXPECT_EQ(status(std::string("of-") + w), JobStatus::Running) << w;
    EXPECT_EQ(s.claim_owner(std::string("of-") + w), w);
  }
  EXPECT_EQ(status("of-self"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-self"), testing::kWorkerId);
}

// A heartbeat the store's clock calls older than the window is dead once
// this worker saw it stand still for two heartbeat periods, found by the
// looks between two reaps, the first at once: a worker that has just
// started needs no full window of its own.
TEST_F(MaintenanceTest, AnOldHeartbeatThatStandsStillIsDeadAfterTwoHeartbeatPeriods) {
  heartbeat("w-old", 60'000);
  heartbeat("w-old-beating", 60'000);
  running("of-w-old", "w-old");
  running("of-w-old-beating", "w-old-beating");
  Worker w(s, testing::kWorkerId);  // the reap group only every 100 ticks
  for (int look = 0; look < 3; ++look) {
    w.tick();
    EXPECT_EQ(status("of-w-old"), look < 2 ? JobStatus::Running : JobStatus::Pending) << look;
    s.clock.advance(5'000);
    // A store clock that jumped: an old stamp that keeps changing is live.
    s.db.exec("UPDATE workers SET last_heartbeat = last_heartbeat + 1 WHERE worker_id = 'w-old-beating'");
  }
  EXPECT_EQ(last_error("of-w-old"), "worker w-old died; recovering in-flight job");
  EXPECT_EQ(s.db.live_row("of-w-old").value().retry_count, 1);
  EXPECT_EQ(status("of-w-old-beating"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-w-old-beating"), "w-old-beating");
}

// A run whose earlier process under the same id is gone hands back what
// that process was running, as a dead worker's jobs; a live worker's stay.
TEST_F(MaintenanceTest, ARunHandsBackTheClaimsItsEarlierProcessLeft) {
  heartbeat(testing::kWorkerId, 1'000);
  heartbeat("w-live", 0);
  running("left-behind", testing::kWorkerId);
  running("left-too", testing::kWorkerId);
  running("of-live", "w-live");
  Worker w(s, testing::kWorkerId);
  ResultContext results{w.state, s.result_store, s.clock, s.random};
  MaintenanceContext ctx{w.state, s.db.store(), results, s.clock, w.settings, &w.retention, w.latch, nullptr,
                         nullptr, w.judge, nullptr};
  std::map<std::string, size_t> by_owner;
  EXPECT_EQ(hand_back_predecessor_claims(ctx, &by_owner), 2u);
  EXPECT_EQ(by_owner, (std::map<std::string, size_t>{{testing::kWorkerId, 2}}));
  for (const char* id : {"left-behind", "left-too"}) {
    const Job j = s.db.live_row(id).value();
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_EQ(j.retry_count, 1) << id;
    EXPECT_EQ(s.claims(id), 0) << id;
    EXPECT_EQ(last_error(id), "worker " + std::string(testing::kWorkerId) + " died; recovering in-flight job");
  }
  EXPECT_EQ(status("of-live"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-live"), "w-live");
  // With no other worker registered, a claim of an owner that left the
  // registry goes too, as it would at the next reap.
  s.db.exec("DELETE FROM workers WHERE worker_id = 'w-live'");
  by_owner.clear();
  EXPECT_EQ(hand_back_predecessor_claims(ctx, &by_owner), 1u);
  EXPECT_EQ(status("of-live"), JobStatus::Pending);
  // Counted under the id taken over, not this run's.
  EXPECT_EQ(by_owner, (std::map<std::string, size_t>{{"w-live", 1}}));
}

// A worker's own claims are never orphans to it, until its beats found its
// entry recorded by another process: that process took the id over, and
// the id is judged by its entry as any other (here one that stood still
// for the window: its jobs come back).
TEST_F(MaintenanceTest, AWorkerWhoseEntryAnotherProcessTookJudgesItsOwnIdAsAnyOther) {
  heartbeat(testing::kWorkerId, 0);
  running("under-the-id", testing::kWorkerId);
  ReapGate gate(s.clock.monotonic_ms());
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.reap_gate = &gate;
  for (int i = 0; i < 4; ++i) {
    s.clock.advance(10'000);
    gate.note_beat(s.clock.monotonic_ms(), false, 30'000);
    w.tick();
  }
  EXPECT_EQ(status("under-the-id"), JobStatus::Running);
  gate.note_entry_lost();
  s.clock.advance(10'000);
  w.tick();
  EXPECT_EQ(status("under-the-id"), JobStatus::Pending);
  EXPECT_EQ(last_error("under-the-id"),
            "worker " + std::string(testing::kWorkerId) + " died; recovering in-flight job");
}

// A worker whose own heartbeats lapsed (as in an outage of the store) takes
// no one for dead until a liveness window after it beat again: the others'
// beats lapsed the same way.
TEST_F(MaintenanceTest, OrphansWaitWhileTheWorkersOwnBeatsLapsedLately) {
  heartbeat("w-late", 30'001);
  running("of-late", "w-late", 3'600'000);
  ReapGate gate(s.clock.monotonic_ms());
  gate.note_failed_beat();
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.reap_gate = &gate;
  w.tick();
  EXPECT_EQ(status("of-late"), JobStatus::Running);
  s.clock.advance(40'000);
  ASSERT_TRUE(gate.note_beat(s.clock.monotonic_ms(), false, 30'000).has_value());
  w.tick();
  EXPECT_EQ(status("of-late"), JobStatus::Running);
  EXPECT_EQ(s.claim_owner("of-late"), "w-late");
  for (int beat = 0; beat < 3; ++beat) {  // a window of regular beats later
    s.clock.advance(10'000);
    gate.note_beat(s.clock.monotonic_ms(), false, 30'000);
  }
  w.tick();
  EXPECT_EQ(status("of-late"), JobStatus::Pending);
  EXPECT_EQ(last_error("of-late"), "worker w-late died; recovering in-flight job");
}

TEST_F(MaintenanceTest, OrphanIsTakenOverByOneWorkerOnly) {
  heartbeat("w-dead", 60'000);
  running("orphan", "w-dead");
  Worker a(s, "worker-a", reap_every_tick());
  Worker b(s, "worker-b", reap_every_tick());
  a.tick();
  b.tick();
  s.clock.advance(30'000);
  a.tick();
  // The retried job is due again; b finds no orphan and fails nothing twice.
  b.tick();
  const Job j = s.db.live_row("orphan").value();
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 1);
  EXPECT_EQ(s.count("job_errors", "job_id = 'orphan'"), 1);
}

TEST_F(MaintenanceTest, OrphanWhoseFailureCouldNotBeWrittenIsRecoveredOnALaterTick) {
  heartbeat("w-dead", 60'000);
  running("orphan", "w-dead");
  // The claim is taken over, then the store refuses to put the job back.
  s.db.exec("CREATE TRIGGER refuse_put_back BEFORE UPDATE OF status ON jobs WHEN NEW.status = 0 "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  LogCapture logs;
  Worker w(s, testing::kWorkerId, reap_every_tick());
  w.tick();
  s.clock.advance(30'000);
  w.tick();
  EXPECT_TRUE(logs.contains("recover_orphaned_jobs: handle_result failed for orphan: "));
  EXPECT_EQ(status("orphan"), JobStatus::Running);
  s.db.exec("DROP TRIGGER refuse_put_back");
  w.tick();
  const Job j = s.db.live_row("orphan").value();
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 1);
  EXPECT_EQ(s.claims("orphan"), 0);
  EXPECT_EQ(last_error("orphan"), "worker w-dead died; recovering in-flight job");
}

class PeriodicTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    due_at = s.clock.now_ms() - 1000;
    ASSERT_TRUE(s.db.store().register_periodic(
        testing::periodic_registration("nightly", "report", "0 0 3 * * *", "emails", due_at)));
  }
  // Ticks `w` once with its periodic step due on that tick; whether the
  // periodic step listed the entries.
  static bool periodic_tick(Worker& w) {
    w.counters.periodic = kPeriodicIntervalTicks - 1;
    return w.tick();
  }
  int64_t next_run() { return std::stoll(s.db.text("SELECT next_run FROM periodic_tasks").value()); }
  int64_t due_at = 0;
};

TEST_F(PeriodicTest, TwoWorkersSeeingTheSameDueRunEnqueueOneJob) {
  Worker a(s, "worker-a");
  Worker b(s, "worker-b");
  auto published = std::make_shared<std::vector<std::string>>();
  testing::FakeResultEvents events(published);
  a.events = &events;
  b.events = &events;
  ASSERT_TRUE(periodic_tick(a));
  const int64_t a_now = s.clock.now_ms();
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", a_now).value());
  // b listed the entry before a moved it on, and ticks 7 ms later.
  s.db.exec("UPDATE periodic_tasks SET next_run = " + std::to_string(due_at));
  s.clock.advance(7);
  ASSERT_TRUE(periodic_tick(b));

  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_EQ(s.db.text("SELECT unique_key FROM jobs WHERE task_name = 'report'"),
            "periodic:nightly:" + std::to_string(due_at));
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", s.clock.now_ms()).value());
  // Only the new job is announced; b found the run's key held.
  const auto job = s.db.text("SELECT id FROM jobs WHERE task_name = 'report'").value();
  EXPECT_EQ(*published, std::vector<std::string>{"event:job.enqueued:" + job + ":emails:report"});
}

TEST_F(PeriodicTest, ARunTheQuotaShedsIsNotAnnouncedAsEnqueued) {
  ASSERT_TRUE(s.db.store().set_setting(quota_setting_key(std::nullopt), R"({"max_pending":0,"on_excess":"drop"})"));
  Worker w(s, testing::kWorkerId);
  auto published = std::make_shared<std::vector<std::string>>();
  testing::FakeResultEvents events(published);
  w.events = &events;
  ASSERT_TRUE(periodic_tick(w));

  // The run went to the dead letters; no job exists to announce.
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 0);
  EXPECT_EQ(s.count("dead_letter", "task_name = 'report'"), 1);
  EXPECT_EQ(*published, std::vector<std::string>{});
  // The run counts as done: the schedule moves on.
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", s.clock.now_ms()).value());
}

TEST_F(PeriodicTest, FailedCronComputationKeepsTheScheduleAndLogs) {
  s.db.exec("UPDATE periodic_tasks SET cron_expr = 'every full moon'");
  LogCapture logs;
  Worker w(s, testing::kWorkerId);
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_TRUE(logs.contains("failed to compute next run for 'nightly': "));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_EQ(next_run(), due_at);
  EXPECT_EQ(s.count("periodic_tasks", "enabled = 1"), 1);
  // Still due: the next periodic tick finds the run's job live and adds none.
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
}

TEST_F(PeriodicTest, AScheduleWithNoRunAheadFiresItsLastRunAndIsDisabled) {
  // Every fire time of this expression lies behind the clock.
  s.db.exec("UPDATE periodic_tasks SET cron_expr = '0 0 3 * * * 2025'");
  LogCapture logs;
  Worker w(s, testing::kWorkerId);
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_TRUE(logs.contains("periodic task 'nightly' has run for the last time (config error: no next run time for "
                            "'0 0 3 * * * 2025'): disabled"));
  EXPECT_EQ(s.count("periodic_tasks", "enabled = 0"), 1);
  EXPECT_EQ(s.db.text("SELECT last_run FROM periodic_tasks"), std::to_string(s.clock.now_ms()));
  // Its job has finished: no later tick fires it again.
  s.db.exec("DELETE FROM jobs");
  s.clock.advance(60'000);
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 0);
}

TEST_F(PeriodicTest, FailedEnqueueLeavesTheRunDueForTheNextPeriodicTick) {
  s.db.exec("CREATE TRIGGER refuse_report BEFORE INSERT ON jobs WHEN NEW.task_name = 'report' "
            "BEGIN SELECT RAISE(ABORT, 'jobs are read-only'); END");
  LogCapture logs;
  Worker w(s, testing::kWorkerId);
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_TRUE(logs.contains("failed to enqueue periodic task 'nightly': "));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 0);
  EXPECT_EQ(next_run(), due_at);
  EXPECT_EQ(s.count("periodic_tasks", "last_run IS NULL"), 1);

  s.db.exec("DROP TRIGGER refuse_report");
  s.clock.advance(1000);
  ASSERT_TRUE(periodic_tick(w));
  EXPECT_EQ(s.count("jobs", "task_name = 'report'"), 1);
  EXPECT_EQ(next_run(), next_cron_run("0 0 3 * * *", s.clock.now_ms()).value());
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

// A retention step that finds the store away hands its failure to the
// worker's store health, which tells the outage once: the steps' own lines
// are DEBUG. Any other failure is each step's own WARNING.
TEST_F(MaintenanceTest, RetentionStepsLeaveAnOutageToTheStoreHealth) {
  struct Case {
    const char* name;
    CoreError failure;
    std::vector<std::string> warnings;
    LogLevel step_level;
  };
  const CoreError away = CoreError::redis("timed out: no answer").with_store_condition({.unavailable = true});
  const CoreError refused = CoreError::storage("disk image is malformed");
  const std::vector<std::string> steps = {"purge_completed_with_ttl", "purge_dead_with_ttl", "purge_job_errors",
                                          "purge_metrics", "purge_task_logs", "purge_topic_messages"};
  std::vector<std::string> each_step;
  for (const std::string& step : steps) each_step.push_back(step + " failed: " + refused.message());
  const Case cases[] = {
      {"away",
       away,
       {"[tarvon] the store is unavailable; retrying with backoff while the worker runs: " + away.message()},
       LogLevel::Debug},
      {"refused", refused, each_step, LogLevel::Warn},
  };
  for (const Case& c : cases) {
    MaintenanceSettings m;
    m.cleanup_interval = 1;
    Worker w(s, std::string("worker-") + c.name, m);
    w.retention.failure = c.failure;
    testing::LogCapture logs;
    w.tick();
    std::vector<std::string> warnings;
    size_t step_lines = 0;
    for (const LogRecord& r : logs.records()) {
      if (r.level == LogLevel::Warn) warnings.push_back(r.message);
      if (r.message.find(" failed: ") != std::string::npos) {
        ++step_lines;
        EXPECT_EQ(r.level, c.step_level) << c.name << ": " << r.message;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.name;
    EXPECT_EQ(step_lines, steps.size()) << c.name;
    // The lock of the case just run is given up for the next case's worker.
    ASSERT_TRUE(s.db.store().release_lock(std::string(kRetentionLockName), w.state.identity()));
  }
}

TEST_F(MaintenanceTest, RowQuotasTrimEveryNamespaceWithACapAndSkipUnreadableQuotas) {
  const Storage& st = s.db.store();
  ASSERT_TRUE(st.set_setting("quota:default", R"({"max_dead_rows":4})"));
  ASSERT_TRUE(st.set_setting("quota:ns:3:a:b", R"({"max_archived_rows":1,"max_dead_rows":0})"));
  ASSERT_TRUE(st.set_setting("quota:ns:7:billing", R"({"max_pending":10})"));
  ASSERT_TRUE(st.set_setting("quota:ns:2:eu", "{not json"));
  ASSERT_TRUE(st.set_setting("quota:ns:4:abc", R"({"max_dead_rows":1})"));
  ASSERT_TRUE(st.set_setting("retention:effective:default", R"({"max_dead_rows":1})"));
  MaintenanceSettings m;
  m.cleanup_interval = 1;
  m.retention = RetentionConfig{};  // no windows: only the caps remove rows
  Worker w(s, testing::kWorkerId, m);
  LogCapture logs;
  w.tick();

  using Trim = FakeRetention::Trim;
  std::vector<Trim> trims = w.retention.trims;
  std::sort(trims.begin(), trims.end(), [](const Trim& a, const Trim& b) {
    return std::tie(a.ns, a.table) < std::tie(b.ns, b.table);
  });
  EXPECT_EQ(trims, (std::vector<Trim>{{"dead", std::nullopt, 4}, {"archived", "a:b", 1}, {"dead", "a:b", 0}}));
  EXPECT_TRUE(logs.contains("namespace eu: skipping row quotas, "));
  // No windows: only the two lifetime purges and the topic purge ran (one
  // row each from the fake), then three trims answering 3 + 2 + 3.
  EXPECT_TRUE(logs.contains("auto-cleanup: purged 1 completed, 1 dead, 0 errors, 0 metrics, 0 logs, 1 topic "
                            "messages, 8 over namespace row quotas"));
}

TEST(ParseQuotaKeyTest, KeysOfTheDefaultAndOfNamedNamespaces) {
  struct Case {
    const char* key;
    std::optional<QuotaKey> want;
  } cases[] = {
      {"quota:default", QuotaKey{}},
      {"quota:ns:7:billing", QuotaKey{"billing"}},
      {"quota:ns:3:a:b", QuotaKey{"a:b"}},
      {"quota:ns:+2:eu", QuotaKey{"eu"}},
      {"quota:ns:0:", QuotaKey{""}},
      {"quota:ns:007:billing", QuotaKey{"billing"}},
      {"quota:ns:a:b", std::nullopt},
      {"quota:ns::x", std::nullopt},
      {"quota:ns:4:abc", std::nullopt},
      {"quota:ns:2:abc", std::nullopt},
      {"quota:ns:-3:abc", std::nullopt},
      {"quota:ns:+:", std::nullopt},
      {"quota:ns:3", std::nullopt},
      {"quota:ns:99999999999999999999999:x", std::nullopt},
      {"quota:default ", std::nullopt},
      {"quota:defaults", std::nullopt},
      {"quota:", std::nullopt},
      {"contract:min_sdk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_quota_key(c.key), c.want) << c.key;
}

class DeadLetterRetryTest : public MaintenanceTest {
 protected:
  void dead(const std::string& id, const std::string& error, int64_t age_ms, int32_t dlq_retries = 0,
            const std::string& queue = "emails", const std::string& ns = "NULL") {
    s.db.exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, "
              "failed_at, namespace, dlq_retry_count) VALUES ('" + id + "', 'job-" + id + "', '" + queue +
              "', 'send', 'p', '" + error + "', 3, " + std::to_string(s.clock.now_ms() - age_ms) + ", " + ns +
              ", " + std::to_string(dlq_retries) + ")");
  }
  std::vector<std::string> left() {
    std::vector<std::string> ids;
    for (const char* id : {"old", "codel", "rate", "quota", "young", "spent", "reports", "other-ns"}) {
      if (s.count("dead_letter", std::string("id = '") + id + "'") == 1) ids.push_back(id);
    }
    return ids;
  }
  void SetUp() override {
    dead("old", "boom", 5000);
    dead("codel", "codel: sojourn time above target", 5000);
    dead("rate", "rate_limit: send", 5000);
    dead("quota", "quota: namespace over max_pending", 5000);
    dead("young", "boom", 10);
    dead("spent", "boom", 5000, 1);
    dead("reports", "boom", 5000, 0, "reports");
    dead("other-ns", "boom", 5000, 0, "emails", "'x'");
  }
};

TEST_F(DeadLetterRetryTest, RunsOnEverySixtiethTickOnlyWithADelay) {
  const std::vector<std::string> all = {"old", "codel", "rate", "quota", "young", "spent", "reports", "other-ns"};
  struct Case {
    const char* name;
    std::optional<int64_t> delay;
    uint32_t counter;
    bool retries;
  } cases[] = {
      {"no delay", std::nullopt, kDeadLetterRetryIntervalTicks - 1, false},
      {"not the 60th tick", 1000, kDeadLetterRetryIntervalTicks - 2, false},
      {"60th tick", 1000, kDeadLetterRetryIntervalTicks - 1, true},
  };
  for (const Case& c : cases) {
    MaintenanceSettings m;
    m.dlq_auto_retry_delay_ms = c.delay;
    Worker w(s, testing::kWorkerId, m);
    w.counters.dead_letter_retry = c.counter;
    w.tick();
    EXPECT_EQ(left().size(), c.retries ? all.size() - 1 : all.size()) << c.name;
  }
}

TEST_F(DeadLetterRetryTest, RetriesOldEntriesOfItsQueuesExceptDroppedWork) {
  MaintenanceSettings m;
  m.dlq_auto_retry_delay_ms = 1000;
  Worker w(s, testing::kWorkerId, m);
  auto published = std::make_shared<std::vector<std::string>>();
  testing::FakeResultEvents events(published);
  w.events = &events;
  w.counters.dead_letter_retry = kDeadLetterRetryIntervalTicks - 1;
  LogCapture logs;
  w.tick();

  EXPECT_EQ(left(), (std::vector<std::string>{"codel", "rate", "quota", "young", "spent", "reports", "other-ns"}));
  const auto job = s.db.text("SELECT id FROM jobs WHERE task_name = 'send'");
  ASSERT_TRUE(job);
  EXPECT_EQ(status(*job), JobStatus::Pending);
  EXPECT_TRUE(logs.contains("dlq auto-retry: old -> " + *job + " (attempt 1/1)"));
  EXPECT_TRUE(logs.contains("dlq auto-retry: retried 1 entries"));
  EXPECT_EQ(*published, std::vector<std::string>{"event:job.enqueued:" + *job + ":emails:send"});

  // The retried lineage has used its one automatic retry.
  w.counters.dead_letter_retry = kDeadLetterRetryIntervalTicks - 1;
  w.tick();
  EXPECT_EQ(s.count("jobs", "task_name = 'send'"), 1);
}

// The store's own passes in the lock holder: expired finished jobs and dead
// letters go, younger ones stay, the windows are published, and a worker
// that does not hold the lock removes nothing.
TEST_F(MaintenanceTest, TheLockHolderPurgesExpiredRowsThroughTheStore) {
  const int64_t now = s.clock.now_ms();
  for (const auto& [id, age] : {std::pair<std::string, int64_t>{"done-old", 120'000}, {"done-new", 1'000}}) {
    Job j = testing::pending_job(id, "emails", now - age);
    j.status = JobStatus::Complete;
    j.completed_at = now - age;
    s.db.put_job(j);
  }
  ASSERT_TRUE(s.db.store().archive_old_jobs(now));
  ASSERT_EQ(s.count("archived_jobs"), 2);
  for (const auto& [id, age] : {std::pair<std::string, int64_t>{"dead-old", 120'000}, {"dead-new", 1'000}}) {
    s.db.exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, "
              "failed_at) VALUES ('" + id + "', 'j-" + id + "', 'emails', 'send', 'p', 'boom', 3, " +
              std::to_string(now - age) + ")");
  }
  MaintenanceSettings m;
  m.cleanup_interval = 1;
  m.result_ttl_ms = 60'000;
  StorageRetentionPasses passes(s.db.store().clone());
  Worker other(s, "worker-b", m);
  other.passes = &passes;
  ASSERT_TRUE(s.db.store().acquire_lock(kRetentionLockName, "worker-b", kRetentionLockTtlMs));
  Worker holder(s, "worker-a", m);
  holder.passes = &passes;
  holder.tick();
  EXPECT_EQ(s.count("archived_jobs"), 2);
  EXPECT_EQ(s.count("dead_letter"), 2);

  ASSERT_TRUE(s.db.store().release_lock(kRetentionLockName, "worker-b"));
  LogCapture logs;
  holder.tick();
  EXPECT_EQ(s.count("archived_jobs", "id = 'done-new'"), 1);
  EXPECT_EQ(s.count("archived_jobs"), 1);
  EXPECT_EQ(s.count("dead_letter", "id = 'dead-new'"), 1);
  EXPECT_EQ(s.count("dead_letter"), 1);
  EXPECT_TRUE(logs.contains("auto-cleanup: purged 1 completed, 1 dead, "));
  EXPECT_EQ(s.db.text("SELECT value FROM dashboard_settings WHERE key = 'retention:effective:default'"),
            "{\"enabled\":true,\"defaulted\":false,\"namespace\":\"default\",\"reported_at\":" +
                std::to_string(now) +
                ",\"windows\":{\"archived_jobs_ttl_ms\":60000,\"dead_letter_ttl_ms\":60000,\"task_logs_ttl_ms\":"
                "60000,\"task_metrics_ttl_ms\":60000,\"job_errors_ttl_ms\":60000}}");
  // Not the holder: nothing more is removed even once rows are old enough.
  s.clock.advance(600'000);
  other.tick();
  EXPECT_EQ(s.count("archived_jobs"), 1);
  EXPECT_EQ(s.count("dead_letter"), 1);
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
