// Batch completion: the supervising thread hands every outcome drained from
// the results channel to handle_result_batch at once.
//
// A success whose result is longer than the store keeps is a failure from
// here on (result_bound.h): its attempt fails like a raised exception and
// its bytes are not written.
//
// The successes are completed with one store operation
// (complete_jobs_fenced), which checks each one's fence inside the same
// transaction: a superseded success writes nothing and is reported
// "superseded", one whose job is no longer running reports job not found,
// and neither disturbs the others. When the operation fails because the
// store cannot take any work now (store_unavailable: unreachable, locked,
// full) every success reports that error, to be written again later; when
// it fails otherwise
// they are fenced and completed one by one, each with its own report. The
// failures likewise, with one store operation (settle_failures) after the
// other outcomes and before the successes: each failure's route is decided
// here first, and a failure whose route needs its task's retry budget is
// handled alone, as is every failure of a batch whose operation failed
// while the store was available. Every other outcome goes through
// handle_result. A fence that cannot be checked fails its outcome's report. All store
// work happens first, in input order; then, when there is an events link,
// every report's events in input order, each result's own event before the
// cancellations of its failed dependents. An error report publishes
// nothing.
//
// Returns one report per outcome, in input order: a ResultOutcome or the
// error that ended that outcome's handling. Never fails as a whole.
#pragma once

#include <vector>

#include "core/scheduler/result_events.h"
#include "core/scheduler/result_handler.h"

namespace tarvon {

// `events` is null when the scheduler has no events hub.
std::vector<Result<ResultOutcome>> handle_result_batch(ResultContext& ctx, std::vector<TaskOutcome> outcomes,
                                                       ResultEvents* events);

}  // namespace tarvon
