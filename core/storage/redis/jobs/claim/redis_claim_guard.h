// The claim guard of the Redis store: the one Lua text (claim_guard.lua, a
// shared file its scripts join) that decides whether an attempt (owner,
// retry count, epoch) still holds its job, shared by the result fence, the
// fenced completion and the durable-step commits; here the client's reader
// and writer of a claim value ("<owner>:<claimed_at>.<epoch>").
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
// Thread-safe: only pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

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
