// The plan of a list cancellation (Store::cancel_jobs), worked out once from
// what a store read, so that every store ends the same jobs with the same
// errors as cancel_job called for each listed id in order would.
//
// Pure: no store is touched here. Not thread-safe beyond that (values only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvon {

// The jobs one step of a list cancellation ends at most on a store that
// cannot end a list of any size in one step (Redis, where one script holds
// the whole server while it runs), and about the bytes of arguments such a
// step carries at most (a job larger than that goes alone).
inline constexpr size_t kCancelStepJobs = 500;
inline constexpr size_t kCancelStepBytes = size_t{1} << 20;
// ... and about the bytes of the stored documents it changes (each may be
// copied once where it is stored).
inline constexpr size_t kCancelStepDocumentBytes = size_t{8} << 20;
// ... and the steps it has sent at most before reading a reply: the server
// runs the next while the caller reads one and builds another.
inline constexpr size_t kCancelStepsInFlight = 2;
// The jobs such a store reads per round trip while it plans: its memory
// follows a batch, not the list.
inline constexpr size_t kCancelReadJobs = 128;
// How long such a store holds the listed jobs that are ready to be claimed,
// or could come due, out of the claim's reach before it ends them: longer
// than its steps take, so that workers claiming meanwhile take none of
// them; a call still running when half of it has passed holds the jobs it
// has left anew; after a call cut part way they come due again then.
inline constexpr int64_t kCancelHoldMs = 60'000;
// The hold in force: kCancelHoldMs, unless a test of a cancellation that
// runs past half its hold set a shorter one (set_cancel_hold_ms; 0 or less
// puts kCancelHoldMs back).
int64_t cancel_hold_ms();
void set_cancel_hold_ms(int64_t ms);

// Each job's dependents (the jobs waiting on it), as stored edges read.
using CancelEdges = std::unordered_map<std::string, std::vector<std::string>>;

// The jobs cancelled by request, and per such job the pending dependents
// its cascade takes (those no earlier cascade took); per listed id, whether
// the call cancels it either way.
struct CancelPlan {
  std::vector<std::string> requested;
  std::vector<std::pair<std::string, std::vector<std::string>>> cascades;
  std::vector<bool> cancelled;
};

// `pending`: the jobs the call may end (pending, and of the namespace when
// one is given). A cascade walks every job `edges` reaches, whatever its
// status, each once.
CancelPlan plan_cancellation(const std::vector<std::string>& ids, const std::unordered_set<std::string>& pending,
                             const CancelEdges& edges);

// One job the plan ends: the error it is archived with, none to keep its
// own (a job cancelled by request).
struct PlannedEnd {
  std::string id;
  std::optional<std::string> error;
};

// Every job of `plan`, the jobs waiting on a job (through `edges`, any
// status on the way) before it, so that any first part of the list leaves
// no job it ended with a job its end takes still pending. Jobs on a cycle
// of stored edges come in walk order. A dependent's error is
// "<reason>: <the listed job whose cascade took it>".
std::vector<PlannedEnd> ends_dependents_first(const CancelPlan& plan, const CancelEdges& edges,
                                              const std::string& reason);

}  // namespace tarvon
