// purge_in_batches: the loop behind every retention purge, row cap and
// administrative purge of every store.
//
// Each call of `batch` is one short write transaction of its own that
// deletes at most kPurgeBatchRows rows and gives the number deleted, so other
// writers interleave between batches: after each full batch the loop pauses
// for the yield (kPurgeYield), long enough that a writer of another process
// waiting for the lock (which tries it again every millisecond,
// SqliteConn::set_busy_polling) takes it before the next batch; such a
// writer waits about one batch at most. A loop runs at most kPurgeBatchCap
// batches; when the last of them was full it logs the cap warning (target
// tarvon_core::storage::sql_common::purge) and gives the rows deleted so
// far: the backlog waits for the next call, and the warning says when that
// comes (a PurgeScope's words, or "the next purge" when the thread has
// none). The first failing batch ends the loop with its error; the batches
// before it stay committed.
//
// A paced scope (the background retention's) pauses after each batch for as
// long as the batch took, at least the yield: such a purge keeps the store
// busy at most about half of the time it runs, so that the claims and
// completions of the workers on the same store find it free at least half
// of the time. From its `behind_from` instant on (set by whoever knows that
// the purge has fallen behind its windows: upkeep.h) a paced scope pauses
// only for the yield, as a purge an administrator calls always does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/core_error.h"

namespace tarvon {

inline constexpr int64_t kPurgeBatchRows = 500;
inline constexpr int64_t kPurgeBatchCap = 200;
inline constexpr std::chrono::microseconds kPurgeYield{1500};

// Tests only: while held, every loop of a scope given this hold waits
// before each batch (until the hold is lifted or the scope's stop is set),
// so that a test can look at a process while one of its purges is under
// way. Thread-safe.
class PurgeHold {
 public:
  void set(bool held);
  // The loops waiting at the hold now.
  int64_t waiters() const;
  // Waits while held; false when `stop` came (now or meanwhile).
  bool pass(const std::atomic<bool>* stop);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int64_t waiters_ = 0;
};

// How the loops of one scope run. Production code sets `paced` and
// `behind_from`; the others are there for tests and benchmarks to pass in.
struct PurgeOptions {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Pause after each batch as long as it took, until `behind_from`.
  bool paced = false;
  TimePoint behind_from = TimePoint::max();
  // The least pause between two batches.
  std::chrono::microseconds yield = kPurgeYield;
  // The batches one loop runs at most (at least 1).
  int64_t batch_cap = kPurgeBatchCap;
  // Null: the loops never wait for a test.
  std::shared_ptr<PurgeHold> hold;
};

// Installed on a thread for the purges it runs until destroyed (then the
// thread's previous scope is back): the cap warning ends with
// "the backlog resumes in " + `when_resumed` (the time the caller takes the
// backlog up again), capped() tells whether a loop stopped at its cap, and
// a set `stop` ends a loop before its next batch (or cuts its pause short),
// with the rows deleted so far and no warning. paused() is the time the
// loops paused between batches (yields included).
class PurgeScope {
 public:
  PurgeScope(std::string when_resumed, const std::atomic<bool>* stop, PurgeOptions options = {});
  ~PurgeScope();
  PurgeScope(const PurgeScope&) = delete;
  PurgeScope& operator=(const PurgeScope&) = delete;

  bool capped() const { return capped_; }
  std::chrono::steady_clock::duration paused() const { return paused_; }

 private:
  friend class PurgeScopeAccess;
  std::string when_resumed_;
  const std::atomic<bool>* stop_;
  PurgeOptions options_;
  bool capped_ = false;
  std::chrono::steady_clock::duration paused_{};
  PurgeScope* previous_;
};

// Open form: `batch` deletes up to kPurgeBatchRows rows by itself; the loop
// runs until a batch is not full.
Result<uint64_t> purge_in_batches(const std::function<Result<uint64_t>()>& batch);

// Limited form: deletes at most `limit` rows (nothing when limit <= 0),
// asking each batch for min(remaining, kPurgeBatchRows) rows.
Result<uint64_t> purge_in_batches_limited(int64_t limit, const std::function<Result<uint64_t>(int64_t rows)>& batch);

}  // namespace tarvon
