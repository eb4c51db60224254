// The front of the job reads and listings: plain dispatch, with the short
// listing forms filling the filters they do not take as absent.
#include <utility>

#include "core/storage/storage.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;

// Sets the four filters the short listings accept and leaves the rest of JobFilters at its
// defaults. A filter added to that type later would therefore stay unset here until this function
// is given it. The strings are taken by value and moved in, so callers that move theirs avoid a
// copy.
JobFilters basic_filters(std::optional<JobStatus> status, std::optional<std::string> queue,
                         std::optional<std::string> task_name, std::optional<std::string> ns) {
  JobFilters f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = std::move(ns);
  return f;
}

}  // namespace

// A failed Result means the read went wrong; an empty optional in a good one means no job was
// returned. Callers need to test both.
Result<std::optional<Job>> Storage::get_job(const std::string& id, const OptNs& ns) const {
  return backend_->get_job(id, ns);
}

Result<std::vector<std::string>> Storage::get_dependencies(const std::string& id, const OptNs& ns) const {
  return backend_->get_dependencies(id, ns);
}

Result<std::vector<std::string>> Storage::get_dependents(const std::string& id, const OptNs& ns) const {
  return backend_->get_dependents(id, ns);
}

Result<std::vector<JobError>> Storage::get_job_errors(const std::string& id, const OptNs& ns) const {
  return backend_->get_job_errors(id, ns);
}

Result<StatusCounts> Storage::stats(const OptNs& ns) const {
  return backend_->stats(ns);
}

Result<StatusCounts> Storage::stats_by_queue(const std::string& queue, const OptNs& ns) const {
  return backend_->stats_by_queue(queue, ns);
}

Result<std::map<std::string, StatusCounts>> Storage::stats_all_queues(const OptNs& ns) const {
  return backend_->stats_all_queues(ns);
}

// Takes no namespace, unlike stats_by_queue, so a caller cannot narrow this count to one.
Result<int64_t> Storage::count_pending_by_queue(const std::string& queue) const {
  return backend_->count_pending_by_queue(queue);
}

// Goes through list_jobs_filtered, so the short and the full form reach the same backend listing.
// Given only the queue "emails", it passes filters with that queue set and the status, task name
// and namespace empty. The temporary filters live until the call returns, which is long enough for
// the reference parameter.
Result<std::vector<Job>> Storage::list_jobs(std::optional<JobStatus> status, std::optional<std::string> queue,
                                            std::optional<std::string> task_name, int64_t limit, int64_t offset,
                                            OptNs ns) const {
  return list_jobs_filtered(basic_filters(status, std::move(queue), std::move(task_name), std::move(ns)), limit,
                            offset);
}

// The backend has this under the name list_jobs; it takes the full filters there, not the short
// argument list.
Result<std::vector<Job>> Storage::list_jobs_filtered(const JobFilters& filters, int64_t limit, int64_t offset) const {
  return backend_->list_jobs(filters, limit, offset);
}

// Builds its filters as list_jobs does, but continues from a cursor instead of counting an offset.
// Rows added or removed ahead of an offset shift the pages that follow, whereas a cursor marks a
// place in the listing.
Result<std::vector<Job>> Storage::list_jobs_after(std::optional<JobStatus> status, std::optional<std::string> queue,
                                                  std::optional<std::string> task_name, int64_t limit,
                                                  const std::optional<JobCursor>& after, OptNs ns) const {
  return list_jobs_filtered_after(basic_filters(status, std::move(queue), std::move(task_name), std::move(ns)),
                                  limit, after);
}

Result<std::vector<Job>> Storage::list_jobs_filtered_after(const JobFilters& filters, int64_t limit,
                                                           const std::optional<JobCursor>& after) const {
  return backend_->list_jobs_after(filters, limit, after);
}

Result<std::vector<Job>> Storage::list_archived(int64_t limit, int64_t offset, const OptNs& ns) const {
  return backend_->list_archived(limit, offset, ns);
}

// The cursor is an ArchivedJobCursor, not the JobCursor of the job listings, so a position from
// one kind of listing does not belong in the other.
Result<std::vector<Job>> Storage::list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after,
                                                      const OptNs& ns) const {
  return backend_->list_archived_after(limit, after, ns);
}

}  // namespace tarvon
