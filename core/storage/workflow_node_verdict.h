// What a workflow step's job says of its node: one verdict, written once,
// for every part of the system that settles a node from its job (a run's
// cancellation, the tracker's reconciliation pass, and the store step that
// ends a failed or recovered step of an ended run instead of retrying it).
//
// A step job names its node by its metadata (node_of_job_metadata). Its
// verdict, from the job as the store holds it (none: not found):
//   - pending: Pending (the run's cancellation ends it; an open run runs it);
//   - running, or failed on its way to a retry or its end: Open (its
//     outcome is still to come);
//   - complete: Settle, succeeded;
//   - cancelled or dead without ever being claimed (no started_at): Skip,
//     it has nothing to report, when its run has ended (a run's
//     cancellation, or the ending of a step of an ended run, judges so) or
//     when its run's cancellation (kRunCancelledError), its run's failure
//     (kRunFailedError, a failed step's cascade) or its dependency's end (an
//     error beginning "dependency ") ended it; under a run still
//     open, one that an operator's cancel, an expiry or a purge ended
//     before it ran is a step that failed: Settle, failed as below;
//   - cancelled or dead after it was claimed: Settle, failed with the job's
//     error (its status word when it has none);
//   - gone: Open while its id is younger than kMissingJobGraceMs (a fan-out
//     child or a deferred node is given its job's id before the job is
//     enqueued), else Settle, failed with "job {id} not found".
//
// A step whose run has ended (run_state_ended) is never retried nor given
// back for another attempt: the store step that would have retried it ends
// it cancelled with step_end_error(run state) and settles its node, in that
// step, as the cancel and the pass settle a node from the verdict of the
// job as it ended it (node_verdict, the run ended): Settle, failed with
// that error, while the node is open, for a job whose attempt ran; Skip,
// skipped while the node is pending, for one that never started.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/job.h"
#include "core/records/workflow.h"

namespace tarvon {

// What a node job's metadata names.
struct NodeRef {
  std::string run_id;
  std::string node_name;
};
// None when the job is no node job (no metadata, not a JSON object, or its
// "workflow_run_id" or "workflow_node_name" missing or not a string).
std::optional<NodeRef> node_of_job_metadata(const std::optional<std::string>& metadata);

// The error a run's cancellation ends its pending step jobs with, and the
// one a step of a cancelled run ends with where it would have been retried.
inline constexpr std::string_view kRunCancelledError = "workflow run cancelled";
// The error a failed step's cascade ends its run's pending step jobs with:
// the run fails (step_end_error gives a step of a failed run the same).
inline constexpr std::string_view kRunFailedError = "workflow run failed";

// Whether a run in `state` has ended: completed, completed_with_failures,
// failed, cancelled, compensated or compensation_failed (not pending,
// running, paused or compensating).
bool run_state_ended(WorkflowRunState state);

// The error a step of a run that ended in `state` ends with instead of a
// retry: "workflow run {state}" ("workflow run cancelled" for a cancelled run).
std::string step_end_error(WorkflowRunState state);

// Milliseconds after its id was made during which a node's job that is not
// found counts as not yet enqueued.
inline constexpr int64_t kMissingJobGraceMs = 60'000;

struct NodeVerdict {
  enum class Kind : uint8_t { Open, Pending, Skip, Settle };
  Kind kind = Kind::Open;
  bool succeeded = false;  // Settle
  std::string error;       // Settle, not succeeded

  bool operator==(const NodeVerdict&) const = default;
};

// The verdict of node job `job_id`, read as `job` (none: not found) at
// `now_ms` (Unix milliseconds), for a node of a run that is open
// (`run_open`: pending, running, paused, compensating) or has ended.
NodeVerdict node_verdict(const std::optional<Job>& job, std::string_view job_id, int64_t now_ms, bool run_open);

// The lower-case word of a verdict's kind, as the Python tracker reads it:
// "open", "pending", "skip", "completed" or "failed".
std::string_view node_verdict_word(const NodeVerdict& verdict);

}  // namespace tarvon
