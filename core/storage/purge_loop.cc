#include "core/storage/purge_loop.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <utility>

#include "core/base/log.h"

namespace tarvon {
namespace {

constexpr const char* kPurgeTarget = "tarvon_core::storage::sql_common::purge";

void warn_cap(uint64_t total) {
  log_warn(kPurgeTarget, "purge sweep stopped at the " + std::to_string(kPurgeBatchCap) + "-batch cap after " +
                             std::to_string(total) + " rows; the backlog resumes next tick");
}

std::atomic<int64_t> yield_us{kPurgeYield.count()};

// Lets writers that wait for the lock in before the next batch.
void yield_between_batches() {
  const int64_t us = yield_us.load();
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace

std::chrono::microseconds purge_yield() { return std::chrono::microseconds(yield_us.load()); }

void set_purge_yield(std::chrono::microseconds pause) { yield_us.store(pause.count()); }

Result<uint64_t> purge_in_batches(const std::function<Result<uint64_t>()>& batch) {
  uint64_t total = 0;
  for (int64_t left = kPurgeBatchCap; left > 0; --left) {
    auto deleted = batch();
    if (!deleted) return fail(std::move(deleted.error()));
    total += *deleted;
    if (*deleted < static_cast<uint64_t>(kPurgeBatchRows)) return total;
    if (left > 1) yield_between_batches();
  }
  warn_cap(total);
  return total;
}

Result<uint64_t> purge_in_batches_limited(int64_t limit, const std::function<Result<uint64_t>(int64_t rows)>& batch) {
  int64_t remaining = std::max<int64_t>(limit, 0);
  uint64_t total = 0;
  for (int64_t left = kPurgeBatchCap; remaining != 0;) {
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
    if (remaining != 0) yield_between_batches();
  }
  return total;
}

}  // namespace tarvon
