#include "core/scheduler/put_back.h"

#include <limits>

#include "core/base/clock.h"
#include "core/base/log.h"

namespace tarvon {
namespace {

// This worker's claim of `job` at its attempt; with no epoch, any claim of
// this worker's (or none) passes.
ResultFence own_fence(const PollContext& ctx, int32_t attempt, std::optional<int64_t> epoch) {
  return ResultFence{ctx.state.identity(), attempt, epoch};
}

}  // namespace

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
                          std::optional<int64_t> epoch) {
  release_in_flight_counts(counts, job);
  const int64_t at = due_after(now_ms, delay_ms);
  const ResultFence fence = own_fence(ctx, job.retry_count, epoch);
  Result<void> back = ctx.store.put_back_claimed(job.id, fence, ctx.state.ns(), at);
  // Handed back and claimed again meanwhile: no longer this round's to put back.
  if (!back && back.error().kind() == CoreError::Kind::ClaimLost) return {};
  if (!back) {
    // Claimed and not running anywhere: the supervisor tries again.
    ctx.state.note_unreturned(job.id, fence);
    return back;
  }
  ctx.state.earliest_deferred().lower(at);
  return {};
}

Result<void> put_back_job(PollContext& ctx, const Job& job, int64_t now_ms, PutBackCause cause, RoundCounts& counts,
                          std::optional<int64_t> epoch) {
  return put_back_job(ctx, job, now_ms, put_back_delay_ms(cause, ctx.random), counts, epoch);
}

bool put_back_uncounted(PollContext& ctx, const std::string& job_id, int32_t attempt, std::optional<int64_t> epoch,
                        int64_t now_ms) {
  // The claim's transaction took the execution claim too; it is released
  // with the return to pending, in one store step: a pending job that kept
  // it would have its next claim refused, and a running job without it
  // would be left with no one to run it.
  const int64_t at = due_after(now_ms, put_back_delay_ms(PutBackCause::ConcurrencyCap, ctx.random));
  const ResultFence fence = own_fence(ctx, attempt, epoch);
  auto back = ctx.store.put_back_claimed(job_id, fence, ctx.state.ns(), at);
  if (back) {
    ctx.state.earliest_deferred().lower(at);
    return true;
  }
  if (back.error().kind() == CoreError::Kind::ClaimLost) return true;
  log_warn("tarvon_core::scheduler::poller", "could not put back job " + job_id + ": " + back.error().message());
  ctx.state.note_unreturned(job_id, fence);
  return false;
}

}  // namespace tarvon
