// Settling a batch of failed attempts one by one: the contract's default
// (Store::settle_failures) and the scheduler's result store, each through
// its own one-job operations.
//
// `Ops` answers, for one attempt `f` of the batch:
//   Result<bool> claim_lost(f, ns)              the fence, true when lost
//   Result<void> record_error(f, ns)            its error record
//   Result<void> record_metric(f, ns)           its metric, not succeeded
//   Result<std::optional<Job>> get_job(id, ns)
//   Result<RetryTaken> schedule_retry(id, at, ns)  JobNotFound when not live
//   Result<bool> end_step_if_run_ended(id, ns) a step of an ended run ended
//   Result<void> clear_claim(id, ns)
//   Result<std::vector<Job>> dead_letter(job, f) the dependents cancelled
// A fence that cannot be checked fails the element: settled without it, a
// superseded attempt could retry or dead-letter a job another worker runs,
// and the failure is written again later. Failed error and metric records
// and claim clearings are logged and the attempt settled; any other failure
// is that element's own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "core/storage/job_road.h"
#include "core/storage/workflow_node_verdict.h"

namespace tarvon {

namespace failure_settling {

inline constexpr const char* kLogTarget = "tarvon_core::scheduler::result_handler";

inline void log_side_step(const Result<void>& r, const std::string& prefix) {
  if (!r) log_error(kLogTarget, prefix + r.error().message());
}

template <typename Ops>
Result<SettledFailure> settle_one(Ops& ops, const FailedAttempt& f, const std::optional<std::string>& ns) {
  if (f.fence) {
    auto lost = ops.claim_lost(f, ns);
    if (!lost) return fail(std::move(lost.error()));
    if (*lost) return SettledFailure{FailureVerdict::ClaimLost, {}, {}, std::nullopt};
  }
  log_side_step(ops.record_error(f, ns), "failed to record error for job " + f.job_id + ": ");
  log_side_step(ops.record_metric(f, ns), "failed to record metric for job " + f.job_id + ": ");
  auto job = ops.get_job(f.job_id, ns);
  if (!job) return fail(std::move(job.error()));
  SettledFailure out;
  out.queue = *job ? (*job)->queue : std::string();
  if (f.retry_at) {
    auto r = ops.schedule_retry(f.job_id, *f.retry_at, ns);
    if (!r) {
      if (r.error().kind() != CoreError::Kind::JobNotFound) return fail(std::move(r.error()));
      out.verdict = FailureVerdict::NotFound;
      return out;
    }
    out.verdict = *r == RetryTaken::RunEnded ? FailureVerdict::RunEnded : FailureVerdict::Retrying;
    return out;
  }
  if (!*job) {
    log_side_step(ops.clear_claim(f.job_id, ns), "failed to clear the claim of vanished job " + f.job_id + ": ");
    out.verdict = FailureVerdict::Vanished;
    return out;
  }
  // A step of an ended run is not dead-lettered either: it ends with its
  // run, as its retry would have.
  if (node_of_job_metadata((*job)->metadata)) {
    auto ended = ops.end_step_if_run_ended(f.job_id, ns);
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) {
      out.verdict = FailureVerdict::RunEnded;
      return out;
    }
  }
  auto dependents = ops.dead_letter(**job, f);
  if (!dependents) return fail(std::move(dependents.error()));
  out.verdict = FailureVerdict::DeadLettered;
  out.dependents = std::move(*dependents);
  return out;
}

}  // namespace failure_settling

// One verdict per element, in order; never fails as a whole.
template <typename Ops>
std::vector<SettledFailure> settle_failures_singly(Ops& ops, const std::vector<FailedAttempt>& batch,
                                                   const std::optional<std::string>& ns) {
  std::vector<SettledFailure> out;
  out.reserve(batch.size());
  for (const FailedAttempt& f : batch) {
    auto settled = failure_settling::settle_one(ops, f, ns);
    if (settled) {
      out.push_back(std::move(*settled));
      continue;
    }
    SettledFailure failed;
    failed.error = std::move(settled.error());
    out.push_back(std::move(failed));
  }
  return out;
}

}  // namespace tarvon
