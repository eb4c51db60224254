// The retry schedule against a store that does not answer: the pause
// before the next try starts at 100 ms and doubles with every failure up to
// a cap (1 s), and each pause is jittered to a random point of its upper
// half, so that the processes of one outage do not dial in step.
//
// One schedule for every store and every caller (the pools' dials, the
// worker's polls), so an outage costs the server a few attempts a second
// at most, and a recovered server is found within one pause: the length an
// outage is told with is off by no more than that.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvon {

inline constexpr std::chrono::milliseconds kOutageFirstPause{100};
inline constexpr std::chrono::milliseconds kOutageMaxPause{1000};

// The cap in force: kOutageMaxPause unless a test set another.
std::chrono::milliseconds outage_max_pause();
void set_outage_max_pause(std::chrono::milliseconds cap);

// The pause after `failures` failures in a row (1 for the first), its
// jitter drawn from `random`.
std::chrono::milliseconds outage_pause(uint32_t failures, uint64_t random);

// A random number for the jitter, from a per-thread generator.
uint64_t backoff_random();

}  // namespace tarvon
