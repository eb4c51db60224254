// Putting back a claimed job that could not be handed to a task runner:
// one unit for how long it waits (its cause's delay band), the release of
// what the round counted for it, and the one store step that makes it
// pending again with its execution claim released.
//
// A refused job goes back to pending with a randomised delay so that a busy
// worker does not claim the same job again at once and several workers do
// not retry in lockstep. Each cause has its band:
//
//   dispatch channel full or closed        100 ms + r % 51   (100..150)
//   execution claim failed                 250 ms + r % 126  (250..375)
//   concurrency cap or failed cap lookup   500 ms + r % 251  (500..750)
//   rate limit deferred                    1000 ms jittered  (1000..1500)
//   circuit breaker open                   5000 ms jittered  (5000..7500)
//
// A deferral of d ms is jittered by jitter_deferral: d grows by up to half.
// The delay functions are pure and thread-safe; a put-back runs on the
// scheduler's thread, like the round it belongs to.
#pragma once

#include <cstdint>
#include <optional>

#include "core/scheduler/dispatch_caps.h"
#include "core/scheduler/poll_context.h"
#include "core/scheduler/random_source.h"

namespace tarvon {

enum class PutBackCause {
  ChannelUnavailable,  // dispatch channel full or closed
  ClaimFailed,         // taking the execution claim failed
  ConcurrencyCap,      // namespace, queue or task cap, or a failed cap lookup
};

// The delay of `cause` for the random number `r`.
uint64_t put_back_delay_ms(PutBackCause cause, uint64_t r);
inline uint64_t put_back_delay_ms(PutBackCause cause, RandomSource& random) {
  return put_back_delay_ms(cause, random.next_u64());
}

// A deferral of `d` ms with its jitter: d + r % (d / 2 + 1), saturating,
// when d >= 2; smaller delays are kept as they are.
uint64_t jitter_deferral(uint64_t d, uint64_t r);

// now_ms + delay_ms saturating at INT64_MAX: the due time of a put-back job.
int64_t due_after(int64_t now_ms, uint64_t delay_ms);

// Returns the job to pending `delay_ms` after now_ms: releases its round
// counts and puts it back with its execution claim released, in one store
// step fenced on this worker's claim of the job at its attempt (`epoch`:
// the claim's, when the round knows it; none: any claim of this worker's,
// or none at all, passes), and lowers the round's earliest deferral. A
// job found handed back meanwhile (ClaimLost) is left as it is. Another
// failed store call is returned and the job is noted as unreturned
// (SchedulerState::note_unreturned), so the supervisor keeps trying to put
// it back.
Result<void> put_back_job(PollContext& ctx, const Job& job, int64_t now_ms, uint64_t delay_ms, RoundCounts& counts,
                          std::optional<int64_t> epoch);
// The same after the delay band of `cause`.
Result<void> put_back_job(PollContext& ctx, const Job& job, int64_t now_ms, PutBackCause cause, RoundCounts& counts,
                          std::optional<int64_t> epoch);
// A claimed job the round gives up before counting it: back to pending in
// the concurrency-cap band the same way. True when the store took it back
// (or it was handed back meanwhile); otherwise the job is noted as
// unreturned.
bool put_back_uncounted(PollContext& ctx, const std::string& job_id, int32_t attempt, std::optional<int64_t> epoch,
                        int64_t now_ms);

}  // namespace tarvon
