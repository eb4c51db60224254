#include "core/scheduler/store_health.h"

#include "core/base/backoff.h"

namespace tarvon {

// The drivers judge their own errors where they make them (StoreCondition);
// what is left to say here is what the error kinds mean.

StoreFailure classify_store_failure(const CoreError& error) {
  return error.store_condition().lasting ? StoreFailure::Lasting : StoreFailure::Passing;
}

bool store_failure_passes(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Storage:
    case CoreError::Kind::Pool:
    case CoreError::Kind::Redis:
    case CoreError::Kind::Timeout:
      return true;
    default:
      // The Redis store's connections that could not be opened.
      return error.store_condition().unavailable;
  }
}

bool store_unavailable(const CoreError& error) {
  return error.kind() == CoreError::Kind::Pool || error.store_condition().unavailable;
}

StoreHealth::Verdict StoreHealth::note_failure(const CoreError& error, int64_t now_mono_ms, uint64_t random) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!gave_up_) last_error_ = error;
  ++failures_;
  next_try_mono_ms_ = now_mono_ms + outage_pause(failures_, random).count();
  if (gave_up_) return Verdict::OutageGoesOn;
  if (classify_store_failure(error) == StoreFailure::Lasting) {
    if (++lasting_ < kLastingFailurePasses) return Verdict::Lasting;
    gave_up_ = true;
    gave_up_polling_ = true;
    return Verdict::Stop;
  }
  lasting_ = 0;
  if (!failing_since_mono_ms_) failing_since_mono_ms_ = now_mono_ms;
  if (!reported_) {
    reported_ = true;
    next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
    return Verdict::OutageStarts;
  }
  if (now_mono_ms >= next_report_mono_ms_) {
    next_report_mono_ms_ = now_mono_ms + kOutageReportEvery.count();
    return Verdict::OutageReport;
  }
  return Verdict::OutageGoesOn;
}

std::optional<int64_t> StoreHealth::note_success(int64_t now_mono_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_) return std::nullopt;
  std::optional<int64_t> ended;
  if (reported_ && failing_since_mono_ms_) ended = now_mono_ms - *failing_since_mono_ms_;
  failures_ = 0;
  lasting_ = 0;
  failing_since_mono_ms_.reset();
  next_try_mono_ms_ = 0;
  reported_ = false;
  last_error_.reset();
  return ended;
}

bool StoreHealth::may_try(int64_t now_mono_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_mono_ms >= next_try_mono_ms_;
}

int64_t StoreHealth::outage_ms(int64_t now_mono_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return failing_since_mono_ms_ ? now_mono_ms - *failing_since_mono_ms_ : 0;
}

void StoreHealth::stop(const CoreError& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (gave_up_) return;
  gave_up_ = true;
  last_error_ = error;
}

bool StoreHealth::gave_up_polling() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gave_up_polling_;
}

std::optional<CoreError> StoreHealth::gave_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!gave_up_) return std::nullopt;
  return last_error_;
}

}  // namespace tarvon
