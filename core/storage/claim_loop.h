// The claim of due jobs, written once for every store: the loop across
// queues, and the verdict on each candidate a queue's step looks at.
//
// A store gives the loop one step per queue (claim_across_queues): the step
// looks at the queue's candidates in dispatch order and, atomically, expires
// or takes each one as classify_candidate says, until it has taken `wanted`
// jobs or the queue has no more. What a store writes for each verdict, and
// how it keeps the step atomic, is the store's own.
//
// The candidates are only what can run now (store.h, "The candidate
// rule"): the queue's due pending jobs that wait on no dependency. A job
// with a dependency that is not complete is blocked: the store keeps it out
// of the candidates from its enqueue on, and the step that completes its
// last dependency releases it, so that no number of blocked or future jobs
// ahead of a runnable one holds it back. Expired jobs are candidates: each
// one met is ended as expired, and the step goes on past them, at most
// kClaimExpiredPerStep of them in one step, so that a backlog of expired
// jobs is ended over a few rounds that each report what they ended, never
// in one round of unbounded cost and never as a round that found nothing.
//
// The loop itself keeps two rules:
//   - order: queues are asked in the order given, and the jobs come back in
//     that order, each queue's in the order its step took them;
//   - put-back: when a later queue's step fails, the jobs the earlier queues
//     claimed would have no dispatcher; they are handed back to pending
//     (put_back) before the error is returned. When the put-back itself
//     fails, both failures are logged and the jobs claimed so far are
//     returned instead of the error, so that they are dispatched.
//
// Pure functions of their arguments; thread-safe as the callbacks are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/core_error.h"
#include "core/storage/job_road.h"

namespace tarvon {

// The error a job expired before execution is archived with (as cancelled).
inline constexpr std::string_view kExpiredBeforeExecution = "expired before execution";

// What the verdict needs to know of a due pending job.
struct ClaimCandidate {
  std::optional<int64_t> expires_at;
  // Every job it depends on is complete; a dependency the store no longer
  // knows counts as complete. True for a job without dependencies, and for
  // every candidate of a store that keeps its blocked jobs out of the
  // candidates, as long as that store's record of them is right.
  bool dependencies_complete = true;
};

enum class CandidateVerdict {
  // Past its expiry (expires_at < now): archived as cancelled, "expired
  // before execution", and its pending dependents cancelled with it.
  Expire,
  // Found waiting on a dependency after all (a job whose edges were
  // written without the store's enqueue, or by a build that kept no
  // record of blocked jobs): recorded as blocked and left pending, so that
  // it leaves the candidates until its last dependency completes.
  Block,
  // Claimed: marked running at now.
  Take,
};

// The verdict on `candidate` at `now`. Expiry comes first: an expired job is
// archived whether or not its dependencies are complete. A job expiring at
// exactly `now` is still taken. The Redis claim script, which reads no SQL,
// states the same rule once in Lua (jobs/claim/candidate_verdict.lua), and
// a table of cases holds the two alike (candidate_verdict_test.cc).
CandidateVerdict classify_candidate(const ClaimCandidate& candidate, int64_t now);

// The candidates a step reads at first per queue: a single-job claim reads
// up to kSingleClaimCandidates; a batch claim four per job still wanted, at
// most 400 (wanted capped at 100). A step that has expired what it read and
// still wants jobs reads on, up to kClaimExpiredPerStep expired jobs in all.
inline constexpr int64_t kSingleClaimCandidates = 100;
int64_t batch_claim_candidates(int64_t wanted);
inline constexpr int64_t kClaimExpiredPerStep = 2000;

// The tasks a claim leaves out (ClaimOptions), in one order, so that every
// call of a step binds them alike.
std::vector<std::string> sorted_excluded_tasks(const ClaimOptions& options);

// One queue's step, as the loop asks for it.
struct QueueClaim {
  const std::string& queue;
  // Jobs still wanted (>= 1) and the candidates to read at first.
  int64_t wanted = 1;
  int64_t candidates = kSingleClaimCandidates;
  // The queue dispatches newest first (LIFO).
  bool newest_first = false;
};

// A queue's step: the jobs it took (at most `wanted`, with their epochs when
// the claim has an owner) and the jobs it expired; a failed step writes
// nothing.
using ClaimQueueStep = std::function<Result<ClaimedJobs>(const QueueClaim& ask)>;
// Hands jobs claimed by this call back to pending, with their execution
// claims.
using PutBackClaims = std::function<Result<void>(const ClaimedJobs& claimed)>;

// Claims up to `batch` jobs across `queues` in order, asking each queue for
// what the earlier ones left wanted; stops once the batch is full. Errors:
// the first failing step's, after the put-back of what earlier steps took
// (the jobs they took, when that put-back fails).
Result<ClaimedJobs> claim_across_queues(const std::vector<std::string>& queues, uint32_t batch,
                                        const std::unordered_set<std::string>& lifo_queues,
                                        const ClaimQueueStep& step, const PutBackClaims& put_back,
                                        std::string_view log_target);

// The single-job form: the first job any queue yields, with the jobs the
// queues asked before it expired. A failing step ends the loop with its
// error (no earlier step took a job, so nothing is put back).
Result<ClaimedJob> claim_first_across_queues(const std::vector<std::string>& queues,
                                             const std::unordered_set<std::string>& lifo_queues,
                                             const ClaimQueueStep& step);

}  // namespace tarvon
