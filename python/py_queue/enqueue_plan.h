// What VeZadad.enqueue and VeZadad.enqueue_batch make of their arguments:
// the checks, the conversion of seconds to milliseconds against one clock
// reading, the queue's defaults, and the storage requests.
//
// Pure functions over native values: no Python, no store, no clock (the
// caller reads now once and passes it). Failures are the methods' own
// ValueError texts.
//
// enqueue is strict: a delay or expiry that is not a finite non-negative
// number of seconds, or a conversion that overflows, refuses the call.
// enqueue_batch is lenient: a missing list, a short list or a None entry
// takes the default, a bad delay or expiry is ignored, and instants and
// lifetimes saturate; only the pairing of names with payloads, an
// overflowing timeout and a bad job field refuse the batch.
//
// Both refuse, after their own checks, a task or queue name, unique key,
// debounce key or dependency id that breaks the name rule (checks.h), a
// negative max_retries, metadata that is not a JSON object and a payload
// over `payload_bound` (the store's: payload_fault of core/storage/capabilities.h), naming the
// argument (and the entry's index in a batch).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/capabilities.h"
#include "core/storage/enqueue_request.h"
#include "core/worker/frame_limits.h"
#include "python/py_queue/queue_config.h"

namespace tarvon::py {

// No store takes more than an executor takes in one frame (a prefork child
// or an attached executor refuses a larger one).
static_assert(kDefaultMaxPayloadBytes <= kMaxFramePayloadBytes);

// The arguments of VeZadad.enqueue, converted; an absent optional was
// omitted or None.
struct EnqueueArgs {
  std::string task_name;
  std::string payload;
  std::string queue = "default";
  std::optional<int32_t> priority;
  std::optional<double> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;  // seconds
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<double> expires;     // seconds from now
  std::optional<int64_t> result_ttl;  // seconds
  std::optional<std::string> debounce_key;
  std::optional<int64_t> debounce_window_ms;
  std::optional<int64_t> debounce_max_wait_ms;
  bool debounce_replace_payload = false;
  std::optional<int64_t> debounce_max_pending;
};

// Which gate the request goes through: a debounce key (never beside a
// unique key: plan_enqueue refuses the pair), a unique key, or neither.
enum class EnqueueRoute { Plain, Unique, Debounced };

struct EnqueuePlan {
  EnqueueRoute route = EnqueueRoute::Plain;
  EnqueueRequest request;
  DebounceOptions debounce;  // the debounced route only
};

std::expected<EnqueuePlan, std::string> plan_enqueue(EnqueueArgs args, const QueueConfig& queue, int64_t now,
                                                     uint64_t payload_bound);

// The arguments of VeZadad.enqueue_batch: parallel lists, entry i for job i.
struct BatchArgs {
  std::vector<std::string> task_names;
  std::vector<std::string> payloads;
  std::optional<std::vector<std::string>> queues;
  std::optional<std::vector<std::optional<int32_t>>> priorities;
  std::optional<std::vector<std::optional<int32_t>>> max_retries_list;
  std::optional<std::vector<std::optional<int64_t>>> timeouts;  // seconds
  std::optional<std::vector<std::optional<double>>> delay_seconds_list;
  std::optional<std::vector<std::optional<std::string>>> unique_keys;
  std::optional<std::vector<std::optional<std::string>>> metadata_list;
  std::optional<std::vector<std::optional<std::string>>> notes_list;
  std::optional<std::vector<std::optional<double>>> expires_list;
  std::optional<std::vector<std::optional<int64_t>>> result_ttl_list;  // seconds
};

// One request per task name, in order.
std::expected<std::vector<EnqueueRequest>, std::string> plan_batch(BatchArgs args, const QueueConfig& queue,
                                                                   int64_t now, uint64_t payload_bound);

}  // namespace tarvon::py
