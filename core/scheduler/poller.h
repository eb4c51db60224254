// One poll round of a worker: claim the due jobs of its active queues,
// report those found expired, shed overloaded work, take execution claims
// and hand each remaining job to dispatch. The run loop repeats rounds
// while they find work.
//
// Batch rounds claim several jobs with one store call, single rounds one
// job; either way each job's execution claim is taken in the same store
// transaction as its status change, so no crash separates them. The mode
// and limit come from poll_plan.h. A round never fails: a failure is
// reported as no work and noted by the state's StoreHealth, which applies
// the outage rule (store_health.h): a round fails once it has waited
// store_answer_wait() for the store in all, and a store that cannot be
// reached is polled again after a backoff pause (a round called before it passes
// does nothing) with a WARNING as the outage starts and every minute and an
// INFO when it ends; an error that does not pass is logged ("scheduler
// error: ...") and, repeated, notifies the shutdown signal, ending the run
// loop. Whatever happens, the
// earliest due time of the jobs the round put back becomes a wake time.
//
// A claimed job always leaves the round dispatched, put back to pending,
// shed, or with its execution claim held by another owner; when CoDel
// shedding fails, the jobs of the round not yet shed are put back too.
//
// What the gates hold (gate_holds.h) stays out of the claim: held tasks
// through the claim's excluded tasks, held queues dropped from the queue
// list, and nothing claimed while the namespace is held. A round counts as
// work when it dispatched or shed a job, when it expired jobs on the way
// (the next claim looks past them), or when a gate began a hold (the next
// claim leaves more out): the loop then polls again at once.
#pragma once

#include <string>
#include <vector>

#include "core/scheduler/poll_context.h"

namespace tarvon {

// The worker's queues without those paused in the store; the paused list
// is read again when more than a second has passed since the last read (a
// failed read counts as nothing paused until the next one).
std::vector<std::string> refresh_paused_cache(PollContext& ctx);

// One round; true when it found work.
bool poll_due_jobs(PollContext& ctx, DispatchChannel& sender);

// For tests: called on the polling thread with each claim that took jobs,
// before the round reads it; a failure it answers is the claim's (the
// round fails as if the store call had, its jobs claimed). Process-wide;
// none (the default) costs a round nothing.
using ClaimAnswerHook = Result<void> (*)(const ClaimedJobs& claim);
void set_claim_answer_hook(ClaimAnswerHook hook);

}  // namespace tarvon
