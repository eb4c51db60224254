// Long documents written ahead of the script that uses them, on Redis.
//
// A script's argument of N bytes holds the server several times as long as
// a SET of it, every other client waiting, so a document too long to pass
// through a script (a batch's long job, a completion's long result) is
// written first with a plain SET under a staged key of its own, and the
// script only renames it into place. The key has a time to live: one left
// by a caller that died or failed before its script ran expires, and one
// gone by the time the script runs (expired while the caller stalled,
// evicted, removed) is the script's to find missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/redis/redis_pool.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// How long a staged document outlives a step that never ran; the step
// renames it at once.
inline constexpr int64_t kStagedDocumentMs = 10 * 60 * 1000;
// A job's document longer than this is staged ahead of the enqueue step
// that writes it; a shorter one goes with the step.
inline constexpr size_t kStagedDocumentBytes = 16 * 1024;
// Staged documents go to the server in pipelines of about this many bytes
// (full()), so the caller holds a bounded slice of them at a time.
inline constexpr size_t kStagingSliceBytes = 1024 * 1024;

// The SETs of staged documents not yet sent.
class StagedDocuments {
 public:
  // Queues `document` under a fresh staged key of job `job_id`
  // ("staged:<id>:<uuid7>"), answered.
  std::string add(const RedisKeys& keys, std::string_view job_id, std::string&& document);
  bool empty() const { return sets_.empty(); }
  // The documents queued hold a slice's bytes: time to send them.
  bool full() const { return bytes_ >= kStagingSliceBytes; }
  // Sends every queued SET in one pipeline (each argument written from
  // where it is, not copied) and empties the queue; the first error reply
  // is the failure (RedisError::Kind::Reply).
  RedisResult<void> send(RedisLease& conn);

 private:
  std::vector<RedisCommand> sets_;
  size_t bytes_ = 0;
};

}  // namespace tarvon
