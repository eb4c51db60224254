// Dispatch of claimed jobs to the worker's task runner.
//
// dispatch_claimed_job takes a job whose execution claim is held through
// the concurrency caps (dispatch_caps.h), records it in flight with its
// lease and offers it to the dispatch channel without waiting, stamped with
// the instant it was sent (the runner checks the claim of a job that waited
// long before it starts it: dispatch_start.h), publishing job.started once
// the channel took it. claim_and_dispatch_job is the
// per-job path: gates (dispatch_limits.h), execution claim, dispatch;
// dispatch_held_job the same for a job claimed with its execution claim.
//
// Every refusal puts the job back to pending with its delay band
// (put_back.h) and leaves every in-process record it had reached
// (round counts, in-flight entry, lease) and its execution claim, without
// counting a retry; the earliest such due time becomes a wake time at the
// end of the round. A gate whose store check fails puts the job back in
// the cap band too, so no claimed job is left running without an outcome.
//
// A refusal by a gate or a cap also holds what it refused (gate_holds.h):
// the task (task rate limit, breaker, task caps), the queue (queue rate
// limit, queue cap) or the namespace (namespace cap), until the gate may
// open but no later than the refused job is due again; a cap's hold also
// ends when a slot is freed, a breaker's when a job of the task finishes.
// The end of a hold becomes a wake time. A failed store check holds
// nothing.
#pragma once

#include <cstdint>

#include "core/scheduler/dispatch_caps.h"
#include "core/scheduler/poll_context.h"
#include "core/scheduler/put_back.h"

namespace tarvon {

// True when the job was sent to the runner.
Result<bool> dispatch_claimed_job(PollContext& ctx, Job job, int64_t now_ms, int64_t epoch, RoundCounts& counts,
                                  DispatchChannel& sender);

// True when the job was sent or dropped (shed); false when it was put back
// or left to the owner of its execution claim.
Result<bool> claim_and_dispatch_job(PollContext& ctx, Job job, int64_t now_ms, RoundCounts& counts,
                                    DispatchChannel& sender);

// The same for a job whose execution claim the claim itself took (`epoch`):
// gates, then dispatch; a refusal clears that claim too.
Result<bool> dispatch_held_job(PollContext& ctx, Job job, int64_t now_ms, int64_t epoch, RoundCounts& counts,
                               DispatchChannel& sender);

}  // namespace tarvon
