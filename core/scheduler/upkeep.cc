#include "core/scheduler/upkeep.h"

#include <algorithm>
#include <utility>

#include "core/base/thread_name.h"
#include "core/storage/purge_loop.h"

namespace tarvon {
namespace {

std::atomic<int64_t> catch_up_pause_ms{kRetentionCatchUpPause.count()};
std::atomic<int64_t> follow_up_pause_ms{kRetentionFollowUpPause.count()};
std::atomic<uint64_t> requested_passes{0};
std::atomic<uint64_t> catch_up_passes{0};
std::atomic<uint64_t> follow_up_passes{0};

// What the cap warning of a pass on this thread says about the backlog.
std::string when_resumed() {
  return "the next retention pass, after a rest as long as this one's batches took (at least " +
         std::to_string(catch_up_pause().count()) + "ms)";
}

}  // namespace

std::chrono::milliseconds catch_up_pause() { return std::chrono::milliseconds(catch_up_pause_ms.load()); }

void set_catch_up_pause(std::chrono::milliseconds pause) { catch_up_pause_ms.store(std::max<int64_t>(pause.count(), 0)); }

std::chrono::milliseconds follow_up_pause() { return std::chrono::milliseconds(follow_up_pause_ms.load()); }

void set_follow_up_pause(std::chrono::milliseconds pause) {
  follow_up_pause_ms.store(std::max<int64_t>(pause.count(), 0));
}

UpkeepPassCounts upkeep_pass_counts() {
  return UpkeepPassCounts{requested_passes.load(), catch_up_passes.load(), follow_up_passes.load()};
}

Upkeep::Upkeep(Pass pass, std::shared_ptr<const CallDeadline> deadline)
    : pass_(std::move(pass)), deadline_(std::move(deadline)) {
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

bool Upkeep::wait_for_work(Why& why) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_.load()) return false;
    // The pass that goes on with the last one's work comes at its time; a
    // request meanwhile is served by it.
    if (next_at_) {
      if (std::chrono::steady_clock::now() >= *next_at_) {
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

void Upkeep::run_pass(Why why) {
  switch (why) {
    case Why::Requested: requested_passes.fetch_add(1); break;
    case Why::CatchUp: catch_up_passes.fetch_add(1); break;
    case Why::FollowUp: follow_up_passes.fetch_add(1); break;
  }
  const auto start = std::chrono::steady_clock::now();
  RetentionPassOutcome outcome;
  std::chrono::steady_clock::duration paused{};
  {
    // Paced: the purges pause after each batch as long as it took.
    const PurgeScope scope(when_resumed(), &stop_, PurgePace::Paced);
    outcome = pass_();
    outcome.capped = outcome.capped || scope.capped();
    paused = scope.paused();
  }
  if (!outcome.capped && outcome.deleted == 0) return;
  // And the next pass waits as long as this one worked: the store does the
  // purge's work at most about a third of the time, so that on a store short
  // of capacity the workers' claims keep the rest.
  const auto end = std::chrono::steady_clock::now();
  const std::chrono::milliseconds least = outcome.capped ? catch_up_pause() : follow_up_pause();
  std::lock_guard<std::mutex> lock(mu_);
  next_at_ = end + std::max<std::chrono::steady_clock::duration>(end - start - paused, least);
  next_why_ = outcome.capped ? Why::CatchUp : Why::FollowUp;
}

void Upkeep::run() {
  name_this_thread("tarvon-upkeep");
  const ScopedCallDeadline bounded(deadline_);
  Why why = Why::Requested;
  while (wait_for_work(why)) run_pass(why);
}

}  // namespace tarvon
