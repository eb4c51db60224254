// The watch a run keeps on the registry entry of its own worker id before
// it registers, on a real SQLite store with the system clock and a short
// liveness window (600 ms: heartbeats every 100 ms, two periods 200 ms).
#include "core/scheduler/predecessor_watch.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

constexpr int64_t kWatchWindow = 600;
constexpr int64_t kTwoPeriods = 200;
// What "at once" allows for a loaded machine: well under two periods plus
// the window.
constexpr int64_t kAtOnce = 300;
constexpr const char* kWatchedId = "worker-1";

std::string this_host() {
  struct utsname u{};
  EXPECT_EQ(uname(&u), 0);
  return u.nodename;
}

WatchingRun watching(bool live_here = false) {
  return WatchingRun{.worker_id = kWatchedId,
                     .ns = std::nullopt,
                     .host = this_host(),
                     .pid = static_cast<int32_t>(getpid()),
                     .live_here = live_here};
}

// The entry of a process on `host` with id `pid`.
WorkerRegistration entry_of(std::string host, int32_t pid) {
  WorkerRegistration r = testing::bare_worker_registration(kWatchedId);
  r.hostname = std::move(host);
  r.pid = pid;
  return r;
}

// The id of a process that has exited and been waited for.
int32_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return static_cast<int32_t>(child);
}

struct WatchResult {
  Predecessor found;
  int64_t took_ms;
  WatchOutcome outcome;
};

WatchResult watch(const Storage& store, const WatchingRun& run = watching(),
                  const std::function<bool()>& stopped = {}) {
  const int64_t start = monotonic_now_ms();
  const WatchOutcome outcome = watch_predecessor(store, run, system_clock(), kWatchWindow, stopped);
  return {outcome.found, monotonic_now_ms() - start, outcome};
}

// Beats for the entry every period after `first_after_ms`, until destroyed:
// a live twin (whose first beats may be held up, as when its store is
// locked for writes), whose clock may be `behind_ms` behind the watcher's
// (each beat then stamps that much in the past).
class Twin {
 public:
  Twin(const Storage& store, int64_t first_after_ms, int64_t behind_ms)
      : thread_([this, &store, first_after_ms, behind_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(first_after_ms));
          while (!done_.load()) {
            if (behind_ms > 0) {
              EXPECT_TRUE(store.backend().register_worker_at(entry_of("elsewhere", 4242), now_unix_ms() - behind_ms));
            } else {
              EXPECT_TRUE(store.worker_heartbeat(kWatchedId, std::nullopt, std::nullopt));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchWindow / 6));
          }
        }) {}
  ~Twin() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(PredecessorWatchTest, NoEntryIsGoneAtOnce) {
  testing::SqliteTestStore db;
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_LT(w.took_ms, kAtOnce);
  // Nothing seen: the take that follows finds the entry absent, or is refused.
  EXPECT_EQ(w.outcome.seen_heartbeat, std::nullopt);
}

TEST(PredecessorWatchTest, AnOldEntryThatStandsStillIsGoneAfterTwoPeriods) {
  testing::SqliteTestStore db;
  const int64_t beat = now_unix_ms() - kWatchWindow;
  ASSERT_TRUE(db.store().backend().register_worker_at(entry_of("elsewhere", 4242), beat));
  testing::LogCapture logs;
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_GE(w.took_ms, kTwoPeriods);
  // What the take that follows holds to: the heartbeat seen standing still.
  EXPECT_EQ(w.outcome.seen_heartbeat, beat);
  EXPECT_EQ(w.outcome.holder, (WorkerProcess{std::string("elsewhere"), 4242}));
  // One line as the wait begins: who, and for how long at most.
  const std::vector<LogRecord> records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_NE(records[0].message.find("[tarvon] worker worker-1: an earlier process under this id (host elsewhere, "
                                    "pid 4242) last beat 0.6 s ago"),
            std::string::npos)
      << records[0].message;
  EXPECT_NE(records[0].message.find("watching its heartbeat for up to 0.2 s"), std::string::npos)
      << records[0].message;
}

TEST(PredecessorWatchTest, AYoungEntryThatStandsStillIsGoneOnceAWindowOld) {
  testing::SqliteTestStore db;
  const int64_t registered = now_unix_ms();
  ASSERT_TRUE(db.store().backend().register_worker_at(entry_of("elsewhere", 4242), registered));
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_GE(now_unix_ms() - registered, kWatchWindow);
}

TEST(PredecessorWatchTest, AnEntryThatLeavesDuringTheWatchIsGone) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(entry_of("elsewhere", 4242)));
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(db.store().deregister_worker(kWatchedId, std::nullopt));
  });
  const WatchResult w = watch(db.store());
  leaver.join();
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_LT(w.took_ms, kWatchWindow);
}

TEST(PredecessorWatchTest, ATwinThatBeatsIsLive) {
  struct Case {
    const char* name;
    int64_t age_ms;          // of the entry when the watch begins
    int64_t held_up_ms;      // before the twin's first beat
  };
  const Case cases[] = {
      {"BeatingOnItsPeriod", 0, 0},
      // Its writes blocked for most of a window (reads go on): the watch
      // waits until the heartbeat is a window old.
      {"BeatsHeldUpForTwoThirdsOfAWindow", 0, kWatchWindow * 2 / 3},
      // The watcher's clock (a SQLite store's clock is each process's own)
      // is two windows ahead of the twin's: its heartbeat looks old at
      // once, but it keeps changing.
      {"ClockTwoWindowsAhead", 2 * kWatchWindow, 0},
  };
  for (const Case& c : cases) {
    testing::SqliteTestStore db;
    ASSERT_TRUE(db.store().backend().register_worker_at(entry_of("elsewhere", 4242), now_unix_ms() - c.age_ms));
    const Twin twin(db.store(), c.held_up_ms, c.age_ms);
    const WatchResult w = watch(db.store());
    EXPECT_EQ(w.found, Predecessor::Live) << c.name;
    EXPECT_EQ(w.outcome.holder, (WorkerProcess{std::string("elsewhere"), 4242})) << c.name;
  }
}

TEST(PredecessorWatchTest, TheEntryOfThisHostAnswersAtOnceWhereItIsCertain) {
  struct Case {
    const char* name;
    std::function<WorkerRegistration()> entry;
    bool live_here;
    Predecessor found;
  };
  const Case cases[] = {
      {"ItsProcessNoLongerExists", [] { return entry_of(this_host(), dead_pid()); }, false, Predecessor::Gone},
      // A process that exists (the parent of this one): a worker id is one
      // live process, whatever its heartbeat says.
      {"ItsProcessExists", [] { return entry_of(this_host(), static_cast<int32_t>(getppid())); }, false,
       Predecessor::Live},
      {"ItIsThisProcessAndNoOtherRunOfTheIdLivesHere",
       [] { return entry_of(this_host(), static_cast<int32_t>(getpid())); }, false, Predecessor::Gone},
      {"ItIsThisProcessAndAnotherRunOfTheIdLivesHere",
       [] { return entry_of(this_host(), static_cast<int32_t>(getpid())); }, true, Predecessor::Live},
  };
  for (const Case& c : cases) {
    testing::SqliteTestStore db;
    ASSERT_TRUE(db.store().register_worker(c.entry()));
    const WatchResult w = watch(db.store(), watching(c.live_here));
    EXPECT_EQ(w.found, c.found) << c.name;
    EXPECT_LT(w.took_ms, kAtOnce) << c.name;
    EXPECT_EQ(w.outcome.holder.hostname, this_host()) << c.name;
  }
}

TEST(PredecessorWatchTest, AnEntryOfAnotherHostIsWatched) {
  // A host that is not this one: nothing is certain, the stored heartbeat
  // decides.
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(entry_of("elsewhere", dead_pid())));
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_GE(w.took_ms, kWatchWindow / 2);
}

TEST(PredecessorWatchTest, AStopDuringTheWatchEndsItAndHandsNothingBack) {
  testing::SqliteTestStore db;
  ASSERT_TRUE(db.store().register_worker(entry_of("elsewhere", 4242)));
  const int64_t begun = monotonic_now_ms();
  const WatchResult w = watch(db.store(), watching(), [&] { return monotonic_now_ms() - begun >= 100; });
  EXPECT_EQ(w.found, Predecessor::Stopped);
  EXPECT_LT(w.took_ms, kAtOnce);
}

}  // namespace
}  // namespace tarvon
