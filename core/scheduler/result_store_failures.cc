// ResultStore's default settling of failed attempts: its own one-job
// operations, element by element (what a test's store fakes).
#include "core/scheduler/result_store.h"
#include "core/storage/failure_settling.h"

namespace tarvon {
namespace {

// Gives settle_failures_singly the operation names it calls and passes each on to the store's
// virtual methods, so a derived store's overrides take effect.
class ResultStoreFailureOps {
 public:
  explicit ResultStoreFailureOps(ResultStore& store) : store_(store) {}

  // True means the claim is lost. The fence is dereferenced unchecked, so this may be asked only
  // about an attempt that has one. The negative test must precede the cast, which would turn -1
  // into 4294967295.
  Result<bool> claim_lost(const FailedAttempt& f, const Namespace& ns) {
    // An attempt the stored retry count cannot hold (marked -1) owns nothing.
    if (f.fence->attempt < 0) return true;
    return store_.check_result_fence(f.job_id, f.fence->owner, static_cast<uint32_t>(f.fence->attempt),
                                     f.fence->epoch, ns);
  }
  Result<void> record_error(const FailedAttempt& f, const Namespace& ns) {
    return store_.record_job_error(f.job_id, f.attempt, f.error, ns);
  }
  // A failed attempt is recorded with zero memory.
  Result<void> record_metric(const FailedAttempt& f, const Namespace& ns) {
    return store_.record_metric(f.task_name, f.job_id, f.wall_time_ns, 0, false, ns);
  }
  Result<std::optional<Job>> get_job(const std::string& id, const Namespace& ns) { return store_.get_job(id, ns); }
  Result<RetryTaken> schedule_retry(const std::string& id, int64_t at, const Namespace& ns) {
    return store_.schedule_retry(id, at, ns);
  }
  Result<bool> end_step_if_run_ended(const std::string& id, const Namespace& ns) {
    return store_.end_step_if_run_ended(id, ns);
  }
  Result<void> clear_claim(const std::string& id, const Namespace& ns) { return store_.clear_execution_claim(id, ns); }
  // Returns the dependents the store failed along with the job; a job that arrives here is never
  // marked as shed.
  Result<std::vector<Job>> dead_letter(const Job& job, const FailedAttempt& f) {
    return store_.move_to_dead_letter(job, f.error, f.note, false);
  }

 private:
  // Not owned; the store must outlive this object, which settle_failures keeps only for one call.
  ResultStore& store_;
};

}  // namespace

Result<std::vector<SettledFailure>> ResultStore::settle_failures(const std::vector<FailedAttempt>& batch,
                                                                 const Namespace& ns) {
  ResultStoreFailureOps ops(*this);
  return settle_failures_singly(ops, batch, ns);
}

}  // namespace tarvon
