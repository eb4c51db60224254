#include "core/storage/build_job.h"

#include <set>
#include <utility>

#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {

namespace {

Job build_job_header(const EnqueueRequest& request, std::string id, int64_t created_at) {
  Job j;
  j.id = std::move(id);
  j.queue = request.queue;
  j.task_name = request.task_name;
  j.status = JobStatus::Pending;
  j.priority = request.priority;
  j.created_at = created_at;
  j.scheduled_at = request.scheduled_at;
  j.retry_count = 0;
  j.max_retries = request.max_retries;
  j.timeout_ms = request.timeout_ms;
  j.unique_key = request.unique_key;
  j.metadata = request.metadata;
  j.notes = request.notes;
  j.cancel_requested = false;
  j.expires_at = request.expires_at;
  j.result_ttl_ms = request.result_ttl_ms;
  j.ns = request.ns;
  j.has_deps = !request.depends_on.empty();
  j.debounce_key = request.debounce_key;
  j.enqueued_by = request.enqueued_by;
  return j;
}

// A preset id is the engine's own (enqueue_request.h); every other job gets a new one.
std::string job_id_for(const EnqueueRequest& request) { return request.id ? *request.id : new_uuid7(); }

}  // namespace

Job build_job(const EnqueueRequest& request) { return build_job_at(request, now_unix_ms()); }

Job build_job_at(const EnqueueRequest& request, int64_t created_at) {
  return build_job_with(request, job_id_for(request), created_at);
}

Job build_job_with(const EnqueueRequest& request, std::string id, int64_t created_at) {
  Job j = build_job_header(request, std::move(id), created_at);
  j.payload = request.payload;
  return j;
}

Job build_job_without_payload(const EnqueueRequest& request) {
  return build_job_header(request, job_id_for(request), now_unix_ms());
}

std::map<QueueOfNamespace, std::vector<int64_t>> collect_due_times(const std::vector<Job>& jobs, int64_t now_ms) {
  std::map<QueueOfNamespace, std::vector<int64_t>> out;
  // One job (a single enqueue): its one time, due or not, is its queue's
  // only wake, as the rule below gives it, without a set to sort it in.
  if (jobs.size() == 1) {
    out.emplace(QueueOfNamespace(jobs[0].ns, jobs[0].queue), std::vector<int64_t>{jobs[0].scheduled_at});
    return out;
  }
  std::map<QueueOfNamespace, std::set<int64_t>> times;
  for (const Job& j : jobs) times[QueueOfNamespace(j.ns, j.queue)].insert(j.scheduled_at);
  for (auto& [key, set] : times) {
    std::vector<int64_t>& list = out[key];
    if (*set.begin() <= now_ms) list.push_back(*set.begin());
    for (auto it = set.upper_bound(now_ms); it != set.end(); ++it) list.push_back(*it);
  }
  return out;
}

}  // namespace tarvon
