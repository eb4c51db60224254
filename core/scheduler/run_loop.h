// The scheduler's run loop: when a worker polls the store for due jobs and
// when it runs its maintenance tick, until the shutdown signal fires.
//
// Polling mode (no wake listener): wait for the shutdown signal, the wake
// signal or a timer of `delay`; then poll until a round finds no work and
// run maintenance. delay starts at the poll interval, doubles up to 200 ms
// while the first round and the maintenance found nothing, and returns to
// the poll interval as soon as either did (idle: 50, 100, 200, 200... ms).
// There is no poll before the first wait.
//
// Push mode (a listener feeds due times): poll until idle, then wait for
// the first of shutdown, a listener delivery, the wake signal, the deadline
// min(max(now + next_wake_delay, last_poll + 100), last_poll + 2000) or a
// 200 ms maintenance tick (first tick at once; ticks missed while busy are
// skipped). A delivery adds its due times to the wake list and polls at once
// only when something is due now; a tick polls only when maintenance did
// work. So deadline-driven polls come no faster than every 100 ms and at
// least every 2 s; the listener and the wake signal can poll at once.
//
// Maintenance between claim rounds: a loop that polls until a round finds
// no work would otherwise tick only when the store runs dry, so a steady
// backlog would hold back the reap of dead workers, time-outs, periodic
// tasks and retention for as long as it lasts. Once rounds have kept finding
// work for a tick period (200 ms), a maintenance tick therefore runs between
// two rounds whenever one is due on that period (MaintenancePace): the same
// ticks, in the same groups and counts, as an idle loop runs. A shorter
// burst gets no tick of its own: the wake's tick (polling) or the ticker
// (push) follows it soon enough. A busy loop spends at most a tenth of its
// time on maintenance: after a tick of d ms the next one between rounds
// waits at least 9 d.
//
// The loop reads time from a Clock and waits through LoopSignals, so tests
// drive it with a ManualClock and scripted signals; production uses
// NotifyLoopSignals over the scheduler's Notify signals and its listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/scheduler/wake_times.h"
#include "core/base/clock.h"

namespace tarvon {

inline constexpr int64_t kMaxPollingDelayMs = 200;
inline constexpr int64_t kMinPushPollGapMs = 100;
inline constexpr int64_t kMaintenanceTickMs = 200;
// After a tick of d ms, a loop busy with claim rounds runs the next tick no
// sooner than this many times d later: maintenance takes at most a tenth of
// its time, however slow a tick is on a large store.
inline constexpr int64_t kBusyMaintenanceRestFactor = 9;

// What one listener delivery announces.
struct WakeDelivery {
  std::vector<int64_t> due_times;  // future instants, ms since the epoch
  bool due_now = false;

  bool operator==(const WakeDelivery&) const = default;
};

// The in-process hints taken from the store: due now when the flag was set
// or no time was pending.
WakeDelivery delivery_from_hints(std::vector<int64_t> due_times, bool due_now_flag);

// Channel items (an absent time means due now): a time later than now_ms is
// a due time, any other item makes the delivery due now.
WakeDelivery delivery_from_channel(const std::vector<std::optional<int64_t>>& items, int64_t now_ms);

// The polling mode's next delay after a wake: the poll interval when a round
// or the maintenance did work, else twice the delay up to 200 ms.
int64_t next_polling_delay(int64_t delay_ms, int64_t poll_interval_ms, bool worked);

// The push mode's deadline (monotonic ms).
int64_t push_deadline_ms(int64_t now_mono_ms, int64_t last_poll_mono_ms, int64_t next_wake_delay_ms);

// The first tick of a `period_ms` ticker scheduled from `tick_ms` that is
// later than now (missed ticks skipped).
int64_t next_tick_after(int64_t tick_ms, int64_t now_mono_ms, int64_t period_ms);

// When the next maintenance tick is due (monotonic ms): at the next tick of
// the 200 ms period (ticks missed while busy are skipped, not made up), and,
// between claim rounds, not before the rest the last tick earned.
struct MaintenancePace {
  int64_t next_tick_ms = 0;
  int64_t rest_until_ms = 0;

  // Whether a loop whose rounds have found work since `busy_since` runs a
  // tick now: a tick is due, the rest is over and the rounds have gone on
  // for a period.
  bool due_between_rounds(int64_t now_mono_ms, int64_t busy_since_mono_ms) const;
  // A tick ran from `start` to `end`: the period's next tick is the first
  // after `start`, and the rest lasts kBusyMaintenanceRestFactor times the
  // tick's duration from `end`.
  void ran(int64_t start_mono_ms, int64_t end_mono_ms);
};

enum class LoopEvent { Shutdown, Wake, Listener, Timeout };

// What the loop waits on.
class LoopSignals {
 public:
  virtual ~LoopSignals() = default;
  // Waits until the clock's monotonic reading reaches `deadline_mono_ms` or
  // a signal arrives. With `listen` a listener delivery ends the wait too
  // and is stored in *delivery.
  virtual LoopEvent wait(int64_t deadline_mono_ms, bool listen, WakeDelivery* delivery) = 0;
};

// What the loop does when it wakes.
class LoopWork {
 public:
  virtual ~LoopWork() = default;
  // One poll round; true when it found work. Never fails (a failed round
  // is logged by the poller and reported as no work).
  virtual bool poll_round() = 0;
  // One maintenance tick; true when it did work.
  virtual bool run_maintenance() = 0;
};

// Runs until LoopSignals reports Shutdown.
void run_polling_loop(int64_t poll_interval_ms, Clock& clock, LoopSignals& signals, LoopWork& work);
void run_push_loop(Clock& clock, WakeTimes& wake_times, LoopSignals& signals, LoopWork& work);

}  // namespace tarvon
