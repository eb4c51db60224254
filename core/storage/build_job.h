// build_job: the Job a new enqueue request becomes.
//
// Every enqueue path of every store, and the quota gate's shed jobs, build
// their jobs here: a new time-ordered id, created now, pending, retry count
// 0, nothing started, finished or reported yet, has_deps exactly when the
// request names dependencies (the list itself is stored as dependency rows,
// not in the Job), every other field copied from the request. Never fails.
// Pure apart from the id and clock sources; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/job.h"
#include "core/storage/enqueue_request.h"

namespace tarvon {

// A UUIDv7 id (or the request's preset id) and the wall clock.
Job build_job(const EnqueueRequest& request);
// The same, created at `created_at`: the jobs of one batch share one reading
// of the clock, so that they list as jobs of one instant.
Job build_job_at(const EnqueueRequest& request, int64_t created_at);
// The same with the id and created_at given (tests, and callers that must
// reuse one reading of now).
Job build_job_with(const EnqueueRequest& request, std::string id, int64_t created_at);
// build_job with an empty payload, for a writer that stores the request's
// payload itself and copies it into the job only afterwards, so that a large
// payload is not held by the request, the job and the database at once.
Job build_job_without_payload(const EnqueueRequest& request);

// A queue of a namespace: (namespace, queue). Absent namespaces order first,
// then namespaces and queues byte by byte.
using QueueOfNamespace = std::pair<std::optional<std::string>, std::string>;

// The wake-ups a batch of new jobs calls for, per queue of a namespace: the
// earliest scheduled_at at or before `now_ms` when any job of the queue is
// due (one wake stands for all of them), then each distinct scheduled_at
// after `now_ms`, ascending. Reads only namespace, queue and scheduled_at.
std::map<QueueOfNamespace, std::vector<int64_t>> collect_due_times(const std::vector<Job>& jobs, int64_t now_ms);

}  // namespace tarvon
