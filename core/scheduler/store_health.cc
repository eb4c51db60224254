#include "core/scheduler/store_health.h"

#include <atomic>

namespace tarvon {
namespace {

std::atomic<int64_t> limit_ms{kStoreFailureLimit.count()};

}  // namespace

std::chrono::milliseconds store_failure_limit() { return std::chrono::milliseconds(limit_ms.load()); }

void set_store_failure_limit(std::chrono::milliseconds limit) { limit_ms.store(limit.count()); }

std::string store_failure_limit_text() {
  const int64_t ms = limit_ms.load();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + " s";
}

bool StoreHealth::note_failure(const CoreError& error, int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  last_error_ = error;
  if (!failing_since_mono_ms_) failing_since_mono_ms_ = now_mono_ms;
  if (gave_up_ || now_mono_ms - *failing_since_mono_ms_ < store_failure_limit().count()) return false;
  gave_up_ = true;
  return true;
}

void StoreHealth::note_success() {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_) return;
  failing_since_mono_ms_.reset();
  last_error_.reset();
}

std::optional<CoreError> StoreHealth::gave_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!gave_up_) return std::nullopt;
  return last_error_;
}

}  // namespace tarvon
