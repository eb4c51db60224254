#include "core/scheduler/upkeep.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "core/storage/purge_loop.h"

namespace tarvon {
namespace {

std::atomic<int64_t> catch_up_pause_ms{kRetentionCatchUpPause.count()};
std::atomic<uint64_t> requested_passes{0};
std::atomic<uint64_t> catch_up_passes{0};

// What the cap warning of a pass on this thread says about the backlog.
std::string when_resumed() {
  return "the next retention pass, after a rest as long as this one ran (at least " +
         std::to_string(catch_up_pause().count()) + "ms)";
}

}  // namespace

std::chrono::milliseconds catch_up_pause() { return std::chrono::milliseconds(catch_up_pause_ms.load()); }

void set_catch_up_pause(std::chrono::milliseconds pause) { catch_up_pause_ms.store(std::max<int64_t>(pause.count(), 0)); }

UpkeepPassCounts upkeep_pass_counts() { return UpkeepPassCounts{requested_passes.load(), catch_up_passes.load()}; }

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

bool Upkeep::wait_for_work(bool& catch_up) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop_.load()) return false;
    // A capped pass's backlog goes on at its time; a request meanwhile is
    // served by that pass.
    if (catch_up_at_) {
      if (std::chrono::steady_clock::now() >= *catch_up_at_) {
        catch_up_at_.reset();
        requested_ = false;
        catch_up = true;
        return true;
      }
      cv_.wait_until(lock, *catch_up_at_);
      continue;
    }
    if (requested_) {
      requested_ = false;
      catch_up = false;
      return true;
    }
    cv_.wait(lock);
  }
}

void Upkeep::run_pass(bool catch_up) {
  (catch_up ? catch_up_passes : requested_passes).fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  bool capped = false;
  {
    const PurgeScope scope(when_resumed(), &stop_);
    capped = pass_() || scope.capped();
  }
  if (!capped) return;
  const auto end = std::chrono::steady_clock::now();
  const auto rest = std::max<std::chrono::steady_clock::duration>(end - start, catch_up_pause());
  std::lock_guard<std::mutex> lock(mu_);
  catch_up_at_ = end + rest;
}

void Upkeep::run() {
  pthread_setname_np(pthread_self(), "tarvon-upkeep");
  const ScopedCallDeadline bounded(deadline_);
  bool catch_up = false;
  while (wait_for_work(catch_up)) run_pass(catch_up);
}

}  // namespace tarvon
