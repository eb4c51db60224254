/*
 * Turns a job that leaves the live set into a dead-letter entry, and such an entry back into a new
 * pending job. Building an entry reads the retry count and the origin id out of the job's metadata
 * into members of their own; retrying writes them back into the new job's metadata, the count one
 * higher. The next entry of the lineage reads them from there, so the two directions must agree on
 * keys and number form.
 */
#include "core/storage/dead_letter_entry.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/uuid7.h"
#include "core/storage/build_job.h"

namespace tarvon {

namespace {

// Both keys live in stored metadata: under a new name, counts already written would read as 0 and
// origins would fall back to the job's own id.
constexpr const char* kOriginKey = "__origin_job_id";
constexpr const char* kRetryCountKey = "__dlq_retry_count";

// The metadata as a JSON object, or null when it is absent, not JSON or not
// an object.
nlohmann::json metadata_object(const std::optional<std::string>& metadata) {
  if (!metadata) return nullptr;
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends as null
  // below.
  nlohmann::json doc = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nullptr;
  return doc;
}

// A non-empty string member of an object, else nothing.
std::optional<std::string> non_empty_string(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  // Returned as a copy, because resolve_origin_job_id passes a temporary document that is gone
  // once the value is used.
  return s;
}

}  // namespace

int32_t dead_letter_retry_count(const std::optional<std::string>& metadata) {
  const nlohmann::json object = metadata_object(metadata);
  if (!object.is_object()) return 0;
  auto it = object.find(kRetryCountKey);
  if (it == object.end()) return 0;
  int64_t value = 0;
  // Tested before is_number_integer, which is also true for unsigned values: 18446744073709551615
  // read as int64_t would become -1 instead of being turned down as out of range.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    value = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<int64_t>();
  } else {
    return 0;  // not a number, or one with a fraction or exponent
  }
  // Keep the low 32 bits, two's complement.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu));
}

std::string resolve_origin_job_id(const Job& job) {
  if (auto origin = non_empty_string(metadata_object(job.metadata), kOriginKey)) return *origin;
  return job.id;
}

void stamp_origin_job_id(nlohmann::json& object, const std::optional<std::string>& preferred,
                         std::string_view fallback) {
  // A string key on an array or a plain value would throw, so anything else becomes an empty
  // object first.
  if (!object.is_object()) object = nlohmann::json::object();
  std::string value;
  if (preferred && !preferred->empty()) {
    value = *preferred;
  } else if (auto existing = non_empty_string(object, kOriginKey)) {
    value = *existing;
  } else {
    value = std::string(fallback);
  }
  object[kOriginKey] = std::move(value);
}

DeadJobEntry build_dead_job_entry(const Job& job, std::string_view error,
                                  const std::optional<std::string>& supplied_metadata, bool shed, int64_t failed_at,
                                  const NewIdFn& new_id) {
  DeadJobEntry e;
  e.id = new_id();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = std::string(error);
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  if (supplied_metadata) {
    e.metadata = supplied_metadata;
    e.job_metadata = job.metadata;
  } else {
    e.metadata = job.metadata;
  }
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.ns = job.ns;
  // Count and origin come from the job's own metadata even when other metadata is supplied, so a
  // note handed in with the move cannot alter the lineage.
  e.dlq_retry_count = dead_letter_retry_count(job.metadata);
  e.shed = shed;
  e.origin_job_id = resolve_origin_job_id(job);
  e.enqueued_by = job.enqueued_by;
  return e;
}

std::string retried_job_metadata(const DeadJobEntry& e) {
  // If the job had no metadata, a supplied note is the source here, which is why both lineage keys
  // are overwritten from the entry's members below.
  const std::optional<std::string>& source = e.job_metadata ? e.job_metadata : e.metadata;
  nlohmann::json object = metadata_object(source);
  if (!object.is_object()) object = nlohmann::json::object();
  // Widened before adding, so 2147483647 becomes 2147483648 rather than overflowing 32 bits.
  object[kRetryCountKey] = static_cast<int64_t>(e.dlq_retry_count) + 1;
  stamp_origin_job_id(object, e.origin_job_id, e.original_job_id);
  return object.dump();
}

// Request members not set here keep their defaults, so a new job field survives a retry only if it
// is copied here as well as in build_dead_job_entry. The entry's spent retry_count is not passed
// on.
Job job_from_dead_entry(const DeadJobEntry& e, int64_t now) {
  EnqueueRequest r;
  r.task_name = e.task_name;
  r.payload = e.payload;
  r.queue = e.queue;
  r.priority = e.priority;
  r.scheduled_at = now;
  r.max_retries = e.max_retries;
  r.timeout_ms = e.timeout_ms;
  r.metadata = retried_job_metadata(e);
  r.notes = e.notes;
  r.result_ttl_ms = e.result_ttl_ms;
  r.ns = e.ns;
  r.enqueued_by = e.enqueued_by;
  return build_job_with(r, new_uuid7(), now);
}

}  // namespace tarvon
