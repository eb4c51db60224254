// The push-dispatch listener of the Redis store: a thread of its own that
// subscribes to the wake channels of a worker's queues and hands each
// wake-up to its callback, so the worker claims a job the moment another
// process enqueues it instead of at its next poll.
//
// One connection of its own (never a pooled one): connect within 2 s,
// SUBSCRIBE to every channel at once, then read. After each successful
// subscribe the callback first gets a wake without a time, so the worker
// polls for anything published while nobody listened. A failure (connect,
// SUBSCRIBE refused, a broken read) is logged, error level the first time
// since the start or the last successful subscribe and debug level after
// that, and retried; meanwhile the worker keeps polling. No failure reaches
// the callback.
//
// The pause before the next try depends on what failed. A server that is
// away (restarting, refusing, gone quiet) is the store's outage: the
// listener tries again on the outage schedule every other caller of the
// store keeps (backoff.h: 100 ms doubling to 1 s, jittered), so that it is
// back within one such pause of the server answering, as the worker's
// polls are; a dial to a refusing server costs it next to nothing. A
// server that answers and refuses the subscription will refuse it again:
// 0.5 s doubling to 30 s.
//
// Destroying the listener stops it: the thread notices within one slice
// (250 ms) wherever it waits, leaves the subscription, closes its socket
// and is joined. The callback runs on the listener's thread and must not
// block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db/redis/redis_url.h"
#include "core/storage/change_watch.h"

namespace tarvon {

// A wake message's payload as a due time: an optional sign, then only
// digits, within int64; anything else (empty, "+", "12a", out of range)
// is a wake without a time.
std::optional<int64_t> parse_wake_payload(std::string_view payload);

struct WakeListenerTimings {
  std::chrono::milliseconds connect{2000};
  // How long one read waits before the listener looks whether it should
  // stop; an idle subscription is no failure.
  std::chrono::milliseconds read_slice{250};
  // The pauses after a refused subscription.
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds max_pause{30000};
  // The slices a pause is waited in, so a stop is noticed within one.
  std::chrono::milliseconds pause_slice{250};
};

class RedisWakeListener final : public ChangeWatch {
 public:
  using OnWake = std::function<void(std::optional<int64_t>)>;
  RedisWakeListener(RedisSettings settings, std::vector<std::string> channels, OnWake on_wake,
                    WakeListenerTimings timings = {});
  ~RedisWakeListener() override;
  RedisWakeListener(const RedisWakeListener&) = delete;
  RedisWakeListener& operator=(const RedisWakeListener&) = delete;

 private:
  void run();

  RedisSettings settings_;
  std::vector<std::string> channels_;
  OnWake on_wake_;
  WakeListenerTimings timings_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarvon
