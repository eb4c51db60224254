// ResultStore: the store operations result handling and batch completion
// call. The scheduler's implementation forwards each to the worker's store
// handles (the dead-letter move and the breaker writes through their own
// clones); tests fake it. Where an operation takes a namespace, the
// scheduler's namespace is passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/job.h"
#include "core/storage/capabilities.h"
#include "core/storage/job_road.h"
#include "core/scheduler/scheduler_config.h"

namespace tarvon {

// One success of a batch completion, with the claim it was produced under.
using SuccessRecord = FencedCompletion;

using Namespace = std::optional<std::string>;

class ResultStore {
 public:
  virtual ~ResultStore() = default;
  // True when the claim is lost: the job's execution claim is no longer
  // held by `owner` with this attempt and epoch.
  virtual Result<bool> check_result_fence(const std::string& job_id, const std::string& owner, uint32_t attempt,
                                          std::optional<int64_t> epoch, const Namespace& ns) = 0;
  virtual Result<void> complete_job(const std::string& job_id, const std::optional<Bytes>& result,
                                    const Namespace& ns) = 0;
  // The whole list in one operation (task metrics included on the stores
  // that record them there).
  virtual Result<void> complete_jobs(const std::vector<SuccessRecord>& successes, const Namespace& ns) = 0;
  // The whole list in one transaction, each success's fence checked inside
  // it: one verdict per success, in order; a success whose fence fails or
  // whose job is not running writes nothing and leaves the others intact.
  virtual Result<std::vector<CompletionVerdict>> complete_jobs_fenced(const std::vector<SuccessRecord>& successes,
                                                                      const Namespace& ns) = 0;
  virtual Result<void> clear_execution_claim(const std::string& job_id, const Namespace& ns) = 0;
  virtual Result<void> record_metric(const std::string& task_name, const std::string& job_id, int64_t wall_time_ns,
                                     int64_t memory_bytes, bool succeeded, const Namespace& ns) = 0;
  virtual Result<void> record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                                        const Namespace& ns) = 0;
  virtual Result<std::optional<Job>> get_job(const std::string& job_id, const Namespace& ns) = 0;
  virtual Result<RetryTaken> schedule_retry(const std::string& job_id, int64_t at_ms, const Namespace& ns) = 0;
  // A failed attempt's job that is a workflow step of an ended run ended as
  // its retry would be (Store::end_step_if_run_ended); a port without
  // workflow runs answers false.
  virtual Result<bool> end_step_if_run_ended(const std::string& job_id, const Namespace& ns) {
    (void)job_id;
    (void)ns;
    return false;
  }
  // The failed attempts of one result batch, their routes decided, as
  // Store::settle_failures settles them. This default goes through the
  // one-job operations above, element by element.
  virtual Result<std::vector<SettledFailure>> settle_failures(const std::vector<FailedAttempt>& batch,
                                                              const Namespace& ns);
  // Moves the job to the dead-letter queue and answers the dependents the
  // store failed with it.
  virtual Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                                       const std::optional<std::string>& note, bool shed) = 0;
  virtual Result<void> mark_job_cancelled(const std::string& job_id, const Namespace& ns) = 0;
  // Whether a running job was asked to cancel (Store::is_cancel_requested);
  // a port that cannot tell answers false.
  virtual Result<bool> is_cancel_requested(const std::string& job_id, const Namespace& ns) {
    (void)job_id;
    (void)ns;
    return false;
  }
  virtual Result<bool> take_tokens(const std::string& key, double cost, const TokenBucketLimit& limit) = 0;
  virtual Result<void> notify_job_ready(const Namespace& ns, const std::string& queue, int64_t at_ms) = 0;
  virtual Result<void> record_breaker_success(const std::string& task_name) = 0;
  virtual Result<void> record_breaker_failure(const std::string& task_name) = 0;
  // The longest result the store keeps (its StoreCapabilities::max_payload_bytes).
  virtual uint64_t max_result_bytes() const { return kDefaultMaxPayloadBytes; }
};

}  // namespace tarvon
