// The contract's default settling of a batch of failed attempts: the
// store's own one-job operations, element by element. A store that can
// settle the batch in one atomic step overrides it (the SQL stores).
#include "core/storage/failure_settling.h"

#include "core/storage/store.h"

namespace tarvon {
namespace {

// Adapts a Store to the `Ops` shape that settle_one expects, each method forwarding to one store
// operation. It only borrows the store, so it must not outlive it.
class StoreFailureOps {
 public:
  explicit StoreFailureOps(const Store& store) : store_(store) {}

  Result<bool> claim_lost(const FailedAttempt& f, const std::optional<std::string>& ns) const {
    // Dereferences the fence unchecked: settle_one calls this only for attempts that carry one.
    return store_.check_result_fence(f.job_id, f.fence->owner, f.fence->attempt, f.fence->epoch, ns);
  }
  Result<void> record_error(const FailedAttempt& f, const std::optional<std::string>& ns) const {
    return store_.record_job_error(f.job_id, f.attempt, f.error, ns);
  }
  Result<void> record_metric(const FailedAttempt& f, const std::optional<std::string>& ns) const {
    // The `false` marks the run as not succeeded, as every attempt settled here has failed.
    return store_.record_metric(TaskRunMetric{f.task_name, f.job_id, f.wall_time_ns, 0, false, ns});
  }
  Result<std::optional<Job>> get_job(const std::string& id, const std::optional<std::string>& ns) const {
    return store_.get_job(id, ns);
  }
  Result<RetryTaken> schedule_retry(const std::string& id, int64_t at, const std::optional<std::string>& ns) const {
    return store_.schedule_retry(id, at, ns);
  }
  Result<bool> end_step_if_run_ended(const std::string& id, const std::optional<std::string>& ns) const {
    return store_.end_step_if_run_ended(id, ns);
  }
  Result<void> clear_claim(const std::string& id, const std::optional<std::string>& ns) const {
    return store_.clear_execution_claim(id, ns);
  }
  // Needs the whole job, not just its id, so get_job has to come first; the namespace is not
  // passed separately.
  Result<std::vector<Job>> dead_letter(const Job& job, const FailedAttempt& f) const {
    return store_.move_to_dead_letter(job, f.error, f.note, false);
  }

 private:
  const Store& store_;
};

}  // namespace

// The batch as a whole does not fail here: an element that could not be settled carries its own
// error in its slot, so callers must look at each one. Elements are settled in order and not
// atomically, so an interruption leaves the earlier ones settled.
Result<std::vector<SettledFailure>> Store::settle_failures(const std::vector<FailedAttempt>& batch,
                                                           const std::optional<std::string>& ns) const {
  StoreFailureOps ops(*this);
  return settle_failures_singly(ops, batch, ns);
}

}  // namespace tarvon
