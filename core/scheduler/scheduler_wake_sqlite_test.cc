// When the run loop polls a real SQLite store, with the clock held still by a
// ManualClock so that only the moves the test makes (or the store's wake-ups)
// can start a poll. Before and after each move the test waits until the loop
// has handled all that came and sleeps again (its probe, loop_settled.h), so
// that what it then reads does not depend on how fast the loop's thread ran.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/scheduler/loop_signals.h"
#include "core/scheduler/scheduler_loop.h"
#include "core/testing/loop_settled.h"
#include "core/testing/sqlite_scheduler.h"
#include "core/scheduler/worker_scheduler.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using std::chrono::milliseconds;

// Whether `done` holds within a minute (a bound for a failing test only).
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return done();
}

// Counts the single claims of poll rounds.
class CountingPollStore final : public StoragePollStore {
 public:
  using StoragePollStore::StoragePollStore;
  Result<ClaimedJobs> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now_ms,
                                            const Namespace& ns, const ClaimOptions& options,
                                            const std::string& owner) override {
    auto r = StoragePollStore::claim_due_jobs_singly(queues, now_ms, ns, options, owner);
    ++polls;
    return r;
  }
  std::atomic<int> polls{0};
};

// A polling loop on its own thread over the fixture's store.
class PollingLoop {
 public:
  explicit PollingLoop(testing::SqliteScheduler& s) : s_(s), store_(s.stores, s.clock) {
    s_.channel->add_sender();
    thread_ = std::thread([this] {
      PollContext ctx{s_.state, store_, s_.clock, thread_random(), nullptr, {}};
      run_scheduler_loop(ctx, s_.channel, [this] { ++ticks; return false; }, nullptr);
    });
  }
  ~PollingLoop() {
    s_.state.shutdown_signal()->notify();
    thread_.join();
  }
  int polls() const { return store_.polls.load(); }
  bool settled() { return testing::loop_settled(s_.state.loop_probe()); }
  // Moves the clock once the loop sleeps in its wait, and checks the polls
  // (and the maintenance tick that ends every wake) that move caused once
  // the loop sleeps again.
  void advance_expecting(int64_t ms, int more_polls) {
    ASSERT_TRUE(settled());
    const int before = polls();
    const int ticks_before = ticks.load();
    s_.clock.advance(ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(polls(), before + more_polls) << "after +" << ms << " ms";
    EXPECT_EQ(ticks.load(), ticks_before + (more_polls > 0 ? 1 : 0)) << "after +" << ms << " ms";
  }
  std::atomic<int> ticks{0};

 private:
  testing::SqliteScheduler& s_;
  CountingPollStore store_;
  std::thread thread_;
};

TEST(SchedulerWakeSqlite, PollingBacksOffWhileIdleAndResetsOnWork) {
  testing::SqliteScheduler s;
  PollingLoop loop(s);
  ASSERT_TRUE(loop.settled());
  EXPECT_EQ(loop.polls(), 0);        // no poll before the first wait
  loop.advance_expecting(50, 1);     // first delay: the poll interval
  loop.advance_expecting(50, 0);     // idle: now 100 ms
  loop.advance_expecting(50, 1);
  loop.advance_expecting(100, 0);    // idle: now 200 ms
  loop.advance_expecting(100, 1);
  loop.advance_expecting(199, 0);    // capped at 200 ms
  loop.advance_expecting(1, 1);
  s.add("a", "send", "emails", s.clock.now_ms());
  loop.advance_expecting(200, 2);    // found work, polled again until idle
  EXPECT_EQ(s.channel->size(), 1u);
  loop.advance_expecting(50, 1);     // back to the poll interval
  EXPECT_EQ(loop.ticks.load(), 6);   // maintenance after every wake
}

TEST(SchedulerWakeSqlite, PollingWakeSignalPollsAtOnce) {
  testing::SqliteScheduler s;
  PollingLoop loop(s);
  ASSERT_TRUE(loop.settled());
  s.state.wake_signal()->notify();
  ASSERT_TRUE(loop.settled());
  EXPECT_EQ(loop.polls(), 1);
}

// The store's own wake-ups without its change watch: the hints this
// process's enqueues leave, and nothing for a row written behind the
// store's back.
std::unique_ptr<WakeSource> hints_only_listener(const Storage& store) {
  auto front = std::make_shared<Storage>(store.clone());
  front->push_listener_active().store(true);
  WakeHint& hint = front->wake_hint();
  auto take = [&hint]() -> std::pair<std::vector<int64_t>, bool> {
    WakeHint::Pending pending = hint.take();
    return {std::move(pending.due_times), pending.due_now};
  };
  return std::make_unique<HintsWakeSource>(front->dispatch_notify(), std::move(take), front);
}

// The store tells due-now enqueues from later ones by the real clock; the
// worker's clock runs ten minutes ahead of it, so an instant the test picks
// ahead of the worker's clock is ahead of the store's too, and a job due by
// the real clock is due for the worker.
struct PushWorker {
  enum class Listener { WithChangeWatch, HintsOnly };
  testing::SqliteTestStore db;
  ManualClock clock{now_unix_ms() + 600'000, 1'000'000};
  std::unique_ptr<WorkerScheduler> scheduler;

  explicit PushWorker(Listener listener = Listener::WithChangeWatch) {
    WorkerSchedulerOptions options;
    options.worker_id = "worker-push";
    options.queues = {"emails"};
    if (listener == Listener::WithChangeWatch) options.push_dispatch = true;
    options.clock = &clock;
    auto created = WorkerScheduler::create(db.store(), options);
    EXPECT_TRUE(created);
    scheduler = std::move(*created);
    if (listener == Listener::HintsOnly) scheduler->state().set_wake_listener(hints_only_listener(db.store()));
    EXPECT_TRUE(scheduler->start());
    EXPECT_TRUE(settled());  // the first poll and tick are done, the listener is listening
  }
  bool settled() { return testing::loop_settled(scheduler->state().loop_probe()); }
  void enqueue(const std::string& task, int64_t at) {
    EnqueueRequest r = testing::request(task, std::nullopt, "emails");
    r.scheduled_at = at;
    ASSERT_TRUE(db.store().enqueue({r}));
  }
  std::optional<Job> received(milliseconds wait) {
    auto dispatched = scheduler->dispatch_channel()->recv_for(wait);
    if (!dispatched) return std::nullopt;
    return std::move(dispatched->job);
  }
  // What the loop dispatched by the time it settled.
  std::optional<Job> dispatched_by_now() {
    EXPECT_TRUE(settled());
    return received(milliseconds(0));
  }
  // The next job dispatched; an empty job when none comes in a minute.
  Job next_dispatched() { return received(milliseconds(60'000)).value_or(Job{}); }
};

// A SQLite worker in push mode listens to the store's own wake-ups: an
// enqueue due now polls at once, one due later waits for its time. Without
// the change watch, whose reading of this process's own commits polls at a
// time of its own: begun before a move of the clock, such a poll ends after
// it, and the loop then waits 100 ms of a clock that no longer moves.
TEST(SchedulerWakeSqlite, PushModeFollowsTheStoresHints) {
  PushWorker w(PushWorker::Listener::HintsOnly);
  w.enqueue("now", now_unix_ms());
  EXPECT_EQ(w.next_dispatched().task_name, "now");

  const int64_t later = w.clock.now_ms() + 5000;
  w.enqueue("later", later);
  EXPECT_FALSE(w.dispatched_by_now());
  w.clock.advance(5000);
  EXPECT_EQ(w.next_dispatched().task_name, "later");
}

// Deadline-driven polls come no sooner than 100 ms after the last poll and
// no later than 2 s after it (without the change watch, as above).
TEST(SchedulerWakeSqlite, PushModeDeadlineClamps) {
  PushWorker w(PushWorker::Listener::HintsOnly);
  w.enqueue("soon", w.clock.now_ms() + 30);  // a wake time 30 ms ahead
  ASSERT_TRUE(w.settled());
  w.clock.advance(60);
  EXPECT_FALSE(w.dispatched_by_now());  // due, but the last poll was only 60 ms ago
  w.clock.advance(40);
  EXPECT_EQ(w.next_dispatched().task_name, "soon");

  // Without a wake time the next poll comes 2 s after the last one; a job
  // written behind the store's back (no hint), due only later, waits for
  // it.
  ASSERT_TRUE(w.settled());
  Job quiet = testing::pending_job("quiet", "emails", w.clock.now_ms() + 1000);
  w.db.put_job(quiet);
  ASSERT_TRUE(w.settled());
  w.clock.advance(1990);
  EXPECT_FALSE(w.dispatched_by_now());
  w.clock.advance(10);
  EXPECT_EQ(w.next_dispatched().id, "quiet");
}

// A commit that carries no hint of this process (another process's enqueue,
// here a row written past the enqueue front) is claimed at once: the
// worker's clock stands still, so no deadline can poll instead.
TEST(SchedulerWakeSqlite, PushModeClaimsWhatAnotherWriterCommitted) {
  PushWorker w;
  EXPECT_TRUE(w.db.store().push_listener_active().load());
  w.db.put_job(testing::pending_job("elsewhere", "emails", now_unix_ms()));
  EXPECT_EQ(w.next_dispatched().id, "elsewhere");
}

TEST(SchedulerWakeSqlite, PushDispatchOffPolls) {
  testing::SqliteTestStore db;
  WorkerSchedulerOptions options;
  options.worker_id = "worker-poll";
  options.queues = {"emails"};
  options.push_dispatch = false;
  options.workers = 3;
  auto created = WorkerScheduler::create(db.store(), options);
  ASSERT_TRUE(created);
  WorkerScheduler& scheduler = **created;
  EXPECT_EQ(scheduler.dispatch_channel()->capacity(), 6u);
  EXPECT_EQ(scheduler.results_channel()->capacity(), 6u);
  std::atomic<int> ticks{0};
  ASSERT_TRUE(scheduler.start([&] { ++ticks; return false; }));
  EXPECT_FALSE(scheduler.start());  // one worker thread per scheduler
  EXPECT_FALSE(db.store().push_listener_active().load());
  db.put_job(testing::pending_job("a", "emails", now_unix_ms() - 1));
  EXPECT_TRUE(scheduler.dispatch_channel()->recv_for(milliseconds(60'000)));
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 1; }));  // the maintenance hook runs on the worker thread
}

}  // namespace
}  // namespace tarvon
