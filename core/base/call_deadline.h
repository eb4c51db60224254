// Store calls that give up at a deadline.
//
// A CallDeadline is an instant on the steady clock that several threads
// share, none at first; it is set (only ever earlier) while calls may be
// waiting. A thread installs one for the store calls it makes
// (ScopedCallDeadline), with an optional bound of its own on each single
// wait, or an instant of its own by which every wait under the scope ends
// (a poll round's bound, however many calls the round makes). The
// drivers' waits (SQLite's busy handler and busy retries, a
// PostgreSQL statement's answer, a pool's wait for a free connection) end
// once the wait's own bound or the shared instant has passed, and the call
// fails as the driver fails a busy database, a cancelled statement or an
// exhausted pool: a failure that passes, which the caller treats like any
// other. A thread with nothing installed waits as its drivers always did.
//
// A worker run uses it so that a stop bounds waits for a lock too: after
// the stop its claims give up at once and the writes of its outcomes at
// the drain bound, and its supervising thread never waits long enough in
// one call to keep Python from handling a signal.
//
// A scope remembers when the earliest wait that its own bound (not the
// shared instant) ended began: the first call that went unanswered, from
// which an outage counts.
//
// Thread-safe: CallDeadline is atomic; the installed bound is per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace tarvon {

class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Moves the instant to `at` unless it is already earlier.
  void set_at_most(Clock::time_point at);
  std::optional<Clock::time_point> at() const;
  bool passed(Clock::time_point now = Clock::now()) const;

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> at_ns_{kNone};
};

// How often a wait under an installed bound looks at the shared instant
// again, which may have been set since the wait began.
inline constexpr std::chrono::milliseconds kCallDeadlineLookEvery{20};

// The pace a per-wait bound allows a large write (a task's result, a
// payload) at least: a store on a loaded machine takes a 64 MiB row in a
// second or two, and a bound meant for small calls would cut it again at
// every try.
inline constexpr uint64_t kSlowestWriteBytesPerSecond = 4ull * 1024 * 1024;

// The per-wait bound of a call that writes `bytes`: `small_calls` (the
// bound of calls that carry little), plus the time those bytes take at
// kSlowestWriteBytesPerSecond.
std::chrono::milliseconds wait_for_write_of(std::chrono::milliseconds small_calls, uint64_t bytes);

// Installs `shared` (none: no shared instant) and `per_wait` for the
// calling thread's store calls until destroyed; the previous ones come
// back then.
class ScopedCallDeadline {
 public:
  ScopedCallDeadline(std::shared_ptr<const CallDeadline> shared,
                     std::optional<std::chrono::milliseconds> per_wait = std::nullopt);
  // Bounds each wait by `per_wait` too (or the shorter bound installed
  // already), keeping the shared instant the thread has installed.
  explicit ScopedCallDeadline(std::chrono::milliseconds per_wait);
  // Ends every wait under the scope by `ends_by` too (or the earlier
  // instant installed already), keeping what the thread has installed.
  explicit ScopedCallDeadline(CallDeadline::Clock::time_point ends_by);
  ~ScopedCallDeadline();
  ScopedCallDeadline(const ScopedCallDeadline&) = delete;
  ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

  // When the earliest wait that this scope's own bound ended began; none
  // while no wait was ended so, or only by the shared instant.
  std::optional<CallDeadline::Clock::time_point> cut_since() const { return self_.cut_since; }

  // What a thread has installed.
  struct Bound {
    const CallDeadline* shared = nullptr;
    std::optional<std::chrono::milliseconds> per_wait;
    std::optional<CallDeadline::Clock::time_point> ends_by;
    // Noted by the waits (wait_over), which see the scope as const.
    mutable std::optional<CallDeadline::Clock::time_point> cut_since;
  };

 private:
  const Bound* previous_;
  std::shared_ptr<const CallDeadline> shared_;
  Bound self_;
};

namespace call_deadline {

using Clock = std::chrono::steady_clock;

// Whether the calling thread has a bound installed.
bool bounded();
// The instant a wait that began at `began` must end by (the earliest of the
// thread's per-wait bound, its scope's instant and its shared instant);
// none without a bound.
std::optional<Clock::time_point> wait_end(Clock::time_point began);
// Whether that instant has passed: the wait gives up. A wait ended by the
// thread's own bound rather than the shared instant is noted in the scope
// (ScopedCallDeadline::cut_since).
bool wait_over(Clock::time_point began, Clock::time_point now = Clock::now());
// Whether the shared instant the calling thread has installed has passed
// (a stop: what fails now may have failed for it).
bool stopped(Clock::time_point now = Clock::now());
// The innermost scope's cut_since; none without a scope.
std::optional<Clock::time_point> cut_since();
// The instant a wait that began at `began`, and may last until `own_end`
// by its own rule, sleeps until before it looks again: `own_end` without a
// bound, else the earlier of `own_end`, the wait's end and the next look.
Clock::time_point next_look(Clock::time_point began, Clock::time_point own_end);

}  // namespace call_deadline

}  // namespace tarvon
