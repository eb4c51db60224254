// Time-ordered identifiers: UUID version 7 in the 36-character lower-case
// hyphenated form ("0190c2a4-8b1e-7d3f-9a2b-4c5d6e7f8091").
//
// Layout: 48 bits of Unix milliseconds, version nibble 7, then a 42-bit
// counter (the 12 bits after the version and the top 30 bits after the
// variant bits 10), then 32 random bits.
//
// Within one process the ids are strictly increasing, as bytes and as text,
// in the order they are made: several ids in one millisecond count up the
// counter, and a clock that steps back keeps the last timestamp. When the
// counter runs out the timestamp moves one millisecond ahead. Each new
// millisecond starts the counter at a random value below 2^41.
//
// Thread-safe: the process-wide last timestamp and counter sit behind one
// mutex, so ids made at once on different threads never repeat. Random bits
// come from a per-thread generator seeded from the operating system.
#pragma once

#include <cstdint>
#include <string>

namespace tarvon {

// A new id stamped with now_unix_ms().
std::string new_uuid7();

// A new id stamped with `unix_ms` (clamped to [0, 2^48 - 1]), or with a later
// instant when an earlier id of this process carries one.
std::string new_uuid7_at(int64_t unix_ms);

namespace uuid7_detail {

// The ordered part of an id: its timestamp and its counter.
struct Stamp {
  int64_t ms = -1;
  uint64_t counter = 0;
};

// The stamp that follows `last` for a clock reading of `unix_ms` (already
// clamped): a later millisecond starts over at `fresh_counter`; the same or
// an earlier one counts up from `last`, borrowing the next millisecond when
// the counter runs out.
Stamp next_stamp(Stamp last, int64_t unix_ms, uint64_t fresh_counter);

}  // namespace uuid7_detail

}  // namespace tarvon
