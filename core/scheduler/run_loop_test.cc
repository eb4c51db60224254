#include "core/scheduler/run_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tarvon {
namespace {

constexpr int64_t kWall = 1'700'000'000'000;
constexpr int64_t kMono = 5'000;

// Waits that follow a script: a Timeout moves the clock to the deadline,
// other events happen after `after` ms. The script's end is a shutdown.
class ScriptedSignals : public LoopSignals {
 public:
  struct Step {
    LoopEvent event = LoopEvent::Timeout;
    int64_t after = 0;
    WakeDelivery delivery;
  };
  explicit ScriptedSignals(ManualClock& clock) : clock_(clock) {}

  LoopEvent wait(int64_t deadline, bool listen, WakeDelivery* delivery) override {
    waits.push_back(deadline - clock_.monotonic_ms());
    listened.push_back(listen);
    if (script.empty()) return LoopEvent::Shutdown;
    Step s = script.front();
    script.pop_front();
    if (s.event == LoopEvent::Timeout) {
      clock_.advance(deadline - clock_.monotonic_ms());
    } else {
      clock_.advance(s.after);
    }
    if (s.event == LoopEvent::Listener) *delivery = s.delivery;
    return s.event;
  }

  void timeouts(int n) {
    for (int i = 0; i < n; ++i) script.push_back({});
  }

  std::deque<Step> script;
  std::vector<int64_t> waits;  // each wait's deadline relative to its start
  std::vector<bool> listened;

 private:
  ManualClock& clock_;
};

// Records when it was asked to poll or maintain (monotonic ms since kMono);
// each call takes poll_ms or tick_ms of the clock.
class RecordingWork : public LoopWork {
 public:
  explicit RecordingWork(ManualClock& clock) : clock_(clock) {}
  bool poll_round() override { return record(polls, poll_results, poll_ms); }
  bool run_maintenance() override { return record(maintenance, maintenance_results, tick_ms); }
  std::deque<bool> poll_results;
  std::deque<bool> maintenance_results;
  std::vector<int64_t> polls;
  std::vector<int64_t> maintenance;
  int64_t poll_ms = 0;
  int64_t tick_ms = 0;

 private:
  // Notes the call's time in `times`, lets `cost` ms pass and answers the
  // next of `results` (false once they run out).
  bool record(std::vector<int64_t>& times, std::deque<bool>& results, int64_t cost) {
    times.push_back(clock_.monotonic_ms() - kMono);
    clock_.advance(cost);
    if (results.empty()) return false;
    const bool r = results.front();
    results.pop_front();
    return r;
  }

  ManualClock& clock_;
};

TEST(RunLoopHelpersTest, Deliveries) {
  EXPECT_EQ(delivery_from_hints({}, false), (WakeDelivery{{}, true}));  // empty list: due now
  EXPECT_EQ(delivery_from_hints({kWall + 5}, false), (WakeDelivery{{kWall + 5}, false}));
  EXPECT_EQ(delivery_from_hints({kWall + 5}, true), (WakeDelivery{{kWall + 5}, true}));
  EXPECT_EQ(delivery_from_channel({std::optional<int64_t>(kWall + 300)}, kWall), (WakeDelivery{{kWall + 300}, false}));
  EXPECT_EQ(delivery_from_channel({std::nullopt}, kWall), (WakeDelivery{{}, true}));
  EXPECT_EQ(delivery_from_channel({std::optional<int64_t>(kWall)}, kWall), (WakeDelivery{{}, true}));  // at now
  EXPECT_EQ(delivery_from_channel({std::optional<int64_t>(kWall + 9), std::optional<int64_t>(kWall - 1)}, kWall),
            (WakeDelivery{{kWall + 9}, true}));
}

TEST(RunLoopHelpersTest, PollingDelay) {
  EXPECT_EQ(next_polling_delay(50, 50, false), 100);
  EXPECT_EQ(next_polling_delay(100, 50, false), 200);
  EXPECT_EQ(next_polling_delay(200, 50, false), 200);
  EXPECT_EQ(next_polling_delay(150, 50, false), 200);
  EXPECT_EQ(next_polling_delay(200, 50, true), 50);
  EXPECT_EQ(next_polling_delay(500, 500, false), 200);  // an interval above the cap falls to the cap
}

TEST(RunLoopHelpersTest, PushDeadlineClamps) {
  struct Case {
    int64_t now, last, next_wake, want;
  };
  const Case cases[] = {
      {1000, 1000, 2000, 3000},  // nothing due: 2 s after the last poll
      {1000, 1000, 300, 1300},   // a wake time 300 ms ahead
      {1000, 1000, 0, 1100},     // a wake time in the past: no sooner than last + 100
      {1050, 1000, 0, 1100},
      {1500, 1000, 0, 1500},     // already past last + 100: at once
      {2900, 1000, 2000, 3000},  // never later than last + 2 s
  };
  for (const auto& c : cases) EXPECT_EQ(push_deadline_ms(c.now, c.last, c.next_wake), c.want) << c.now;
}

TEST(RunLoopHelpersTest, TicksMissedWhileBusyAreSkipped) {
  EXPECT_EQ(next_tick_after(1000, 1000, 200), 1200);
  EXPECT_EQ(next_tick_after(1000, 1199, 200), 1200);
  EXPECT_EQ(next_tick_after(1000, 1750, 200), 1800);  // 1200..1600 skipped
  EXPECT_EQ(next_tick_after(1000, 900, 200), 1000);
}

TEST(RunLoopHelpersTest, MaintenancePace) {
  MaintenancePace pace{1000, 1000};
  EXPECT_FALSE(pace.due_between_rounds(999, 0));
  EXPECT_TRUE(pace.due_between_rounds(1000, 0));
  EXPECT_TRUE(pace.due_between_rounds(1000, 800));
  EXPECT_FALSE(pace.due_between_rounds(1000, 801));  // busy for less than a period
  pace.ran(1000, 1000);  // a tick that takes no time earns no rest
  EXPECT_EQ(pace.next_tick_ms, 1200);
  EXPECT_EQ(pace.rest_until_ms, 1000);
  pace.ran(1250, 1300);  // 50 ms: no tick between rounds for 450 ms
  EXPECT_EQ(pace.next_tick_ms, 1400);
  EXPECT_EQ(pace.rest_until_ms, 1750);
  EXPECT_FALSE(pace.due_between_rounds(1400, 0));
  EXPECT_FALSE(pace.due_between_rounds(1749, 0));
  EXPECT_TRUE(pace.due_between_rounds(1750, 0));
  pace.ran(1390, 1395);  // a tick before the period's next one leaves it
  EXPECT_EQ(pace.next_tick_ms, 1400);
  EXPECT_EQ(pace.rest_until_ms, 1440);
  pace.ran(2050, 2050);  // ticks missed while busy are skipped
  EXPECT_EQ(pace.next_tick_ms, 2200);
}

// A backlog that keeps every round finding work: once the rounds have gone
// on for a period, maintenance ticks between them on its 200 ms period, a
// slow tick makes the busy loop rest nine times as long before the next,
// and rounds slower than the period get one tick between two of them, not
// the ticks they missed. A burst shorter than a period gets no tick of its
// own.
TEST(RunLoopTest, MaintenanceComesDueDuringAContinuousBacklog) {
  struct Case {
    const char* name;
    bool push;
    int64_t round_ms;
    int64_t tick_ms;
    int rounds_with_work;
    std::vector<int64_t> want;  // when maintenance ran
  };
  const Case cases[] = {
      // The wake at 50 finds 150 rounds of 10 ms: busy for a period at 250,
      // then the period's ticks; the wake's own tick at 1560.
      {"polling", false, 10, 0, 150, {250, 400, 600, 800, 1000, 1200, 1400, 1560}},
      // The first poll comes before any wait; the ticker's first tick would
      // be due at once, so the first tick comes once the rounds have gone on
      // for a period.
      {"push", true, 10, 0, 150, {200, 400, 600, 800, 1000, 1200, 1400}},
      // A 100 ms tick at 250: nothing between rounds until 1250.
      {"polling, slow ticks", false, 10, 100, 150, {250, 1250, 1760}},
      {"push, slow ticks", true, 10, 100, 150, {200, 1200}},
      {"polling, rounds slower than the period", false, 250, 0, 6, {300, 550, 800, 1050, 1300, 1550, 1800}},
      {"polling, short burst", false, 10, 0, 10, {160}},
      {"push, short burst", true, 10, 0, 10, {}},
  };
  for (const auto& c : cases) {
    ManualClock clock(kWall, kMono);
    ScriptedSignals signals(clock);
    RecordingWork work(clock);
    work.poll_ms = c.round_ms;
    work.tick_ms = c.tick_ms;
    work.poll_results.assign(c.rounds_with_work, true);
    WakeTimes wake_times;
    if (c.push) {
      run_push_loop(clock, wake_times, signals, work);  // the backlog, then the first wait ends the loop
    } else {
      signals.timeouts(1);  // the wake at 50 meets the backlog
      run_polling_loop(50, clock, signals, work);
    }
    EXPECT_EQ(work.maintenance, c.want) << c.name;
    EXPECT_EQ(work.polls.size(), static_cast<size_t>(c.rounds_with_work + 1)) << c.name;
  }
}

TEST(PollingLoopTest, IdleBacksOffFrom50To200AndNeverPollsBeforeTheFirstWait) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  signals.timeouts(5);
  run_polling_loop(50, clock, signals, work);
  EXPECT_EQ(signals.waits, (std::vector<int64_t>{50, 100, 200, 200, 200, 200}));
  EXPECT_EQ(work.polls, (std::vector<int64_t>{50, 150, 350, 550, 750}));
  EXPECT_EQ(work.maintenance.size(), 5u);
  EXPECT_FALSE(signals.listened[0]);

  ManualClock clock2(kWall, kMono);
  ScriptedSignals shut(clock2);
  RecordingWork none(clock2);
  run_polling_loop(50, clock2, shut, none);
  EXPECT_TRUE(none.polls.empty());
  EXPECT_TRUE(none.maintenance.empty());
}

TEST(PollingLoopTest, WorkResetsTheDelayAndRoundsRepeatWhileTheyFindWork) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  signals.timeouts(2);                                        // 50, 100
  signals.script.push_back({LoopEvent::Wake, 30, {}});        // woken early at +180
  signals.timeouts(3);
  // wake 1: nothing; wake 2: nothing; wake 3 (the signal): 3 rounds find work
  work.poll_results = {false, false, true, true, true, false, false};
  work.maintenance_results = {false, false, false, true, false};
  run_polling_loop(50, clock, signals, work);
  // delays: 50, 100, 200 (woken after 30), reset 50 (found), reset 50
  // (maintained), 100, 200 (the wait that ends with shutdown)
  EXPECT_EQ(signals.waits, (std::vector<int64_t>{50, 100, 200, 50, 50, 100, 200}));
  EXPECT_EQ(work.polls.size(), 9u);  // 1 + 1 + 4 (three with work, one idle) + 1 + 1 + 1
}

TEST(PushLoopTest, IdleLoopPollsEveryTwoSecondsAndMaintainsEvery200) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  signals.timeouts(12);
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_TRUE(signals.listened[0]);
  // The first poll comes before any wait; the first tick at once.
  EXPECT_EQ(work.polls, (std::vector<int64_t>{0, 2000}));
  EXPECT_EQ(work.maintenance,
            (std::vector<int64_t>{0, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000}));
}

TEST(PushLoopTest, WakeTimeAheadPollsWhenDueButNotBeforeLastPollPlus100) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  wake_times.schedule(kWall + 300);
  signals.timeouts(3);  // tick at 0, tick at 200, deadline at 300
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_EQ(work.polls, (std::vector<int64_t>{0, 300}));
  EXPECT_EQ(wake_times.size(), 0u);  // pruned by the poll at its time

  ManualClock clock2(kWall, kMono);
  ScriptedSignals past(clock2);
  RecordingWork work2(clock2);
  WakeTimes due;
  due.schedule(kWall - 10);  // already due: no sooner than 100 ms after the last poll
  past.timeouts(2);          // the tick at 0, then the deadline
  run_push_loop(clock2, due, past, work2);
  EXPECT_EQ(work2.polls, (std::vector<int64_t>{0, 100}));
}

TEST(PushLoopTest, FarWakeTimeStillPollsEveryTwoSeconds) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  wake_times.schedule(kWall + 10'000);
  signals.timeouts(23);  // per 2 s: 10 ticks and the deadline
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_EQ(work.polls, (std::vector<int64_t>{0, 2000, 4000}));
  EXPECT_EQ(wake_times.size(), 1u);
}

TEST(PushLoopTest, ListenerDueNowPollsAtOnceFutureTimesOnlyReschedule) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  signals.timeouts(1);  // first tick
  signals.script.push_back({LoopEvent::Listener, 10, WakeDelivery{{kWall + 500}, false}});  // at +10: no poll
  signals.script.push_back({LoopEvent::Listener, 20, WakeDelivery{{}, true}});              // at +30: poll
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_EQ(work.polls, (std::vector<int64_t>{0, 30}));
  EXPECT_EQ(wake_times.earliest(), kWall + 500);
  // After the delivery the deadline follows the new wake time (500 ms ahead
  // of +10), and after the poll at +30 it is recomputed from there.
  ASSERT_EQ(signals.waits.size(), 4u);
  EXPECT_EQ(signals.waits[1], 200);  // the next tick comes before the 2 s deadline
  EXPECT_EQ(signals.waits[2], 190);  // tick at 200, seen from +10
  EXPECT_EQ(signals.waits[3], 170);  // from +30: tick at 200 before the wake time at 500
}

TEST(PushLoopTest, WakeSignalPollsAtOnceAndTickPollsOnlyAfterMaintenanceWork) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  work.maintenance_results = {false, true};
  signals.timeouts(2);                                  // tick at 0 (no work), tick at 200 (work: poll)
  signals.script.push_back({LoopEvent::Wake, 5, {}});  // at 205
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_EQ(work.maintenance, (std::vector<int64_t>{0, 200}));
  EXPECT_EQ(work.polls, (std::vector<int64_t>{0, 200, 205}));
}

TEST(PushLoopTest, InitialPollRepeatsWhileRoundsFindWork) {
  ManualClock clock(kWall, kMono);
  ScriptedSignals signals(clock);
  RecordingWork work(clock);
  WakeTimes wake_times;
  work.poll_results = {true, true, false};
  run_push_loop(clock, wake_times, signals, work);
  EXPECT_EQ(work.polls.size(), 3u);
}

}  // namespace
}  // namespace tarvon
