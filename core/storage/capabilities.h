// StoreCapabilities: what a store offers beyond the common contract
// (store.h). Callers ask this, never which store it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// The largest payload a job may carry on a store that serves it promptly at
// any size: what an executor takes in one frame (core/worker/frame_limits.h).
inline constexpr uint64_t kDefaultMaxPayloadBytes = 64ull * 1024 * 1024;

// What a store offers beyond the common contract.
struct StoreCapabilities {
  // The store tells other processes about new work itself (a listener the
  // run loop can subscribe to); without it, a push-mode worker hears only
  // of the jobs its own process enqueues, through the front's wake hints.
  bool listener = false;
  // A claim round takes several jobs by default (without it, one job per
  // round unless the worker asks for a batch size).
  bool batch_claims = false;
  // The store keeps a schema that migrations bring up to date (SQL stores);
  // without one, is_migrated has nothing to probe.
  bool schema = false;
  // Topic and subscription names are written into the store's keys, so a
  // name holding ":" or "|" could address another subscription's keys: the
  // store refuses such names, and callers refuse them up front.
  bool topic_names_in_keys = false;
  // Topic message ids are the server's stream entry ids ("<ms>-<seq>",
  // increasing along a topic's log) instead of 36-character UUIDs.
  bool stream_message_ids = false;
  // The largest payload (a job's pickled arguments, a schedule's, a workflow
  // node's, a topic message's) the store takes: what it claims and settles
  // promptly, whatever else its server serves meanwhile. A larger one is
  // refused at the call, before anything is written. The result a task
  // returns has the same bound: a longer one fails its attempt before it
  // reaches the store (core/scheduler/result_bound.h).
  uint64_t max_payload_bytes = kDefaultMaxPayloadBytes;
};

// The bound as a refusal names it: "at most {bound} bytes ({bound in MiB}
// MiB)", the MiB whole when the bound is a whole number of them.
std::string job_bound_text(uint64_t bound);

// The one payload bound, applied by every call that stores a payload
// (the argument checks of the Python methods, the quota gate every new job
// passes, a workflow's fan-out and deferred jobs) before it writes
// anything: `size` bytes over `bound` (the store's max_payload_bytes):
// "{arg} is {size} bytes, more than a job may carry: at most {bound} bytes
// ({bound in MiB} MiB); keep large data outside the job and pass a
// reference to it". Sizes only: it costs the same at any size.
std::optional<std::string> payload_fault(uint64_t size, uint64_t bound, std::string_view arg);

}  // namespace tarvon
