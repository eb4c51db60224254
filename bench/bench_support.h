// What the C++ benches share: the elapsed time of a measured run, the exit
// on a failed store call, and the job the enqueue benches write.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/clock.h"
#include "core/base/core_error.h"
#include "core/storage/enqueue_request.h"

namespace bench_support {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A bench cannot go on past a failed store call: says which and exits 1.
[[noreturn]] inline void die(const std::string& what, const tarvon::CoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

// A job of task "bench.task" on queue "bench" with a 64-byte payload, due
// now, 3 retries, a 30 s timeout.
inline tarvon::EnqueueRequest bench_request() {
  tarvon::EnqueueRequest r;
  r.task_name = "bench.task";
  r.payload = std::string(64, 'x');
  r.queue = "bench";
  r.scheduled_at = tarvon::now_unix_ms();
  r.max_retries = 3;
  r.timeout_ms = 30'000;
  return r;
}

}  // namespace bench_support
