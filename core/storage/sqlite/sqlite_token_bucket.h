// The token bucket of the SQLite store, as namespace enqueue rates use it:
// a bucket row of rate_limits read, refilled by the time elapsed, taken
// from and written back in one immediate transaction, so the rate holds
// across every process on the same database file.
//
// A new bucket starts full. The refill and the cap use the given maximum
// and rate; an existing row keeps the maximum and rate it was created with.
// The bucket is written back on refusal too, so its refill time advances
// either way. Thread-safe (one pooled connection per call).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/records/core_error.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon {

// Takes `count` tokens from the bucket `key` at `now` (ms) inside the open
// transaction of `c`; whether they were taken.
Result<bool> take_bucket_tokens_tx(PooledConn& c, std::string_view key, double max_tokens, double refill_rate,
                                   int64_t now, uint32_t count);

// The same in its own immediate transaction, now read from the wall clock.
Result<bool> take_bucket_tokens(const SqliteStorage& store, std::string_view key, double max_tokens,
                                double refill_rate, uint32_t count);

}  // namespace tarvon
