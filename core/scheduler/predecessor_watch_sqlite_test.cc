// The watch a run keeps on the registry entry of its own worker id before
// it registers, on a real SQLite store with the system clock and a short
// liveness window (600 ms: heartbeats every 100 ms, two periods 200 ms).
#include "core/scheduler/predecessor_watch.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/base/call_deadline.h"
#include "core/base/process_identity.h"
#include "core/scheduler/store_health.h"
#include "core/testing/log_capture.h"
#include "core/testing/sample_records.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

constexpr int64_t kWatchWindow = 600;
constexpr int64_t kTwoPeriods = 200;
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
                     .identity = this_process_identity(),
                     .live_here = live_here};
}

// The token of the run of a process on `host` with id `pid`.
std::string token_of(const std::string& host, int32_t pid) { return "run-" + host + "-" + std::to_string(pid); }

// The entry of a run of a process on `host` with id `pid` and `identity`.
WorkerRegistration entry_of(std::string host, int32_t pid, std::optional<std::string> identity = std::nullopt) {
  WorkerRegistration r = testing::bare_worker_registration(kWatchedId);
  r.run_token = token_of(host, pid);
  r.hostname = std::move(host);
  r.pid = pid;
  r.process_identity = std::move(identity);
  return r;
}

// The run a watch reports of an entry_of("elsewhere", 4242).
const WorkerProcess kElsewhere{std::string("elsewhere"), 4242, std::nullopt, "run-elsewhere-4242"};

// The entry stored as a run's take stores it.
void take(const Storage& store, const WorkerRegistration& entry) {
  auto taken = store.take_worker_entry(entry, std::nullopt);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_FALSE(*taken);
}

// This process's boot and pid namespace.
std::string this_scope() { return std::string(identity_scope(this_process_identity().value_or(""))); }

// The identity process `pid` would record, here.
std::string identity_of(int32_t pid) { return process_identity(pid).value_or("none"); }

// `identity` with its start time moved on: the identity of another process
// that had the same pid.
std::string started_later(const std::string& identity) {
  const std::string start = identity.substr(identity.rfind(':') + 1);
  return std::string(identity_scope(identity)) + ":" + std::to_string(std::stoll(start) + 1);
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
  // How often the watch asked whether to stop: once after every look that
  // did not decide. None: it decided at once, on its first look, however
  // long a loaded machine took over that look.
  int undecided_looks;
};

WatchResult watch(const Storage& store, const WatchingRun& run = watching(),
                  const std::function<bool()>& stopped = {}, int64_t window_ms = kWatchWindow) {
  int asked = 0;
  const auto counted = [&] {
    ++asked;
    return stopped && stopped();
  };
  const int64_t start = monotonic_now_ms();
  const WatchOutcome outcome = watch_predecessor(store, run, system_clock(), window_ms, counted);
  return {outcome.found, monotonic_now_ms() - start, outcome, asked};
}

// A live twin that beats for the entry between two of the watch's looks
// once the watch has run `held_up_ms` (its first beats held up, as when its
// store is locked for writes), with a clock that may be `behind_ms` behind
// the watcher's (each beat then stamps that much in the past). Its beats
// come from the watch's own check of whether to stop, which the watch makes
// after every look: how soon a beat lands never depends on how soon the
// machine runs another thread.
std::function<bool()> twin_beats(const Storage& store, int64_t held_up_ms, int64_t behind_ms) {
  const int64_t begun = monotonic_now_ms();
  return [&store, begun, held_up_ms, behind_ms] {
    if (monotonic_now_ms() - begun < held_up_ms) return false;
    if (behind_ms > 0) {
      EXPECT_TRUE(store.backend().register_worker_at(entry_of("elsewhere", 4242), now_unix_ms() - behind_ms));
    } else {
      EXPECT_TRUE(store.worker_heartbeat(kWatchedId, std::nullopt, std::nullopt));
    }
    return false;
  };
}

TEST(PredecessorWatchTest, NoEntryIsGoneAtOnce) {
  testing::SqliteTestStore db;
  const WatchResult w = watch(db.store());
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_EQ(w.undecided_looks, 0);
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
  EXPECT_EQ(w.outcome.holder, kElsewhere);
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
  take(db.store(), entry_of("elsewhere", 4242));
  // It leaves between the watch's first two looks.
  bool left = false;
  const WatchResult w = watch(db.store(), watching(), [&] {
    if (!left) {
      EXPECT_TRUE(db.store().deregister_own_worker(kWatchedId, std::nullopt, kElsewhere));
      left = true;
    }
    return false;
  });
  EXPECT_EQ(w.found, Predecessor::Gone);
  // Decided by the look after it left, not by the window.
  EXPECT_EQ(w.undecided_looks, 1);
}

TEST(PredecessorWatchTest, ATwinThatBeatsIsLive) {
  // A window ten times the others' for the held-up twin: the half window
  // left after its hold is then far beyond how late a loaded machine makes
  // the watch's next look.
  constexpr int64_t kLongWindow = 10 * kWatchWindow;
  struct Case {
    const char* name;
    int64_t age_ms;          // of the entry when the watch begins
    int64_t held_up_ms;      // before the twin's first beat
    int64_t window_ms;       // the watch's
  };
  const Case cases[] = {
      {"BeatingOnItsPeriod", 0, 0, kWatchWindow},
      // Its writes blocked past two periods (reads go on): the watch waits
      // until the heartbeat is a window old.
      {"BeatsHeldUpForHalfAWindow", 0, kLongWindow / 2, kLongWindow},
      // The watcher's clock (a SQLite store's clock is each process's own)
      // is two windows ahead of the twin's: its heartbeat looks old at
      // once, but it keeps changing.
      {"ClockTwoWindowsAhead", 2 * kWatchWindow, 0, kWatchWindow},
  };
  for (const Case& c : cases) {
    testing::SqliteTestStore db;
    ASSERT_TRUE(db.store().backend().register_worker_at(entry_of("elsewhere", 4242), now_unix_ms() - c.age_ms));
    const WatchResult w =
        watch(db.store(), watching(), twin_beats(db.store(), c.held_up_ms, c.age_ms), c.window_ms);
    EXPECT_EQ(w.found, Predecessor::Live) << c.name;
    EXPECT_EQ(w.outcome.holder, kElsewhere) << c.name;
  }
}

// Certain only where the entry can be compared: this host, boot and pid
// namespace. There the pid with its start time tells.
TEST(PredecessorWatchTest, TheEntryOfThisProcessScopeAnswersAtOnce) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  const auto parent = static_cast<int32_t>(getppid());
  const auto self = static_cast<int32_t>(getpid());
  struct Case {
    const char* name;
    std::function<WorkerRegistration()> entry;
    bool live_here;
    Predecessor found;
  };
  const Case cases[] = {
      {"ItsProcessNoLongerExists", [] { return entry_of(this_host(), dead_pid(), this_scope() + ":1"); }, false,
       Predecessor::Gone},
      // A process that exists (the parent of this one): a worker id is one
      // live process, whatever its heartbeat says.
      {"ItsProcessExists", [&] { return entry_of(this_host(), parent, identity_of(parent)); }, false,
       Predecessor::Live},
      // The pid names a process that started at another time: the one the
      // entry records is gone, whatever the number names now.
      {"ItsPidWasReused", [&] { return entry_of(this_host(), parent, started_later(identity_of(parent))); }, false,
       Predecessor::Gone},
      {"ItIsThisProcessAndNoOtherRunOfTheIdLivesHere",
       [&] { return entry_of(this_host(), self, this_process_identity()); }, false, Predecessor::Gone},
      {"ItIsThisProcessAndAnotherRunOfTheIdLivesHere",
       [&] { return entry_of(this_host(), self, this_process_identity()); }, true, Predecessor::Live},
      {"ItIsAnEarlierProcessUnderThisPid",
       [&] { return entry_of(this_host(), self, started_later(identity_of(self))); }, true, Predecessor::Gone},
  };
  for (const Case& c : cases) {
    testing::SqliteTestStore db;
    take(db.store(), c.entry());
    const WatchResult w = watch(db.store(), watching(c.live_here));
    EXPECT_EQ(w.found, c.found) << c.name;
    EXPECT_EQ(w.undecided_looks, 0) << c.name;
    EXPECT_EQ(w.outcome.holder.hostname, this_host()) << c.name;
    if (c.found == Predecessor::Live) {
      EXPECT_EQ(w.outcome.held_by, HeldBy::Process) << c.name;
    }
  }
}

// After the watch answered Gone, the take finds the entry's heartbeat
// moved. Only the very run the watch judged gone for certain, moved by a
// beat of its own that landed after the watch read the entry, lets the
// starting run watch again (and then take the entry); a run judged by its
// heartbeat, or another run that took the entry, is a holder the take
// refuses over.
TEST(PredecessorWatchTest, ATakeThatFindsTheProcessJudgedGoneBeatOnceMoreWatchesAgainOnlyForThatProcess) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  struct Case {
    const char* name;
    // The entry the watch sees, and what moves its heartbeat after it.
    std::function<WorkerRegistration()> watched;
    std::function<WorkerRegistration(const WorkerRegistration&)> moved;
    bool certain;
    bool watches_again;
  };
  const int32_t gone = dead_pid();
  const Case cases[] = {
      {"ItsOwnLateBeat", [&] { return entry_of(this_host(), gone, this_scope() + ":1"); },
       [](const WorkerRegistration& w) { return w; }, true, true},
      {"AnotherRunOfTheSameProcessTookIt", [&] { return entry_of(this_host(), gone, this_scope() + ":1"); },
       [](const WorkerRegistration& w) {
         WorkerRegistration other = w;
         other.run_token = "run-of-another-call";
         return other;
       },
       true, false},
      {"AnotherProcessTookIt", [&] { return entry_of(this_host(), gone, this_scope() + ":1"); },
       [&](const WorkerRegistration&) { return entry_of(this_host(), gone + 1, this_scope() + ":2"); }, true,
       false},
      // Of another host: judged gone by its heartbeat standing still, so a
      // heartbeat that moved is a live process's.
      {"JudgedByItsHeartbeat", [] { return entry_of("elsewhere", 4242); },
       [](const WorkerRegistration& w) { return w; }, false, false},
  };
  const WorkerRegistration starting = entry_of(this_host(), static_cast<int32_t>(getpid()), this_process_identity());
  for (const Case& c : cases) {
    testing::SqliteTestStore db;
    const WorkerRegistration watched = c.watched();
    ASSERT_TRUE(db.store().backend().register_worker_at(watched, now_unix_ms() - kWatchWindow)) << c.name;
    const WatchResult w = watch(db.store());
    ASSERT_EQ(w.found, Predecessor::Gone) << c.name;
    EXPECT_EQ(w.outcome.certain, c.certain) << c.name;
    // The beat that lands after the watch read the entry.
    const WorkerRegistration moved = c.moved(watched);
    ASSERT_TRUE(db.store().backend().register_worker_at(moved, now_unix_ms())) << c.name;
    auto taken = db.store().take_worker_entry(starting, w.outcome.seen_heartbeat);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error().message();
    ASSERT_TRUE(*taken) << c.name;
    EXPECT_EQ(**taken, process_of(moved)) << c.name;
    EXPECT_EQ(gone_process_holds(w.outcome, **taken), c.watches_again) << c.name;
    if (!c.watches_again) continue;
    // Watched again by the same rule: gone at once, and the take holds over
    // the heartbeat it saw now.
    const WatchResult again = watch(db.store());
    ASSERT_EQ(again.found, Predecessor::Gone) << c.name;
    EXPECT_EQ(again.undecided_looks, 0) << c.name;
    auto retaken = db.store().take_worker_entry(starting, again.outcome.seen_heartbeat);
    ASSERT_TRUE(retaken) << c.name << ": " << retaken.error().message();
    EXPECT_FALSE(*retaken) << c.name;
  }
}

// A zombie runs nothing: the process recorded ended and its parent has not
// waited for it yet. Gone at once, not after a window.
TEST(PredecessorWatchTest, AnEntryWhosePidNamesAZombieIsGoneAtOnce) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(go[0]);
  const std::string recorded = identity_of(static_cast<int32_t>(child));
  close(go[1]);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  testing::SqliteTestStore db;
  take(db.store(), entry_of(this_host(), static_cast<int32_t>(child), recorded));
  const WatchResult w = watch(db.store());
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_NE(recorded, "none");
  EXPECT_EQ(w.found, Predecessor::Gone);
  EXPECT_EQ(w.undecided_looks, 0);
}

// An entry that cannot be compared (another host, another boot, another pid
// or time namespace, an older build's scope, or no identity) is never
// judged by its pid, even one that names a live process here: its
// heartbeat decides, gone once it stood still, live while it moves.
TEST(PredecessorWatchTest, AnEntryThatCannotBeComparedIsWatched) {
  if (!this_process_identity()) GTEST_SKIP() << "this system tells no process identity";
  const auto parent = static_cast<int32_t>(getppid());
  const std::string parent_identity = identity_of(parent);
  const std::string start = parent_identity.substr(parent_identity.rfind(':') + 1);
  const std::string scope = this_scope();
  const std::string boot = scope.substr(0, scope.find(':'));
  const std::string ns = scope.substr(scope.find(':') + 1);
  const std::string pid_ns = ns.substr(0, ns.find(':'));
  const std::string time_ns = ns.substr(ns.find(':') + 1);
  struct Case {
    const char* name;
    WorkerRegistration entry;
  };
  const Case cases[] = {
      {"AnotherHost", entry_of("elsewhere", parent, parent_identity)},
      {"AnotherBoot", entry_of(this_host(), parent, "another-boot:" + ns + ":" + start)},
      {"AnotherPidNamespace", entry_of(this_host(), parent, boot + ":1:" + time_ns + ":" + start)},
      // Whose starts read shifted: the same process's start reads another
      // number in it.
      {"AnotherTimeNamespace", entry_of(this_host(), parent, boot + ":" + pid_ns + ":1:" + start)},
      {"AnOlderBuildsScope", entry_of(this_host(), parent, boot + ":" + pid_ns + ":" + start)},
      {"NoIdentity", entry_of(this_host(), parent, std::nullopt)},
  };
  for (const Case& c : cases) {
    {
      testing::SqliteTestStore db;
      const int64_t beat = now_unix_ms() - kWatchWindow;
      ASSERT_TRUE(db.store().backend().register_worker_at(c.entry, beat));
      const WatchResult w = watch(db.store());
      EXPECT_EQ(w.found, Predecessor::Gone) << c.name;
      EXPECT_GE(w.took_ms, kTwoPeriods) << c.name;
      EXPECT_EQ(w.outcome.seen_heartbeat, beat) << c.name;
      EXPECT_EQ(w.outcome.holder, process_of(c.entry)) << c.name;
    }
    {
      // Far older than the window, and moving: live by its beats alone.
      // The age told is the beat's that moved, not the first one seen:
      // however late a loaded machine made the look after the beat, far
      // younger than the first.
      constexpr int64_t kFirstBeatAge = 1000 * kWatchWindow;
      testing::SqliteTestStore db;
      ASSERT_TRUE(db.store().backend().register_worker_at(c.entry, now_unix_ms() - kFirstBeatAge));
      const WatchResult w = watch(db.store(), watching(), twin_beats(db.store(), 0, 0));
      EXPECT_EQ(w.found, Predecessor::Live) << c.name;
      EXPECT_EQ(w.outcome.held_by, HeldBy::Heartbeat) << c.name;
      ASSERT_TRUE(w.outcome.beat_age_ms) << c.name;
      EXPECT_LT(*w.outcome.beat_age_ms, kFirstBeatAge / 2) << c.name;
    }
  }
}

TEST(PredecessorWatchTest, AStopDuringTheWatchEndsItAndHandsNothingBack) {
  testing::SqliteTestStore db;
  take(db.store(), entry_of("elsewhere", 4242));
  const int64_t begun = monotonic_now_ms();
  int stops = 0;
  const WatchResult w = watch(db.store(), watching(), [&] {
    stops += monotonic_now_ms() - begun >= 100 ? 1 : 0;
    return stops > 0;
  });
  EXPECT_EQ(w.found, Predecessor::Stopped);
  // It ended on the first answer that said stop, before any further look.
  EXPECT_EQ(stops, 1);
}

// A look that only the watch's own short bound on a wait cut (the store's
// one connection held by another caller here, as another client's long
// step holds a server) is tried again at the next look, its line DEBUG;
// once the store has gone unanswered for as long as a poll round waits,
// the line is a WARNING.
TEST(PredecessorWatchTest, ALookCutByItsOwnBoundWarnsOnlyOnceAPollRoundsWaitHasPassed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_wait;
    LogLevel level;
  };
  const Case cases[] = {{"within a round's wait", kStoreAnswerWait, LogLevel::Debug},
                        {"past it", std::chrono::milliseconds(0), LogLevel::Warn}};
  for (const Case& c : cases) {
    set_store_answer_wait(c.answer_wait);
    testing::SqliteTestStore db(1);
    std::optional held(db.sqlite().pool().get());
    ASSERT_TRUE(*held) << c.name;
    testing::LogCapture logs;
    std::optional<WatchResult> w;
    {
      const ScopedCallDeadline each_wait(nullptr, std::chrono::milliseconds(100));
      // The connection comes back once the first look gave up.
      w = watch(db.store(), watching(), [&] {
        held.reset();
        return false;
      });
    }
    set_store_answer_wait(kStoreAnswerWait);
    EXPECT_EQ(w->found, Predecessor::Gone) << c.name;
    std::vector<LogRecord> failed;
    for (const LogRecord& r : logs.records()) {
      if (r.message.starts_with("reading the registry entry of worker-1 failed: ")) failed.push_back(r);
    }
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].level, c.level) << c.name << ": " << failed[0].message;
  }
}

}  // namespace
}  // namespace tarvon
