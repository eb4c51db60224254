// StoragePollStore: the PollStore of a worker run over its store handles.
//
// Each operation forwards to the storage front: claims, execution claims,
// reschedules, paused queues and shed dead-letter moves through the main
// handle, token buckets through the rate-limit clone, breaker admission
// through the breaker clone, and the namespace quota through the store's
// shared quota cache. Store failures are passed on unchanged.
//
// Thread-safe as the front is; the run loop is its only caller.
#pragma once

#include "core/scheduler/poll_store.h"
#include "core/scheduler/scheduler_stores.h"
#include "core/base/clock.h"

namespace tarvon {

class StoragePollStore : public PollStore {
 public:
  // `clock` is the breaker's clock (cooldowns).
  StoragePollStore(const SchedulerStores& stores, Clock& clock) : s_(stores), clock_(clock) {}

  Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) override;
  Result<BreakerAdmission> admit_through_breaker(const std::string& task_name) override;

  Result<std::optional<int64_t>> namespace_max_running(const Namespace& ns) override;
  Result<int64_t> count_namespace_running(const Namespace& ns) override;
  Result<int64_t> count_queue_running(const std::string& queue, const Namespace& ns) override;
  Result<int64_t> count_task_running(const std::string& task, const Namespace& ns) override;

  Result<ClaimedJobs> claim_due_jobs(const std::vector<std::string>& queues, int64_t now_ms, const Namespace& ns,
                                     uint64_t limit, const ClaimOptions& options, const std::string& owner) override;
  Result<ClaimedJobs> claim_due_jobs_singly(const std::vector<std::string>& queues, int64_t now_ms,
                                            const Namespace& ns, const ClaimOptions& options,
                                            const std::string& owner) override;
  Result<std::vector<ExecutionClaim>> claim_executions(const std::vector<std::string>& job_ids,
                                                       const std::string& owner) override;
  Result<std::optional<int64_t>> claim_execution(const std::string& job_id, const std::string& owner) override;
  Result<void> clear_execution_claim(const std::string& job_id, const Namespace& ns) override;
  Result<void> reschedule_job(const std::string& job_id, const Namespace& ns, int64_t at_ms) override;
  Result<void> put_back_claimed(const std::string& job_id, const ResultFence& fence, const Namespace& ns,
                                int64_t at_ms) override;
  Result<std::vector<std::string>> list_paused_queues(const Namespace& ns) override;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& note, bool shed) override;

 private:
  const SchedulerStores& s_;
  Clock& clock_;
};

// The token count of one take: the scheduler's costs are whole tokens.
uint32_t token_cost(double cost);

}  // namespace tarvon
