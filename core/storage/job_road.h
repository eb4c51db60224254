// The records of a job's road after enqueue: what a claim hands back, what a
// batch completion carries, how a claim may be settled, and what the
// maintenance reads of overdue and orphaned jobs return.
//
// Plain values; copy them across threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/job.h"

namespace tarvon {

// A batch claim: the jobs now running (claim order, queue by queue) and the
// jobs found expired on the way (archived as cancelled). A claim made for an
// owner takes each job's execution claim in the same transaction as its
// status change, so no crash leaves a running job without one: `epochs`
// then holds, per claimed job, the new claim's epoch, or none where another
// owner already held a claim on the job. Without an owner it is empty.
struct ClaimedJobs {
  std::vector<Job> claimed;
  std::vector<Job> expired;
  std::vector<std::optional<int64_t>> epochs;
};

// What a claim is told besides its queues, by name since both are sets of
// names: the queues that dispatch newest first (LIFO), and the tasks whose
// jobs it leaves out (store.h, claim_due_jobs), at most kMaxExcludedTasks.
struct ClaimOptions {
  std::unordered_set<std::string> lifo_queues = {};
  std::unordered_set<std::string> excluded_tasks = {};
};
inline constexpr size_t kMaxExcludedTasks = 256;

// A single-job claim: at most one running job, and the jobs expired on the
// way; `epoch` as in ClaimedJobs.
struct ClaimedJob {
  std::optional<Job> claimed;
  std::vector<Job> expired;
  std::optional<int64_t> epoch;
};

// The execution claim a result was produced under.
struct ResultFence {
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;

  bool operator==(const ResultFence&) const = default;
};

// One successful result of a fenced batch completion: recorded only while
// `fence` (when present) still holds; none: recorded without a fence.
struct FencedCompletion {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  int64_t wall_time_ns = 0;
  std::optional<ResultFence> fence;

  bool operator==(const FencedCompletion&) const = default;
};

// What became of one result of a fenced batch completion.
enum class CompletionVerdict : uint8_t {
  Completed,  // archived as complete, its metric written
  ClaimLost,  // the fence failed: nothing written for it
  NotFound,   // no running job of that id (in the namespace): nothing written
};

// One failed attempt of a batch of results, its route already decided by
// the caller: back to pending at `retry_at`, or (none) to the dead-letter
// queue with `note` as the entry's supplied metadata. Settled only while
// `fence` (when present) still holds; none: settled without a fence.
struct FailedAttempt {
  std::string job_id;
  std::string task_name;
  int32_t attempt = 0;  // the retry count the attempt ran at: its error record's attempt
  std::string error;
  int64_t wall_time_ns = 0;
  std::optional<ResultFence> fence;
  std::optional<int64_t> retry_at;
  std::optional<std::string> note;

  bool operator==(const FailedAttempt&) const = default;
};

// What became of one failed attempt of a batch.
enum class FailureVerdict : uint8_t {
  Retrying,      // the job pending again at retry_at, its claim gone
  DeadLettered,  // the job dead-lettered, its pending dependents cancelled
  Vanished,      // dead-letter route, but no job of that id (in the namespace): its claim cleared
  NotFound,      // retry route, but no live job of that id (in the namespace)
  ClaimLost,     // the fence failed: nothing written for it
  RunEnded,      // the job is a workflow step whose run has ended: ended cancelled instead of retried or dead-lettered
};

// What schedule_retry did with the job of a failed attempt.
enum class RetryTaken : uint8_t {
  Retrying,  // pending again at retry_at, its claim gone
  // A workflow step whose run has ended (workflow_node_verdict.h): archived
  // cancelled with step_end_error(the run's state), its pending dependents
  // cancelled and its node settled failed, in the same step; never retried.
  RunEnded,
};

// One settled failure: the verdict, the job's queue as read (empty without a
// job), the dependents cancelled with a dead-lettered job; `error` when this
// element's own settling failed (the other elements are unaffected).
struct SettledFailure {
  FailureVerdict verdict = FailureVerdict::ClaimLost;
  std::string queue;
  std::vector<Job> dependents;
  std::optional<CoreError> error;
};

// One successful result of a batch completion.
struct JobCompletion {
  std::string id;
  std::string task_name;
  std::optional<Bytes> result;  // the serialised return value
  int64_t wall_time_ns = 0;
};

// When settle_claim may clear a claim's settle deadline.
struct SettleGuard {
  enum class Kind : uint8_t {
    Epoch,           // only a claim of this epoch
    DeadlinePassed,  // only a deadline at or before `value` (now)
    Unconditional,   // any claim that has a deadline
  };
  Kind kind = Kind::Unconditional;
  int64_t value = 0;

  static SettleGuard epoch(int64_t e) { return {Kind::Epoch, e}; }
  static SettleGuard deadline_passed(int64_t now_ms) { return {Kind::DeadlinePassed, now_ms}; }
  static SettleGuard unconditional() { return {Kind::Unconditional, 0}; }
};

// A running job past its timeout; `settle_due` when its claim's settle
// deadline has passed.
struct OverdueJob {
  Job job;
  bool settle_due = false;
};

// A running job whose claim belongs to an owner that is not alive.
struct OrphanedJob {
  Job job;
  std::string worker_id;
};

}  // namespace tarvon
