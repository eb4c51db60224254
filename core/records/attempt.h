// One dispatch of a job, as it travels from the scheduler to a task runner
// (DispatchedJob) and back with the runner's outcome (AttemptIdentity).
//
// A job can be dispatched again while an earlier call of it still runs: a
// time-out fails and retries it, or an operator requeues it. Both calls
// report an outcome for the same job id; only the identity each dispatch
// carried tells them apart, so the result fence checks the identity the
// outcome brings rather than whatever the job's latest dispatch is.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"

namespace tarvon {

struct AttemptIdentity {
  // The execution claim the job was dispatched under: its owner (the
  // worker's id) and epoch, and the job's retry count then. An attached
  // executor never learns them: it knows the dispatch by its lease alone.
  std::string owner;
  std::optional<int64_t> epoch;
  uint32_t attempt = 0;
  // The dispatch's lease on the executor protocol: the epoch's lease text
  // for a worker's own dispatch, the scheduler's text as it came for an
  // attached executor; echoed on the outcome's frame.
  std::optional<std::string> lease;

  bool operator==(const AttemptIdentity&) const = default;
};

struct DispatchedJob {
  Job job;
  AttemptIdentity attempt;
  // The monotonic instant the worker's dispatch sent it to its runner; none
  // for a job that came another way (an attached executor's).
  std::optional<int64_t> dispatched_mono_ms = std::nullopt;
};

}  // namespace tarvon
