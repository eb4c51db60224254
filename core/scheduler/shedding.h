// Shedding claimed work to the dead-letter queue, marked as shed rather
// than failed: CoDel shedding of overloaded queues (shed_overloaded_job, see
// codel.h) with the note {"codel":true}, and rate-limit drops (shed_job)
// with the note {"shed":"rate_limit"}. The shed job gets a job.dead event
// with the reason; its dependents, which the store fails with it, get
// job.cancelled with "dependency failed".
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "core/scheduler/poll_context.h"

namespace tarvon {

inline constexpr const char* kRateLimitShedNote = R"({"shed":"rate_limit"})";

// The jobs not CoDel-shed, in their order; a failed dead-letter move fails
// the call. The ids of the jobs shed are added to `shed_ids` when given.
Result<std::vector<Job>> shed_overloaded_job(PollContext& ctx, std::vector<Job> jobs, int64_t now_ms,
                                             std::unordered_set<std::string>* shed_ids = nullptr);

// Dead-letters a job refused by a rate limit with `reason`. When it holds an
// execution claim, the claim is cleared first (a failure is logged and
// shedding goes on). A failed dead-letter move is returned.
Result<void> shed_job(PollContext& ctx, const Job& job, const std::string& reason, bool holds_claim);

}  // namespace tarvon
