// purge_in_batches: the loop behind every retention purge, row cap and
// administrative purge of every store.
//
// Each call of `batch` is one short write transaction of its own that
// deletes at most kPurgeBatchRows rows and gives the number deleted, so other
// writers interleave between batches: after each full batch the loop pauses
// for purge_yield() (kPurgeYield), long enough that a writer of another
// process waiting for the lock (which tries it again every millisecond,
// SqliteConn::set_busy_polling) takes it before the next batch; such a
// writer waits about one batch at most. A loop runs at most kPurgeBatchCap
// batches; when the last of them was full it logs the cap warning (target
// tarvon_core::storage::sql_common::purge) and gives the rows deleted so far:
// the backlog waits for the next call. The first failing batch ends the loop
// with its error; the batches before it stay committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/base/core_error.h"

namespace tarvon {

inline constexpr int64_t kPurgeBatchRows = 500;
inline constexpr int64_t kPurgeBatchCap = 200;
inline constexpr std::chrono::microseconds kPurgeYield{1500};

// The pause in force: kPurgeYield unless set otherwise (benchmarks, tests).
std::chrono::microseconds purge_yield();
void set_purge_yield(std::chrono::microseconds pause);

// Open form: `batch` deletes up to kPurgeBatchRows rows by itself; the loop
// runs until a batch is not full.
Result<uint64_t> purge_in_batches(const std::function<Result<uint64_t>()>& batch);

// Limited form: deletes at most `limit` rows (nothing when limit <= 0),
// asking each batch for min(remaining, kPurgeBatchRows) rows.
Result<uint64_t> purge_in_batches_limited(int64_t limit, const std::function<Result<uint64_t>(int64_t rows)>& batch);

}  // namespace tarvon
