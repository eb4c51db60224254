// StorageResultStore: the ResultStore of a worker run over its store
// handles.
//
// Each operation forwards to the storage front through the main handle,
// except the dead-letter move (the dead-letter clone), the retry-budget
// bucket (the rate-limit clone) and the breaker outcomes (the breaker clone).
// Store failures are passed on unchanged; notify_job_ready never fails.
//
// Thread-safe as the front is; called from the supervising thread and the
// maintenance tick.
#pragma once

#include "core/scheduler/result_store.h"
#include "core/scheduler/scheduler_stores.h"
#include "core/base/clock.h"

namespace tarvon {

class StorageResultStore : public ResultStore {
 public:
  // `clock` is the breaker's clock (failure windows, cooldowns).
  StorageResultStore(const SchedulerStores& stores, Clock& clock) : s_(stores), clock_(clock) {}

  Result<bool> check_result_fence(const std::string& job_id, const std::string& owner, uint32_t attempt,
                                  std::optional<int64_t> epoch, const Namespace& ns) override;
  Result<void> complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                            const Namespace& ns) override;
  Result<void> complete_jobs(const std::vector<SuccessRecord>& successes, const Namespace& ns) override;
  Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<SuccessRecord>& successes,
                                                              const Namespace& ns) override;
  Result<void> clear_execution_claim(const std::string& job_id, const Namespace& ns) override;
  Result<void> record_metric(const std::string& task_name, const std::string& job_id, int64_t wall_time_ns,
                             int64_t memory_bytes, bool succeeded, const Namespace& ns) override;
  Result<void> record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                                const Namespace& ns) override;
  Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace& ns) override;
  Result<RetryTaken> schedule_retry(const std::string& job_id, int64_t at_ms, const Namespace& ns) override;
  Result<bool> end_step_if_run_ended(const std::string& job_id, const Namespace& ns) override;
  Result<bool> is_cancel_requested(const std::string& job_id, const Namespace& ns) override;
  Result<std::vector<SettledFailure>> settle_failures(const std::vector<FailedAttempt>& batch,
                                                      const Namespace& ns) override;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& note, bool shed) override;
  Result<void> mark_job_cancelled(const std::string& job_id, const Namespace& ns) override;
  Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) override;
  Result<void> notify_job_ready(const Namespace& ns, const std::string& queue, int64_t at_ms) override;
  Result<void> record_breaker_success(const std::string& task_name) override;
  Result<void> record_breaker_failure(const std::string& task_name) override;
  uint64_t max_result_bytes() const override { return s_.store.capabilities().max_payload_bytes; }

 private:
  const SchedulerStores& s_;
  Clock& clock_;
};

}  // namespace tarvon
