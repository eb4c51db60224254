// The reads the claim road needs beside it on Redis: jobs per status in a
// namespace, running jobs of a task, and a job's dependencies.
#include <algorithm>
#include <utility>

#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

// Counts the members common to all `sets` on the server, so no ids travel back. SINTERCARD wants
// the number of keys first: three sets give "SINTERCARD 3 a b c". A missing key is an empty set
// and makes the count 0.
Result<int64_t> intersection_count(RedisLease& conn, std::vector<std::string> sets) {
  RedisCommand c = {"SINTERCARD", std::to_string(sets.size())};
  c.insert(c.end(), sets.begin(), sets.end());
  auto reply = conn.command(c);
  if (!reply) return fail(redis_core_error(reply.error()));
  auto n = reply->as_int();
  if (!n) return fail(redis_core_error(n.error()));
  return *n;
}

}  // namespace

// The namespace index is one of the two sets even when `ns` is absent; the count then goes through
// the key namespace_index_key gives for no namespace.
Result<int64_t> RedisStorage::count_queue_jobs(const std::optional<std::string>& ns, JobStatus status) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return intersection_count(*conn, {keys_.status_set(status), keys_.namespace_index_key(ns)});
}

Result<int64_t> RedisStorage::count_task_jobs(const std::string& task_name, const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::vector<std::string> sets = {keys_.status_set(JobStatus::Running), keys_.jobs_by_task(task_name)};
  // Unlike count_queue_jobs, an absent namespace adds no set here, so nothing narrows the count by
  // namespace.
  if (ns) sets.push_back(keys_.namespace_index_key(ns));
  return intersection_count(*conn, std::move(sets));
}

Result<std::vector<std::string>> RedisStorage::get_dependencies(const std::string& id,
                                                                const std::optional<std::string>& ns) const {
  if (!names_a_job(id)) return std::vector<std::string>();
  auto in_scope = job_in_scope(id, ns);
  if (!in_scope) return fail(std::move(in_scope.error()));
  // A job outside the scope answers like one without dependencies, not with an error.
  if (!*in_scope) return std::vector<std::string>();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"SMEMBERS", keys_.job_depends_on(id)});
  if (!reply) return fail(redis_core_error(reply.error()));
  std::vector<std::string> out;
  for (size_t i = 0; i < reply->size(); ++i) out.emplace_back(reply->at(i).text());
  // SMEMBERS promises no order; sorting makes equal sets give equal answers.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvon
