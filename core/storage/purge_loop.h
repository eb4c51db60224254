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
// batches (purge_batch_cap()); when the last of them was full it logs the
// cap warning (target tarvon_core::storage::sql_common::purge) and gives the
// rows deleted so far: the backlog waits for the next call, and the warning
// says when that comes (a PurgeScope's words, or "the next purge" when the
// thread has none). The first failing batch ends the loop with its error;
// the batches before it stay committed.
//
// A paced scope (the background retention's) pauses after each batch for as
// long as the batch took, at least purge_yield(): such a purge keeps the
// store busy at most about half of the time it runs, so that the claims and
// completions of the workers on the same store find it free at least half
// of the time, even while it catches up with a large backlog. A purge an
// administrator calls runs at full pace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/core_error.h"

namespace tarvon {

inline constexpr int64_t kPurgeBatchRows = 500;
inline constexpr int64_t kPurgeBatchCap = 200;
inline constexpr std::chrono::microseconds kPurgeYield{1500};

// The pause in force: kPurgeYield unless set otherwise (benchmarks, tests).
std::chrono::microseconds purge_yield();
void set_purge_yield(std::chrono::microseconds pause);

// The batches one loop runs at most: kPurgeBatchCap unless a test set
// another (a test of a capped pass cannot fill 100,000 rows).
int64_t purge_batch_cap();
void set_purge_batch_cap(int64_t batches);

// Tests only: while held, every loop waits before each batch (until the
// hold is lifted or its scope's stop is set), so that a test can look at a
// process while one of its purges is under way. Process-wide.
void set_purge_hold(bool held);
// The loops waiting at the hold now.
int64_t purge_hold_waiters();

// Installed on a thread for the purges it runs until destroyed (then the
// thread's previous scope is back): the cap warning ends with
// "the backlog resumes in " + `when_resumed` (the time the caller takes the
// backlog up again), capped() tells whether a loop stopped at its cap, and
// a set `stop` ends a loop before its next batch (or cuts its pause short),
// with the rows deleted so far and no warning. PurgePace::Paced pauses after
// each batch as long as it took; paused() is the time the loops paused.
enum class PurgePace { Full, Paced };

class PurgeScope {
 public:
  PurgeScope(std::string when_resumed, const std::atomic<bool>* stop, PurgePace pace = PurgePace::Full);
  ~PurgeScope();
  PurgeScope(const PurgeScope&) = delete;
  PurgeScope& operator=(const PurgeScope&) = delete;

  bool capped() const { return capped_; }
  std::chrono::steady_clock::duration paused() const { return paused_; }

 private:
  friend class PurgeScopeAccess;
  std::string when_resumed_;
  const std::atomic<bool>* stop_;
  PurgePace pace_;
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
