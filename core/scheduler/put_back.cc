#include "core/scheduler/put_back.h"

#include <limits>

#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarvon {

uint64_t put_back_delay_ms(PutBackCause cause, uint64_t r) {
  switch (cause) {
    case PutBackCause::ChannelUnavailable:
      return 100 + r % 51;
    case PutBackCause::ClaimFailed:
      return 250 + r % 126;
    case PutBackCause::ConcurrencyCap:
      return 500 + r % 251;
  }
  return 500 + r % 251;
}

uint64_t jitter_deferral(uint64_t d, uint64_t r) {
  if (d < 2) return d;
  const uint64_t extra = r % (d / 2 + 1);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return extra > max - d ? max : d + extra;
}

int64_t due_after(int64_t now_ms, uint64_t delay_ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return sat_add(now_ms, static_cast<int64_t>(delay_ms > kMax ? kMax : delay_ms));
}

Result<void> put_back_job(PollContext& ctx, const Job& job, int64_t now_ms, uint64_t delay_ms, RoundCounts& counts,
                          bool holds_claim) {
  release_in_flight_counts(counts, job);
  Result<void> back;
  if (holds_claim) back = ctx.store.clear_execution_claim(job.id, ctx.state.ns());
  const int64_t at = due_after(now_ms, delay_ms);
  if (back) back = ctx.store.reschedule_job(job.id, ctx.state.ns(), at);
  if (!back) {
    // Claimed and not running anywhere: the supervisor tries again.
    ctx.state.note_unreturned(job.id);
    return back;
  }
  ctx.state.earliest_deferred().lower(at);
  return {};
}

Result<void> put_back_job(PollContext& ctx, const Job& job, int64_t now_ms, PutBackCause cause, RoundCounts& counts,
                          bool holds_claim) {
  return put_back_job(ctx, job, now_ms, put_back_delay_ms(cause, ctx.random), counts, holds_claim);
}

bool put_back_uncounted(PollContext& ctx, const std::string& job_id, int64_t now_ms) {
  // The claim's transaction took the execution claim too; it goes first: a
  // pending job that kept it would have its next claim refused the claim,
  // and so be left running with no one to run it. A job whose claim cannot
  // be cleared stays running for the supervisor to put back.
  if (auto r = ctx.store.clear_execution_claim(job_id, ctx.state.ns()); !r) {
    log_warn("tarvon_core::scheduler::poller",
             "could not clear the execution claim of job " + job_id + ": " + r.error().message());
    ctx.state.note_unreturned(job_id);
    return false;
  }
  const int64_t at = due_after(now_ms, put_back_delay_ms(PutBackCause::ConcurrencyCap, ctx.random));
  const bool back = static_cast<bool>(ctx.store.reschedule_job(job_id, ctx.state.ns(), at));
  if (back) {
    ctx.state.earliest_deferred().lower(at);
  } else {
    ctx.state.note_unreturned(job_id);
  }
  return back;
}

}  // namespace tarvon
