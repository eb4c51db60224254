#include "core/scheduler/run_loop.h"

#include <algorithm>
#include <utility>

namespace tarvon {
namespace {

// Polls until a round finds no work; answers whether the first round did.
bool poll_until_idle(LoopWork& work) {
  const bool found = work.poll_round();
  if (found) {
    while (work.poll_round()) {
    }
  }
  return found;
}

}  // namespace

WakeDelivery delivery_from_hints(std::vector<int64_t> due_times, bool due_now_flag) {
  WakeDelivery d;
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
  return std::min(wanted, sat_add(last_poll_mono_ms, kMaxWakeDelayMs));
}

int64_t next_tick_after(int64_t tick_ms, int64_t now_mono_ms, int64_t period_ms) {
  if (now_mono_ms < tick_ms) return tick_ms;
  const int64_t missed = sat_sub(now_mono_ms, tick_ms) / period_ms;
  return sat_add(tick_ms, sat_mul(missed + 1, period_ms));
}

void run_polling_loop(int64_t poll_interval_ms, Clock& clock, LoopSignals& signals, LoopWork& work) {
  int64_t delay = poll_interval_ms;
  for (;;) {
    if (signals.wait(sat_add(clock.monotonic_ms(), delay), false, nullptr) == LoopEvent::Shutdown) return;
    const bool found = poll_until_idle(work);
    const bool maintained = work.run_maintenance();
    delay = next_polling_delay(delay, poll_interval_ms, found || maintained);
  }
}

void run_push_loop(Clock& clock, WakeTimes& wake_times, LoopSignals& signals, LoopWork& work) {
  int64_t next_tick = clock.monotonic_ms();
  poll_until_idle(work);
  int64_t last_poll = clock.monotonic_ms();
  auto poll_now = [&] {
    const int64_t now_ms = clock.now_ms();
    poll_until_idle(work);
    wake_times.prune(now_ms);
    last_poll = clock.monotonic_ms();
  };
  for (;;) {
    const int64_t deadline =
        push_deadline_ms(clock.monotonic_ms(), last_poll, wake_times.next_wake_delay(clock.now_ms()));
    WakeDelivery delivery;
    switch (signals.wait(std::min(deadline, next_tick), true, &delivery)) {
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
        if (now >= deadline) {
          poll_now();
        } else if (now >= next_tick) {
          next_tick = next_tick_after(next_tick, now, kMaintenanceTickMs);
          if (work.run_maintenance()) poll_now();
        }
        break;
      }
    }
  }
}

}  // namespace tarvon
