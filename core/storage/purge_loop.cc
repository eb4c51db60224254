#include "core/storage/purge_loop.h"

#include <algorithm>
#include <atomic>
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
  static const PurgeOptions& options() {
    static const PurgeOptions defaults;
    return current() != nullptr ? current()->options_ : defaults;
  }
  static void mark_capped() {
    if (current() != nullptr) current()->capped_ = true;
  }
  static std::string when_resumed() { return current() != nullptr ? current()->when_resumed_ : "the next purge"; }
  static const std::atomic<bool>* stop() { return current() != nullptr ? current()->stop_ : nullptr; }
  static bool stopped() {
    const std::atomic<bool>* s = stop();
    return s != nullptr && s->load();
  }
  static void add_paused(std::chrono::steady_clock::duration d) {
    if (current() != nullptr) current()->paused_ += d;
  }
};

namespace {

constexpr const char* kPurgeTarget = "tarvon_core::storage::sql_common::purge";

int64_t batch_cap() { return std::max<int64_t>(PurgeScopeAccess::options().batch_cap, 1); }

void warn_cap(uint64_t total) {
  PurgeScopeAccess::mark_capped();
  log_warn(kPurgeTarget, "purge sweep stopped at the " + std::to_string(batch_cap()) + "-batch cap after " +
                             std::to_string(total) + " rows; the backlog resumes in " +
                             PurgeScopeAccess::when_resumed());
}

// False when the scope's stop came; waits first while a test holds the
// scope's purges.
bool may_run_batch() {
  const PurgeOptions& o = PurgeScopeAccess::options();
  if (o.hold) return o.hold->pass(PurgeScopeAccess::stop());
  return !PurgeScopeAccess::stopped();
}

using SteadyClock = std::chrono::steady_clock;

// Lets writers that wait for the lock in before the next batch; in a paced
// scope that is not behind, also leaves the store to the others for as long
// as the batch that began at `batch_start` kept it busy. A stop cuts the
// pause short.
void yield_between_batches(SteadyClock::time_point batch_start) {
  const PurgeOptions& o = PurgeScopeAccess::options();
  const SteadyClock::time_point pause_start = SteadyClock::now();
  SteadyClock::duration pause = o.yield;
  if (o.paced && pause_start < o.behind_from) pause = std::max(pause, pause_start - batch_start);
  if (pause <= SteadyClock::duration::zero()) return;
  const SteadyClock::time_point until = pause_start + pause;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (auto now = pause_start; now < until && !PurgeScopeAccess::stopped(); now = SteadyClock::now()) {
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, kSlice));
  }
  PurgeScopeAccess::add_paused(SteadyClock::now() - pause_start);
}

}  // namespace

void PurgeHold::set(bool held) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = held;
  cv_.notify_all();
}

int64_t PurgeHold::waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_;
}

bool PurgeHold::pass(const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  std::unique_lock<std::mutex> lock(mu_);
  if (!held_) return !stopped();
  ++waiters_;
  // The stop is an atomic of its owner's, set without this mutex: look at it
  // again every few milliseconds.
  while (held_ && !stopped()) cv_.wait_for(lock, std::chrono::milliseconds(10));
  --waiters_;
  return !stopped();
}

PurgeScope::PurgeScope(std::string when_resumed, const std::atomic<bool>* stop, PurgeOptions options)
    : when_resumed_(std::move(when_resumed)),
      stop_(stop),
      options_(std::move(options)),
      previous_(PurgeScopeAccess::current()) {
  PurgeScopeAccess::current() = this;
}

PurgeScope::~PurgeScope() { PurgeScopeAccess::current() = previous_; }

Result<uint64_t> purge_in_batches(const std::function<Result<uint64_t>()>& batch) {
  uint64_t total = 0;
  for (int64_t left = batch_cap(); left > 0; --left) {
    if (!may_run_batch()) return total;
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
  for (int64_t left = batch_cap(); remaining != 0;) {
    if (!may_run_batch()) return total;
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
