// deadline_after: the steady-clock instant `timeout` from now, saturating at
// the clock's largest instant so that "wait practically forever" timeouts
// such as milliseconds::max() never overflow. A negative timeout gives an
// instant already past.
#pragma once

#include <chrono>

namespace tarvon {

inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
  if (timeout >= room) return steady_clock::time_point::max();
  if (timeout.count() < 0) return now;
  return now + timeout;
}

}  // namespace tarvon
