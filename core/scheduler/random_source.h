// RandomSource: uniform 64-bit random numbers for the scheduler's jitter
// (retry backoff, put-back delays, deferrals).
//
// Code that jitters takes a RandomSource& so tests can pin the numbers;
// production passes thread_random(), a per-thread generator seeded from the
// operating system. Not thread-safe as an object: share nothing, or use
// thread_random() on each thread.
#pragma once

#include <cstdint>

namespace tarvon {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly distributed 64-bit value.
  virtual uint64_t next_u64() = 0;
};

// The calling thread's generator.
RandomSource& thread_random();

}  // namespace tarvon
