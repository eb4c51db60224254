#include "core/scheduler/upkeep.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/thread_name.h"

namespace tarvon {

using SteadyClock = std::chrono::steady_clock;

std::optional<std::chrono::milliseconds> retention_behind_after(const RetentionWindows& w) {
  std::optional<int64_t> shortest;
  for (const std::optional<int64_t>& window : {w.archived_jobs_ttl_ms, w.dead_letter_ttl_ms, w.task_logs_ttl_ms,
                                                w.task_metrics_ttl_ms, w.job_errors_ttl_ms}) {
    if (window && *window >= 0 && (!shortest || *window < *shortest)) shortest = *window;
  }
  if (!shortest) return std::nullopt;
  return std::max(std::chrono::milliseconds(*shortest / 2), kRetentionBehindFloor);
}

Upkeep::Upkeep(Pass pass, std::shared_ptr<const CallDeadline> deadline, UpkeepOptions options, Leave leave)
    : pass_(std::move(pass)),
      deadline_(std::move(deadline)),
      options_(std::move(options)),
      leave_(std::move(leave)),
      caught_up_at_(options_.caught_up_at.value_or(SteadyClock::now())) {
  thread_ = std::thread([this] { run(); });
}

Upkeep::~Upkeep() {
  request_stop();
  join();
}

void Upkeep::request() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requested_ = true;
  }
  cv_.notify_all();
}

void Upkeep::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
}

void Upkeep::join() {
  std::lock_guard<std::mutex> lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

UpkeepPassCounts Upkeep::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool Upkeep::wait_for_work(Why& why) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_.load()) return false;
    // The pass that goes on with the last one's work comes at its time; a
    // request meanwhile is served by it.
    if (next_at_) {
      if (SteadyClock::now() >= *next_at_) {
        next_at_.reset();
        requested_ = false;
        why = next_why_;
        return true;
      }
      cv_.wait_until(lock, *next_at_);
      continue;
    }
    if (requested_) {
      requested_ = false;
      why = Why::Requested;
      return true;
    }
    cv_.wait(lock);
  }
}

UpkeepOptions::TimePoint Upkeep::behind_from() const {
  using TimePoint = UpkeepOptions::TimePoint;
  if (!options_.behind_after) return TimePoint::max();
  const auto after = std::max(*options_.behind_after, TimePoint::duration::zero());
  // Saturating: a bound past the clock's range is never reached.
  if (caught_up_at_ > TimePoint::max() - after) return TimePoint::max();
  return caught_up_at_ + after;
}

// What the cap warning of a pass on this thread says about the backlog.
std::string Upkeep::when_resumed() const {
  const std::string pause = std::to_string(options_.catch_up_pause.count()) + "ms";
  return "the next retention pass, after a rest as long as this one's batches took (at least " + pause +
         "), or of " + pause + " while the purge is behind its windows";
}

std::optional<std::chrono::milliseconds> Upkeep::ask_headroom() const {
  if (!options_.headroom) return std::nullopt;
  return options_.headroom();
}

void Upkeep::run_pass(Why why) {
  // The store is asked before a pass only when the last one was elected:
  // another worker's purge is that worker's to judge.
  if (last_elected_) {
    const auto headroom = ask_headroom();
    kept_behind_ = headroom && headroom->count() <= 0;
  }
  const auto start = SteadyClock::now();
  const auto behind_at = kept_behind_ ? start : behind_from();
  {
    std::lock_guard<std::mutex> lock(mu_);
    switch (why) {
      case Why::Requested: ++counts_.requested; break;
      case Why::CatchUp: ++counts_.catch_up; break;
      case Why::FollowUp: ++counts_.follow_up; break;
    }
    if (start >= behind_at) ++counts_.behind;
  }
  RetentionPassOutcome outcome;
  std::chrono::steady_clock::duration paused{};
  {
    // Paced until the purge is behind: then the purges pause only for
    // their yield.
    PurgeOptions purge = options_.purge;
    purge.paced = true;
    purge.behind_from = behind_at;
    const PurgeScope scope(when_resumed(), &stop_, std::move(purge));
    outcome = pass_();
    outcome.capped = outcome.capped || scope.capped();
    paused = scope.paused();
  }
  elected_ = elected_ || outcome.elected;
  last_elected_ = outcome.elected;
  std::optional<std::chrono::milliseconds> headroom;
  // A stopped run's pass asks nothing more of the store.
  if (outcome.elected && !stop_.load()) headroom = ask_headroom();
  kept_behind_ = headroom && headroom->count() <= 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.paused += paused;
  }
  // A pass under its caps caught up with the rows past the windows as they
  // stood at its start, unless the store still keeps too much.
  if (!outcome.capped && !kept_behind_) caught_up_at_ = start;
  if (!outcome.capped && outcome.deleted == 0) return;
  const auto end = SteadyClock::now();
  SteadyClock::duration rest;
  if (kept_behind_ || end >= behind_from()) {
    // Behind: the next pass comes as soon as the others had a moment.
    rest = options_.catch_up_pause;
  } else {
    // The next pass waits as long as this one worked: the store does the
    // purge's work at most about a third of the time, so that on a store
    // short of capacity the workers' claims keep the rest.
    const std::chrono::milliseconds least = outcome.capped ? options_.catch_up_pause : options_.follow_up_pause;
    rest = std::max<SteadyClock::duration>(end - start - paused, least);
    // Before the store keeps its windows plus half of behind_after.
    if (headroom && options_.behind_after) {
      const auto due = *headroom - std::chrono::duration_cast<std::chrono::milliseconds>(*options_.behind_after / 2);
      rest = std::min<SteadyClock::duration>(rest, std::max<SteadyClock::duration>(due, options_.catch_up_pause));
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  next_at_ = end + rest;
  next_why_ = outcome.capped ? Why::CatchUp : Why::FollowUp;
}

void Upkeep::run() {
  name_this_thread("tarvon-upkeep");
  {
    const ScopedCallDeadline bounded(deadline_);
    Why why = Why::Requested;
    while (wait_for_work(why)) run_pass(why);
  }
  if (!elected_ || !leave_) return;
  // The run's deadline has passed with its stop: the lock is given up
  // under a short bound of its own, so that a store that does not answer
  // holds the stop up at most that long.
  auto bound = std::make_shared<CallDeadline>();
  bound->set_at_most(SteadyClock::now() + kUpkeepLeaveBound);
  const ScopedCallDeadline leaving(bound);
  leave_();
}

}  // namespace tarvon
