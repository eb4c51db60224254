// StoreHealth: whether a worker's store has failed every poll round for too
// long to go on waiting.
//
// The poller notes the result of each round. While rounds fail, the first
// failure's instant and the last error are kept; a round that succeeds
// clears them. Once rounds have failed without a success for the limit
// (store_failure_limit(), 60 s), note_failure() answers true once and
// gave_up() holds the last error from then on: the run stops and reports it
// instead of idling on a store that will not answer (a file that stopped
// being a database, a server that is gone).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/core_error.h"

namespace tarvon {

inline constexpr std::chrono::milliseconds kStoreFailureLimit{60000};

// The limit in force: kStoreFailureLimit unless a test set another.
std::chrono::milliseconds store_failure_limit();
// For tests, which cannot wait a minute for a worker to give up.
void set_store_failure_limit(std::chrono::milliseconds limit);
// The limit for a message: "60 s", "0.5 s".
std::string store_failure_limit_text();

class StoreHealth {
 public:
  // True on the first failure that finds the rounds failing for the limit.
  bool note_failure(const CoreError& error, int64_t now_mono_ms);
  void note_success();
  // The last error, once the rounds failed for the limit.
  std::optional<CoreError> gave_up() const;

 private:
  mutable std::mutex mu_;
  std::optional<int64_t> failing_since_mono_ms_;
  std::optional<CoreError> last_error_;
  bool gave_up_ = false;
};

}  // namespace tarvon
