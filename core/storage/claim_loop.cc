/*
 * Claims jobs over several queues by calling a supplied step for each queue, in the order given,
 * and gathering the results. The batch form goes on until it has enough jobs, while the single
 * form stops at the first one. Jobs the step reports as expired are passed on beside the claimed
 * ones.
 */
#include "core/storage/claim_loop.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/base/log.h"

namespace tarvon {

// Expiry is checked first, so an expired job with unfinished dependencies is expired, not blocked.
// A job whose expiry equals `now` is still live.
CandidateVerdict classify_candidate(const ClaimCandidate& candidate, int64_t now) {
  if (candidate.expires_at && *candidate.expires_at < now) return CandidateVerdict::Expire;
  if (!candidate.dependencies_complete) return CandidateVerdict::Block;
  return CandidateVerdict::Take;
}

// Clamping comes before the multiplication: 3 wanted gives 12, 250 gives 400, and a negative
// number gives 0.
int64_t batch_claim_candidates(int64_t wanted) { return std::clamp<int64_t>(wanted, 0, 100) * 4; }

// Sorting makes the list independent of the order in which the options iterate.
std::vector<std::string> sorted_excluded_tasks(const ClaimOptions& options) {
  std::vector<std::string> out(options.excluded_tasks.begin(), options.excluded_tasks.end());
  std::sort(out.begin(), out.end());
  return out;
}

Result<ClaimedJobs> claim_across_queues(const std::vector<std::string>& queues, uint32_t batch,
                                        const std::unordered_set<std::string>& lifo_queues,
                                        const ClaimQueueStep& step, const PutBackClaims& put_back,
                                        std::string_view log_target) {
  ClaimedJobs out;
  for (const std::string& queue : queues) {
    if (out.claimed.size() >= batch) break;
    // Later queues are asked only for the rest: 7 claimed out of 10 leaves 3.
    const int64_t wanted = static_cast<int64_t>(batch) - static_cast<int64_t>(out.claimed.size());
    auto got = step(QueueClaim{.queue = queue,
                               .wanted = wanted,
                               .candidates = batch_claim_candidates(wanted),
                               .newest_first = lifo_queues.contains(queue)});
    if (!got) {
      // With nothing claimed there is nothing to put back, and the error is returned directly.
      if (!out.claimed.empty()) {
        if (auto back = put_back(out); !back) {
          // Still running under the caller's claims: handed to the caller,
          // they are run; behind the error, no one would run them.
          log_warn(log_target, "claimed jobs could not be put back after a failed claim (" + got.error().message() +
                                   "): " + back.error().message() + "; they are dispatched instead");
          return out;
        }
      }
      return fail(std::move(got.error()));
    }
    for (Job& job : got->claimed) out.claimed.push_back(std::move(job));
    for (Job& job : got->expired) out.expired.push_back(std::move(job));
    for (auto& epoch : got->epochs) out.epochs.push_back(epoch);
  }
  return out;
}

Result<ClaimedJob> claim_first_across_queues(const std::vector<std::string>& queues,
                                             const std::unordered_set<std::string>& lifo_queues,
                                             const ClaimQueueStep& step) {
  ClaimedJob out;
  for (const std::string& queue : queues) {
    auto got = step(QueueClaim{.queue = queue,
                               .wanted = 1,
                               .candidates = kSingleClaimCandidates,
                               .newest_first = lifo_queues.contains(queue)});
    // Needs no put-back, because the loop returns as soon as a job is claimed.
    if (!got) return fail(std::move(got.error()));
    for (Job& job : got->expired) out.expired.push_back(std::move(job));
    if (!got->claimed.empty()) {
      out.claimed = std::move(got->claimed.front());
      if (!got->epochs.empty()) out.epoch = got->epochs.front();
      return out;
    }
  }
  return out;
}

}  // namespace tarvon
