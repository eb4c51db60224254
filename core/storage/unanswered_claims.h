// UnansweredClaims: the claims of calls whose answer was lost (the
// connection dropped around the claim's commit, so the store may have taken
// it) that could not be put back when the loss was seen, because the store
// was not reachable then.
//
// Left alone, their jobs would stay running under an owner that is alive
// (so never an orphan) and never dispatched them. A store keeps them here
// and tries them again before each later claim of any caller, until they
// are put back; a put-back changes a job only while the lost call's own
// claim (owner and epoch) still holds it, so trying again is always safe.
// What a process still keeps when it exits stays claimed by its owner, for
// orphan recovery once that owner's heartbeat is old.
//
// Thread-safe: one mutex, never held across a put-back.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fork_guard.h"
#include "core/base/core_error.h"
#include "core/base/log.h"

namespace tarvon {

template <typename Claims>
class UnansweredClaims {
 public:
  // Keeps `claims`, whose put-back failed with `why`. A store that is away
  // fails the claim with it too, and the worker's store health tells that
  // outage once: the line is DEBUG then.
  void keep(Claims claims, const CoreError& why, std::string_view log_target) {
    const bool away = why.kind() == CoreError::Kind::Pool || why.store_condition().unavailable;
    log(away ? LogLevel::Debug : LogLevel::Warn, log_target,
        "jobs claimed by a call whose answer was lost could not be put back yet; trying again before the next "
        "claim: " + why.message());
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(claims));
    any_.store(true, std::memory_order_release);
  }

  // Tries every kept set with `put_back` (Result<void>(const Claims&)),
  // keeping those that fail again. Costs one atomic load when none is kept.
  template <typename PutBack>
  void retry(PutBack&& put_back, std::string_view log_target) {
    if (!any_.load(std::memory_order_acquire)) return;
    std::vector<Claims> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due.swap(kept_);
      any_.store(false, std::memory_order_release);
    }
    std::vector<Claims> failed;
    for (Claims& claims : due) {
      if (put_back(claims)) {
        log_info(log_target, "jobs claimed by a call whose answer was lost were put back");
        continue;
      }
      failed.push_back(std::move(claims));
    }
    if (failed.empty()) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (Claims& claims : failed) kept_.push_back(std::move(claims));
    any_.store(true, std::memory_order_release);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size();
  }

 private:
  mutable std::mutex mu_;
  // Taken around a fork (fork_guard.h), so that a child finds it free.
  fork_guard::Enrolled fork_enrolled_{mu_};
  std::vector<Claims> kept_;
  std::atomic<bool> any_{false};
};

}  // namespace tarvon
