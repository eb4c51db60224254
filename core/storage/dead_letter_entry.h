// Dead-letter entries and the origin of replayed jobs.
//
// Across dead-letter hops a lineage keeps two facts in the job's metadata:
// "__dlq_retry_count" (how many times it was re-enqueued from the
// dead-letter queue) and "__origin_job_id" (the id of its first job).
// Metadata that is not JSON, or not an object, counts as metadata without
// these keys; nothing here fails, and nothing changes a job in place.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/record_stamps.h"

namespace tarvon {

// The entry of a job leaving the live job set: the job's fields, `error`,
// `shed` and `failed_at` as given, a new id from `new_id` (UUIDv7 unless a
// test supplies its own). With supplied
// metadata, `metadata` is that and `job_metadata` the job's own; without,
// `metadata` is the job's and `job_metadata` absent.
DeadJobEntry build_dead_job_entry(const Job& job, std::string_view error,
                                  const std::optional<std::string>& supplied_metadata, bool shed, int64_t failed_at,
                                  const NewIdFn& new_id = system_record_stamps().new_id);

// The metadata's "__dlq_retry_count": a whole number within signed 64 bits,
// narrowed to its low 32 bits; 0 when absent or of any other form.
int32_t dead_letter_retry_count(const std::optional<std::string>& metadata);

// The metadata's "__origin_job_id" when it is a non-empty string, else the
// job's own id.
std::string resolve_origin_job_id(const Job& job);

// Sets "__origin_job_id" of a metadata object: `preferred` when given and
// not empty, else the object's own non-empty string member, else
// `fallback`. A value that is not an object is replaced by an empty object
// first.
void stamp_origin_job_id(nlohmann::json& object, const std::optional<std::string>& preferred,
                         std::string_view fallback);

// The metadata of the job a retry of `e` enqueues: the entry's job metadata
// (else the metadata it was dead-lettered with) as an object, the retry
// counter one higher, and the id of the first job of the chain, the
// entry's own lineage first (the metadata may be a note handed in with the
// move that names some other job). Compact, keys in ascending order.
std::string retried_job_metadata(const DeadJobEntry& e);

// The new pending job a retry of `e` enqueues, due and created at `now`:
// the entry's queue, task, payload, priority, limits, notes, namespace and
// enqueuer, retried_job_metadata, a new UUIDv7 id; no unique or debounce
// key, no expiry, no dependencies.
Job job_from_dead_entry(const DeadJobEntry& e, int64_t now);

}  // namespace tarvon
