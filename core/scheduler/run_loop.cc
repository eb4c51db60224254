/*
 * Alternates a worker between polling for jobs and running maintenance, in one loop paced by a
 * growing delay and one paced by wake times and deliveries. Both poll through poll_until_idle and
 * keep one MaintenancePace for ticks run among rounds and ticks run after a wait, so the two kinds
 * follow one schedule. Intervals use the monotonic clock; the wall clock serves only for job due
 * times.
 */
#include "core/scheduler/run_loop.h"

#include <algorithm>
#include <utility>

namespace tarvon {
namespace {

// One maintenance tick, timed into `pace`; answers whether it did work.
bool maintenance_tick(Clock& clock, LoopWork& work, MaintenancePace& pace) {
  const int64_t start = clock.monotonic_ms();
  const bool worked = work.run_maintenance();
  pace.ran(start, clock.monotonic_ms());
  return worked;
}

// Polls until a round finds no work, with a maintenance tick between two
// rounds whenever one comes due; answers whether the first round found work.
// What such a tick reports changes nothing: the loop polls again anyway.
bool poll_until_idle(Clock& clock, LoopWork& work, MaintenancePace& pace) {
  // Read before the first round so that its duration counts: a first round of 250 ms already makes
  // a tick possible before the second.
  const int64_t busy_since = clock.monotonic_ms();
  if (!work.poll_round()) return false;
  do {
    if (pace.due_between_rounds(clock.monotonic_ms(), busy_since)) maintenance_tick(clock, work, pace);
  } while (work.poll_round());
  return true;
}

}  // namespace

WakeDelivery delivery_from_hints(std::vector<int64_t> due_times, bool due_now_flag) {
  WakeDelivery d;
  // Must come before the move below, which leaves the content of due_times unspecified.
  d.due_now = due_now_flag || due_times.empty();
  d.due_times = std::move(due_times);
  return d;
}

WakeDelivery delivery_from_channel(const std::vector<std::optional<int64_t>>& items, int64_t now_ms) {
  WakeDelivery d;
  for (const auto& item : items) {
    if (item && *item > now_ms) {
      d.due_times.push_back(*item);
    } else {
      d.due_now = true;
    }
  }
  return d;
}

int64_t next_polling_delay(int64_t delay_ms, int64_t poll_interval_ms, bool worked) {
  if (worked) return poll_interval_ms;
  return std::min(sat_mul(delay_ms, 2), kMaxPollingDelayMs);
}

int64_t push_deadline_ms(int64_t now_mono_ms, int64_t last_poll_mono_ms, int64_t next_wake_delay_ms) {
  const int64_t wanted = std::max(sat_add(now_mono_ms, next_wake_delay_ms), sat_add(last_poll_mono_ms, kMinPushPollGapMs));
  // The outer min wins over a far wake time: now 2900, last poll 1000 and delay 2000 give
  // max(4900, 1100) = 4900, cut to 3000.
  return std::min(wanted, sat_add(last_poll_mono_ms, kMaxWakeDelayMs));
}

int64_t next_tick_after(int64_t tick_ms, int64_t now_mono_ms, int64_t period_ms) {
  if (now_mono_ms < tick_ms) return tick_ms;
  // period_ms must not be zero. With tick 1000, now 1750 and period 200, 750 / 200 = 3, so the
  // result is 1000 + 4 × 200 = 1800.
  const int64_t missed = sat_sub(now_mono_ms, tick_ms) / period_ms;
  return sat_add(tick_ms, sat_mul(missed + 1, period_ms));
}

bool MaintenancePace::due_between_rounds(int64_t now_mono_ms, int64_t busy_since_mono_ms) const {
  return now_mono_ms >= next_tick_ms && now_mono_ms >= rest_until_ms &&
         sat_sub(now_mono_ms, busy_since_mono_ms) >= kMaintenanceTickMs;
}

void MaintenancePace::ran(int64_t start_mono_ms, int64_t end_mono_ms) {
  // Counted from the start, while the rest counts from the end: with a tick due at 1200 that runs
  // from 1250 to 1300, next_tick_ms becomes 1400 and rest_until_ms 1300 + 9 × 50 = 1750.
  next_tick_ms = next_tick_after(next_tick_ms, start_mono_ms, kMaintenanceTickMs);
  const int64_t took = std::max<int64_t>(sat_sub(end_mono_ms, start_mono_ms), 0);
  rest_until_ms = sat_add(end_mono_ms, sat_mul(took, kBusyMaintenanceRestFactor));
}

void run_polling_loop(int64_t poll_interval_ms, Clock& clock, LoopSignals& signals, LoopWork& work) {
  int64_t delay = poll_interval_ms;
  // Every wake ends with a tick; the period's ticks start a period after
  // the loop.
  const int64_t start = clock.monotonic_ms();
  MaintenancePace pace{sat_add(start, kMaintenanceTickMs), start};
  for (;;) {
    if (signals.wait(sat_add(clock.monotonic_ms(), delay), false, nullptr) == LoopEvent::Shutdown) return;
    const bool found = poll_until_idle(clock, work, pace);
    // Stored first, so that maintenance runs even when the poll found work; inside the || below it
    // would be skipped.
    const bool maintained = maintenance_tick(clock, work, pace);
    delay = next_polling_delay(delay, poll_interval_ms, found || maintained);
  }
}

void run_push_loop(Clock& clock, WakeTimes& wake_times, LoopSignals& signals, LoopWork& work) {
  // The ticker's first tick is due at once.
  const int64_t start = clock.monotonic_ms();
  MaintenancePace pace{start, start};
  poll_until_idle(clock, work, pace);
  int64_t last_poll = clock.monotonic_ms();
  auto poll_now = [&] {
    // Taken before polling, so prune works from the instant the poll began and a time that comes
    // due during a long poll is kept for a later one.
    const int64_t now_ms = clock.now_ms();
    poll_until_idle(clock, work, pace);
    wake_times.prune(now_ms);
    last_poll = clock.monotonic_ms();
  };
  for (;;) {
    const int64_t deadline =
        push_deadline_ms(clock.monotonic_ms(), last_poll, wake_times.next_wake_delay(clock.now_ms()));
    WakeDelivery delivery;
    switch (signals.wait(std::min(deadline, pace.next_tick_ms), true, &delivery)) {
      case LoopEvent::Shutdown:
        return;
      case LoopEvent::Listener:
        for (int64_t at : delivery.due_times) wake_times.schedule(at);
        if (delivery.due_now) poll_now();
        break;
      case LoopEvent::Wake:
        poll_now();
        break;
      case LoopEvent::Timeout: {
        const int64_t now = clock.monotonic_ms();
        // Checked first: when deadline and tick coincide, the poll runs now and a tick still due
        // ends the next wait at once.
        if (now >= deadline) {
          poll_now();
        } else if (now >= pace.next_tick_ms) {
          if (maintenance_tick(clock, work, pace)) poll_now();
        }
        break;
      }
    }
  }
}

}  // namespace tarvon
