// The limits of the Redis list cancellation (redis_cancel.cc): how much one
// of its scripts ends, how much it reads at once, and how long it holds the
// listed jobs out of the claim's reach (hold_ready.lua). The plan itself is
// the stores' own (core/storage/cancel_plan.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvon {

// The jobs one step of the Redis list cancellation ends at most (the store
// cannot end a list of any size in one step: one script holds the whole
// server while it runs), and about the bytes of arguments such a step
// carries at most (a job larger than that goes alone).
inline constexpr size_t kCancelStepJobs = 500;
inline constexpr size_t kCancelStepBytes = size_t{1} << 20;
// ... and about the bytes of the stored documents it changes (each may be
// copied once where it is stored).
inline constexpr size_t kCancelStepDocumentBytes = size_t{8} << 20;
// ... and the steps it has sent at most before reading a reply: the server
// runs the next while the caller reads one and builds another.
inline constexpr size_t kCancelStepsInFlight = 2;
// The jobs the store reads per round trip while it plans: its memory
// follows a batch, not the list.
inline constexpr size_t kCancelReadJobs = 128;
// The longest document a bulk end's script is given as read and as it ends
// (end_pending.lua), so that it writes it without searching it; a longer one
// the script patches where it is stored.
inline constexpr size_t kEndGivenDocumentBytes = size_t{8} << 10;
// How long the store holds the listed jobs that are ready to be claimed,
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

}  // namespace tarvon
