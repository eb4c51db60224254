// PollStore: the store operations of a poll round, dispatch and shedding.
// The scheduler's implementation forwards each to the worker's store
// handles (token buckets through the rate-limit clone, breaker admission
// through the breaker clone); tests fake it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/records/job.h"
#include "core/scheduler/dispatch_caps.h"
#include "core/scheduler/dispatch_limits.h"
#include "core/scheduler/result_store.h"
#include "core/storage/job_road.h"

namespace tarvon {

// One execution claim of a batch, in the order of the ids sent.
struct ExecutionClaim {
  bool taken = false;
  int64_t epoch = 0;
};

class PollStore : public LimitProbe, public CapProbe {
 public:
  // Claims up to `limit` due pending jobs of `queues` (newest first for
  // the queues in options.lifo_queues, none of the tasks in
  // options.excluded_tasks), each with its execution claim for `owner`
  // taken together with it (ClaimedJobs::epochs: none where another owner
  // already held a claim).
  virtual Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now_ms,
                                             const Namespace& ns, uint64_t limit, const ClaimOptions& options,
                                             const std::string& owner) = 0;
  // Claims at most one due job the same way.
  virtual Result<ClaimedJobs> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now_ms,
                                                    const Namespace& ns, const ClaimOptions& options,
                                                    const std::string& owner) = 0;
  virtual Result<std::vector<ExecutionClaim>> claim_executions(const std::vector<std::string>& job_ids,
                                                               const std::string& owner) = 0;
  // The new claim's epoch, or none when the job is already claimed.
  virtual Result<std::optional<int64_t>> claim_execution(const std::string& job_id, const std::string& owner) = 0;
  virtual Result<void> clear_execution_claim(const std::string& job_id, const Namespace& ns) = 0;
  // Back to pending, due at `at_ms`, without counting a retry.
  virtual Result<void> reschedule_job(const std::string& job_id, const Namespace& ns, int64_t at_ms) = 0;
  // A claimed job back to pending, due at `at_ms`, with its execution
  // claim released in the same store step, while `fence` holds it
  // (Store::put_back_claimed); ClaimLost when it no longer does.
  virtual Result<void> put_back_claimed(const std::string& job_id, const ResultFence& fence, const Namespace& ns,
                                        int64_t at_ms) = 0;
  virtual Result<std::vector<std::string>> list_paused_queues(const Namespace& ns) = 0;
  // Moves the job to the dead-letter queue; answers the dependents failed
  // with it.
  virtual Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                                       const std::optional<std::string>& note, bool shed) = 0;
};

}  // namespace tarvon
