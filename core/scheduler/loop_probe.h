// LoopProbe: what the run loop's waits tell whoever watches the loop (a
// test): how many times it went to sleep with no signal or delivery left to
// take and its deadline ahead. A nudge makes a sleeping loop look at its
// sources and its clock again, which changes nothing when nothing came.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/notify.h"

namespace tarvon {

class LoopProbe {
 public:
  LoopProbe() = default;
  LoopProbe(const LoopProbe&) = delete;
  LoopProbe& operator=(const LoopProbe&) = delete;

  uint64_t sleeps() const { return sleeps_.load(); }
  void nudge() { nudge_->notify(); }
  void note_sleep() { sleeps_.fetch_add(1); }
  const std::shared_ptr<Notify>& nudge_signal() const { return nudge_; }

 private:
  std::atomic<uint64_t> sleeps_{0};
  std::shared_ptr<Notify> nudge_ = std::make_shared<Notify>();
};

}  // namespace tarvon
