/*
 * Keeps, for each thread, a pointer to the innermost scope's bounds, from which the wait functions
 * work out when a store call must give up. Scopes form a stack: a constructor saves the pointer
 * and installs its own bounds, and the destructor puts the saved one back, so scopes must end in
 * reverse order on the thread that made them. Inherited bounds are copied when a scope is made,
 * while the shared instant is read anew at each look, because another thread may move it earlier
 * during a wait.
 */
#include "core/base/call_deadline.h"

#include <algorithm>
#include <utility>

namespace tarvon {

namespace {

thread_local const ScopedCallDeadline::Bound* installed = nullptr;

int64_t ns_of(CallDeadline::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void CallDeadline::set_at_most(Clock::time_point at) {
  const int64_t wanted = ns_of(at);
  int64_t current = at_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the loop also ends when another thread has meanwhile
  // set an earlier instant.
  while (wanted < current && !at_ns_.compare_exchange_weak(current, wanted, std::memory_order_release)) {
  }
}

std::optional<CallDeadline::Clock::time_point> CallDeadline::at() const {
  const int64_t ns = at_ns_.load(std::memory_order_acquire);
  if (ns == kNone) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Needs no case for an unset instant: kNone is the largest int64_t, which a real clock reading
// does not reach.
bool CallDeadline::passed(Clock::time_point now) const { return ns_of(now) >= at_ns_.load(std::memory_order_acquire); }

std::chrono::milliseconds wait_for_write_of(std::chrono::milliseconds small_calls, uint64_t bytes) {
  constexpr uint64_t kPace = kSlowestWriteBytesPerSecond;
  // Whole milliseconds, rounded up; no size a store takes comes near a day.
  constexpr uint64_t kAtMostMs = 24ull * 3600 * 1000;
  // Splitting off the remainder avoids overflow in bytes * 1000. One byte gives 0 + (1000 +
  // 4194303) / 4194304 = 1 ms.
  const uint64_t ms = bytes / kPace * 1000 + (bytes % kPace * 1000 + kPace - 1) / kPace;
  return small_calls + std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kAtMostMs)));
}

// Inherits nothing from the enclosing scope. self_ borrows the pointer from shared_, so shared_
// must stay declared before it.
ScopedCallDeadline::ScopedCallDeadline(std::shared_ptr<const CallDeadline> shared,
                                       std::optional<std::chrono::milliseconds> per_wait)
    : previous_(installed), shared_(std::move(shared)), self_{shared_.get(), per_wait, std::nullopt, std::nullopt} {
  installed = &self_;
}

ScopedCallDeadline::ScopedCallDeadline(std::chrono::milliseconds per_wait)
    : previous_(installed),
      self_{previous_ != nullptr ? previous_->shared : nullptr,
            previous_ != nullptr && previous_->per_wait ? std::min(*previous_->per_wait, per_wait) : per_wait,
            previous_ != nullptr ? previous_->ends_by : std::nullopt, std::nullopt} {
  // The enclosing scope keeps the shared instant alive: this one ends first.
  installed = &self_;
}

ScopedCallDeadline::ScopedCallDeadline(CallDeadline::Clock::time_point ends_by)
    : previous_(installed),
      self_{previous_ != nullptr ? previous_->shared : nullptr,
            previous_ != nullptr ? previous_->per_wait : std::nullopt,
            previous_ != nullptr && previous_->ends_by ? std::min(*previous_->ends_by, ends_by) : ends_by,
            std::nullopt} {
  installed = &self_;
}

ScopedCallDeadline::~ScopedCallDeadline() { installed = previous_; }

namespace call_deadline {

bool bounded() { return installed != nullptr; }

std::optional<Clock::time_point> wait_end(Clock::time_point began) {
  const ScopedCallDeadline::Bound* b = installed;
  if (b == nullptr) return std::nullopt;
  std::optional<Clock::time_point> end;
  if (b->per_wait) end = began + *b->per_wait;
  if (b->ends_by && (!end || *b->ends_by < *end)) end = b->ends_by;
  if (b->shared != nullptr) {
    if (auto at = b->shared->at(); at && (!end || *at < *end)) end = at;
  }
  return end;
}

bool wait_over(Clock::time_point began, Clock::time_point now) {
  auto end = wait_end(began);
  if (!end || now < *end) return false;
  const ScopedCallDeadline::Bound* b = installed;
  // `b` cannot be null here, since wait_end gave an instant. When the shared instant has passed as
  // well, the wait counts as stopped and is not noted.
  if (b->shared == nullptr || !b->shared->passed(now)) {
    // Waits may be reported out of order, so the earliest start is kept.
    if (!b->cut_since || began < *b->cut_since) b->cut_since = began;
  }
  return true;
}

bool stopped(Clock::time_point now) {
  const ScopedCallDeadline::Bound* b = installed;
  return b != nullptr && b->shared != nullptr && b->shared->passed(now);
}

std::optional<Clock::time_point> cut_since() {
  const ScopedCallDeadline::Bound* b = installed;
  return b == nullptr ? std::nullopt : b->cut_since;
}

Clock::time_point next_look(Clock::time_point began, Clock::time_point own_end) {
  if (installed == nullptr) return own_end;
  // Sleeping in short steps lets a wait notice a shared instant set after it began: with 3 s left,
  // it looks again after 20 ms.
  Clock::time_point at = std::min(own_end, Clock::now() + kCallDeadlineLookEvery);
  if (auto end = wait_end(began)) at = std::min(at, *end);
  return at;
}

}  // namespace call_deadline

}  // namespace tarvon
