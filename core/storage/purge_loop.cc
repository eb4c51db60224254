#include "core/storage/purge_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/base/log.h"

namespace tarvon {

// The running thread's scope, for the loop's reads and writes.
class PurgeScopeAccess {
 public:
  static PurgeScope*& current() {
    thread_local PurgeScope* scope = nullptr;
    return scope;
  }
  static void mark_capped() {
    if (current() != nullptr) current()->capped_ = true;
  }
  static std::string when_resumed() { return current() != nullptr ? current()->when_resumed_ : "the next purge"; }
  static bool stopped() {
    const PurgeScope* s = current();
    return s != nullptr && s->stop_ != nullptr && s->stop_->load();
  }
  static bool paced() { return current() != nullptr && current()->pace_ == PurgePace::Paced; }
  static void add_paused(std::chrono::steady_clock::duration d) {
    if (current() != nullptr) current()->paused_ += d;
  }
};

namespace {

constexpr const char* kPurgeTarget = "tarvon_core::storage::sql_common::purge";

void warn_cap(uint64_t total) {
  PurgeScopeAccess::mark_capped();
  log_warn(kPurgeTarget, "purge sweep stopped at the " + std::to_string(purge_batch_cap()) + "-batch cap after " +
                             std::to_string(total) + " rows; the backlog resumes in " +
                             PurgeScopeAccess::when_resumed());
}

std::atomic<int64_t> yield_us{kPurgeYield.count()};
std::atomic<int64_t> batch_cap{kPurgeBatchCap};

struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int64_t waiters = 0;
};

Hold& hold() {
  static Hold h;
  return h;
}

// Waits while a test holds the purges; false when the scope's stop came.
bool pass_hold() {
  Hold& h = hold();
  std::unique_lock<std::mutex> lock(h.mu);
  if (!h.held) return !PurgeScopeAccess::stopped();
  ++h.waiters;
  h.cv.notify_all();
  while (h.held && !PurgeScopeAccess::stopped()) h.cv.wait_for(lock, std::chrono::milliseconds(10));
  --h.waiters;
  return !PurgeScopeAccess::stopped();
}

using SteadyClock = std::chrono::steady_clock;

// Lets writers that wait for the lock in before the next batch; in a paced
// scope, also leaves the store to the others for as long as the batch that
// began at `batch_start` kept it busy. A stop cuts the pause short.
void yield_between_batches(SteadyClock::time_point batch_start) {
  const SteadyClock::time_point pause_start = SteadyClock::now();
  SteadyClock::duration pause = std::chrono::microseconds(yield_us.load());
  if (PurgeScopeAccess::paced()) pause = std::max(pause, pause_start - batch_start);
  if (pause <= SteadyClock::duration::zero()) return;
  const SteadyClock::time_point until = pause_start + pause;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (auto now = pause_start; now < until && !PurgeScopeAccess::stopped(); now = SteadyClock::now()) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, kSlice));
  }
  PurgeScopeAccess::add_paused(SteadyClock::now() - pause_start);
}

}  // namespace

PurgeScope::PurgeScope(std::string when_resumed, const std::atomic<bool>* stop, PurgePace pace)
    : when_resumed_(std::move(when_resumed)), stop_(stop), pace_(pace), previous_(PurgeScopeAccess::current()) {
  PurgeScopeAccess::current() = this;
}

PurgeScope::~PurgeScope() { PurgeScopeAccess::current() = previous_; }

std::chrono::microseconds purge_yield() { return std::chrono::microseconds(yield_us.load()); }

void set_purge_yield(std::chrono::microseconds pause) { yield_us.store(pause.count()); }

int64_t purge_batch_cap() { return batch_cap.load(); }

void set_purge_batch_cap(int64_t batches) { batch_cap.store(std::max<int64_t>(batches, 1)); }

void set_purge_hold(bool held) {
  Hold& h = hold();
  std::lock_guard<std::mutex> lock(h.mu);
  h.held = held;
  h.cv.notify_all();
}

int64_t purge_hold_waiters() {
  Hold& h = hold();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.waiters;
}

Result<uint64_t> purge_in_batches(const std::function<Result<uint64_t>()>& batch) {
  uint64_t total = 0;
  for (int64_t left = purge_batch_cap(); left > 0; --left) {
    if (!pass_hold()) return total;
    const SteadyClock::time_point start = SteadyClock::now();
    auto deleted = batch();
    if (!deleted) return fail(std::move(deleted.error()));
    total += *deleted;
    if (*deleted < static_cast<uint64_t>(kPurgeBatchRows)) return total;
    if (left > 1) yield_between_batches(start);
  }
  warn_cap(total);
  return total;
}

Result<uint64_t> purge_in_batches_limited(int64_t limit, const std::function<Result<uint64_t>(int64_t rows)>& batch) {
  int64_t remaining = std::max<int64_t>(limit, 0);
  uint64_t total = 0;
  for (int64_t left = purge_batch_cap(); remaining != 0;) {
    if (!pass_hold()) return total;
    const SteadyClock::time_point start = SteadyClock::now();
    auto deleted = batch(std::min(remaining, kPurgeBatchRows));
    if (!deleted) return fail(std::move(deleted.error()));
    total += *deleted;
    if (*deleted < static_cast<uint64_t>(kPurgeBatchRows)) break;
    remaining = *deleted >= static_cast<uint64_t>(remaining) ? 0 : remaining - static_cast<int64_t>(*deleted);
    // A budget that the last allowed batch used up leaves no backlog to
    // warn about.
    if (--left == 0 && remaining != 0) {
      warn_cap(total);
      break;
    }
    if (remaining != 0) yield_between_batches(start);
  }
  return total;
}

}  // namespace tarvon
