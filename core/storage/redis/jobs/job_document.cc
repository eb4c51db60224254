/*
 * Turns job records into their stored text and reads them back. Both loaders share one
 * GET-and-decode path, differing in the key they read and in what the archived one clears
 * afterwards.
 */
#include "core/storage/redis/jobs/job_document.h"

#include <utility>

namespace tarvon {
namespace {

Result<std::optional<Job>> load_at(RedisLease& conn, const std::string& key) {
  auto reply = conn.command({"GET", key});
  if (!reply) return fail(redis_core_error(reply.error()));
  auto text = reply->as_opt_string();
  if (!text) return fail(redis_core_error(text.error()));
  // A nil reply becomes a successful result holding no job, so callers can tell absence from
  // failure.
  if (!*text) return std::optional<Job>();
  auto job = read_record<Job>(**text);
  if (!job) return fail(std::move(job.error()));
  return std::optional<Job>(std::move(*job));
}

}  // namespace

std::string write_job_fields(const Job& job) { return write_record(job); }

CoreError redis_core_error(const RedisError& e) {
  return CoreError::redis(e.text).with_store_condition(e.store_condition());
}

Result<std::optional<Job>> load_job(RedisLease& conn, const RedisKeys& keys, std::string_view id) {
  return load_at(conn, keys.job(id));
}

Result<std::optional<Job>> load_archived_job(RedisLease& conn, const RedisKeys& keys, std::string_view id) {
  auto job = load_at(conn, keys.archived(id));
  // Errors and absent jobs pass through unchanged.
  if (job && *job) {
    (*job)->debounce_key.reset();
    (*job)->has_deps = false;
  }
  return job;
}

}  // namespace tarvon
