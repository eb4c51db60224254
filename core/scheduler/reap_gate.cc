/*
 * Beats update the times and flags, and the two queries compare them with the caller's time, so
 * every time passed in must come from one monotonic clock.
 */
#include "core/scheduler/reap_gate.h"

namespace tarvon {

void ReapGate::note_failed_beat() {
  std::lock_guard<std::mutex> lock(mu_);
  beats_ = true;
  // last_ok_mono_ms_ stays as it was, so the next good beat measures the whole outage.
  failing_ = true;
}

std::optional<int64_t> ReapGate::note_beat(int64_t now_mono_ms, bool entry_was_gone, int64_t window_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  beats_ = true;
  failing_ = false;
  const int64_t gap = now_mono_ms - last_ok_mono_ms_;
  last_ok_mono_ms_ = now_mono_ms;
  // With a window of 30000 ms, a gap of 15000 starts no hold and 15001 does.
  if (gap <= window_ms / 2 && !entry_was_gone) return std::nullopt;
  hold_until_mono_ms_ = now_mono_ms + window_ms;
  return gap;
}

bool ReapGate::may_reap(int64_t now_mono_ms, int64_t window_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!beats_) return true;
  if (failing_ || now_mono_ms - last_ok_mono_ms_ > window_ms / 2) return false;
  return now_mono_ms >= hold_until_mono_ms_;
}

void ReapGate::note_entry_lost() {
  std::lock_guard<std::mutex> lock(mu_);
  lost_ = true;
}

bool ReapGate::entry_lost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

bool ReapGate::may_claim(int64_t now_mono_ms, int64_t window_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (lost_) return false;
  // Failing beats stop reaping but not claiming.
  if (!beats_ || failing_) return true;
  return now_mono_ms - last_ok_mono_ms_ <= window_ms / 2;
}

}  // namespace tarvon
