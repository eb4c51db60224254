// The claim guard of the Redis store: the one Lua text that decides whether
// an attempt (owner, retry count, epoch) still holds its job, shared by the
// result fence, the fenced completion and the durable-step commits, and the
// one reader of a claim value ("<owner>:<claimed_at>.<epoch>").
//
// A claim value is read the same way everywhere: the owner is everything
// before its last ":" (the whole value without one), so an owner holding
// ":" (host:pid) is kept whole; the epoch is the digit run after "." of a
// value ending in ":" digits "." digits, and a value of the older form
// "<owner>:<claimed_at>" has none. An epoch is compared only when both the
// claim and the attempt carry one: an absence is never a mismatch.
//
// The guard passes when the job document exists, its status is the wanted
// one, its retry_count is the attempt's, its namespace is the given one
// (only when a namespace is given: the empty text is a namespace like any
// other and matches only a job stored with the empty namespace, never a job
// without one), and its claim, when there is one, names the owner (and the
// epoch, when both have one). A job whose claim expired or was purged
// passes on the document checks alone.
//
// Thread-safe: only constants and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// The placeholders of CLAIM_GUARD_BODY and CLAIM_RESTORE_BODY: each script
// passes the attempt's epoch and the "namespace given" flag at ARGV
// positions of its own, put in by substitute_claim_epoch /
// claim_guard_script_head.
inline constexpr std::string_view kClaimEpochPlaceholder = "ARGV[EPOCH]";
inline constexpr std::string_view kClaimNsGivenPlaceholder = "ARGV[NSGIVEN]";

// Lua local functions, no placeholders, no reply: claim_owner_of(value),
// claim_epoch_of(value) (the epoch reader: its digits or nil), and
// claim_guard_check(job_key, claim_key, owner, attempt, want_status,
// ns_given, ns, epoch), which answers false when the attempt lost the job,
// else true, the decoded document, the job's namespace ('' for none), the
// claim value (nil when there is none) and the raw document. Scripts that
// guard many jobs (the fenced batch completion) call the function per job.
extern const std::string_view kLuaClaimGuardFunctions;

// CLAIM_GUARD_BODY: the functions above, then the guard of one job over the
// shared argument layout, ending mid-script without a reply when it passes
// and with the reply {"claim_lost"} when it does not:
//   KEYS[1] job:<id>, KEYS[2] exec_claim:<id>, KEYS[3] exec_claims:by_time;
//   ARGV[1] the job id, ARGV[2] the owner, ARGV[3] the retry count,
//   ARGV[4] now (ms), ARGV[5] the wanted status word ("Running"),
//   ARGV[6] the namespace ('' when none is given), ARGV[NSGIVEN] "1" when a
//   namespace is given, else "0", ARGV[EPOCH] the epoch ('' when none).
// After it the script has the locals job_doc, job_ns, job_claim, job_raw.
std::string_view claim_guard_body();

// CLAIM_RESTORE_BODY (the durable-step commits): when the guard found no
// claim, writes one for the attempt (ARGV[2] ":" ARGV[4], then "." and the
// epoch when ARGV[EPOCH] is not empty), with no expiry (a stale claim is the
// claim purge's to remove), and enters it in KEYS[3] with score ARGV[4].
std::string_view claim_restore_body();

// Every occurrence of "ARGV[EPOCH]" in `text` replaced by `replacement`
// ("ARGV[7]"); a text without it comes back unchanged.
std::string substitute_claim_epoch(std::string_view text, std::string_view replacement);

// CLAIM_GUARD_BODY (then CLAIM_RESTORE_BODY when `with_restore`) with the
// epoch at ARGV[epoch_arg] and the "namespace given" flag at
// ARGV[ns_given_arg].
std::string claim_guard_script_head(int epoch_arg, int ns_given_arg, bool with_restore);

// A claim value read back: owner, and the epoch when the value has one.
struct ClaimValue {
  std::string owner;
  std::optional<int64_t> epoch;
};

// The one epoch reader on the client: the same rule as claim_epoch_of.
ClaimValue read_claim_value(std::string_view value);

// "<owner>:<claimed_at>.<epoch>".
std::string format_claim_value(std::string_view owner, int64_t claimed_at, int64_t epoch);

}  // namespace tarvon
