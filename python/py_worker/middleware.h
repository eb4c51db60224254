// Job events and middleware hooks for finalised outcomes.
//
// After a batch of outcomes is settled in the store, the supervising thread
// hands each per-job report here, with the interpreter lock held. A job that
// will be retried, went to the dead-letter queue or was cancelled gets its
// event emitted on the Python queue object (`_emit_event` with a member of
// `tarvon.events.EventType`) and the matching hooks of its task's
// middleware chain called (`on_timeout`, `on_retry`, `on_dead_letter`,
// `on_cancel`). Hooks and events never change the job: a raising hook is
// logged as a warning on the "tarvon" logger and the next one still runs;
// any other failure is logged natively and ends the work for that one job.
// A KeyboardInterrupt that a signal handler raises while a hook or listener
// runs is not a hook failure: the work for the job ends and it stays set.
#pragma once

#include "core/scheduler/result_types.h"

namespace tarvon::py {

inline constexpr const char* kWorkerLogTarget = "_tarvon::py_queue::worker";

// Needs the interpreter lock and no exception set; raises nothing of its
// own (see above for a signal handler's).
void dispatch_middleware_events(const ResultOutcome& outcome);

}  // namespace tarvon::py
