// The contract operations the Redis store does not serve yet:
// each answers that it is not available yet, without touching the server,
// instead of pretending to work.
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

// Returns the bare std::unexpected and not a Result, so that one helper serves every return type
// below: it converts to a Result of counts, of a list, of a bool or of void alike.
std::unexpected<CoreError> not_yet(std::string_view operation) {
  // The view is copied into a std::string first because a string_view cannot be joined to a
  // literal with +. For "stats" the text reads "stats is not available on the Redis store yet".
  return fail(CoreError::other(std::string(operation) + " is not available on the Redis store yet"));
}

}  // namespace

// The name is passed as a literal and is the only thing that tells one of these errors from
// another, so it has to follow the method if that is renamed. The id is not looked at: a known and
// an unknown one get the same error.
Result<std::vector<std::string>> RedisStorage::get_dependents(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("get_dependents"); }

// An error and not zeroed counts, so that a caller can tell "not counted" from a store without
// jobs.
Result<StatusCounts> RedisStorage::stats(const std::optional<std::string>& ns) const { return not_yet("stats"); }

Result<StatusCounts> RedisStorage::stats_by_queue(const std::string& queue, const std::optional<std::string>& ns) const { return not_yet("stats_by_queue"); }

Result<std::map<std::string, StatusCounts>> RedisStorage::stats_all_queues(const std::optional<std::string>& ns) const { return not_yet("stats_all_queues"); }

Result<int64_t> RedisStorage::count_pending_by_queue(const std::string& queue) const { return not_yet("count_pending_by_queue"); }

// Filters, limit and offset are not checked, so a negative limit or an empty filter also ends in
// this error and not in an empty page.
Result<std::vector<Job>> RedisStorage::list_jobs(const JobFilters& filters, int64_t limit, int64_t offset) const { return not_yet("list_jobs"); }

Result<std::vector<Job>> RedisStorage::list_live_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const { return not_yet("list_live_jobs_page"); }

Result<std::vector<Job>> RedisStorage::list_archived_jobs_page(const JobFilters& filters, int64_t limit, int64_t offset) const { return not_yet("list_archived_jobs_page"); }

// The cursor plays no part: a first page (no cursor) and a later one fail alike, so a paging loop
// ends at its first call.
Result<std::vector<Job>> RedisStorage::list_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const { return not_yet("list_jobs_after"); }

Result<std::vector<Job>> RedisStorage::list_live_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const { return not_yet("list_live_jobs_after"); }

Result<std::vector<Job>> RedisStorage::list_archived_jobs_after(const JobFilters& filters, int64_t limit, const std::optional<JobCursor>& after) const { return not_yet("list_archived_jobs_after"); }

Result<std::vector<Job>> RedisStorage::list_archived(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const { return not_yet("list_archived"); }

Result<std::vector<Job>> RedisStorage::list_archived_after(int64_t limit, const std::optional<ArchivedJobCursor>& after, const std::optional<std::string>& ns) const { return not_yet("list_archived_after"); }

// With a void result the error is the only sign that no job was marked, so the caller has to look
// at it.
Result<void> RedisStorage::mark_job_cancelled(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("mark_job_cancelled"); }

Result<bool> RedisStorage::request_cancel(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("request_cancel"); }

// The error is not a "no": a caller must keep it apart from false, which would mean that nobody
// asked for a cancel.
Result<bool> RedisStorage::is_cancel_requested(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("is_cancel_requested"); }

Result<void> RedisStorage::update_progress(const std::string& id, uint32_t progress, const std::optional<std::string>& ns) const { return not_yet("update_progress"); }

Result<std::vector<Job>> RedisStorage::cascade_dependency_failure(const std::string& id, const std::string& reason, const std::optional<std::string>& ns) const { return not_yet("cascade_dependency_failure"); }

// Neither half of the pair is filled in on this path, so the caller may read the flag and the jobs
// only after checking the result.
Result<std::pair<bool, std::vector<Job>>> RedisStorage::cancel_job(const std::string& id, const std::optional<std::string>& ns) const { return not_yet("cancel_job"); }

Result<uint64_t> RedisStorage::expire_pending_jobs(int64_t now) const { return not_yet("expire_pending_jobs"); }

// on_batch is not called, not even with an empty batch, so work that the caller does inside it
// does not happen.
Result<uint64_t> RedisStorage::expire_pending_jobs_with_callback(int64_t now, const std::function<void(const std::vector<Job>&)>& on_batch) const { return not_yet("expire_pending_jobs_with_callback"); }

Result<uint64_t> RedisStorage::revoke_task(const std::string& task_name) const { return not_yet("revoke_task"); }

// No count comes back, as a 0 would say that the queue was already empty.
Result<uint64_t> RedisStorage::purge_queue(const std::string& queue) const { return not_yet("purge_queue"); }

Result<std::vector<DeadJobSummary>> RedisStorage::dead_letters(int64_t limit, int64_t offset, const std::optional<std::string>& ns) const { return not_yet("dead_letters"); }

Result<std::vector<DeadJobSummary>> RedisStorage::dead_letters_after(const std::optional<std::string>& queue, const std::optional<std::string>& task_name, int64_t limit, const std::optional<DeadLetterCursor>& cursor, const std::optional<std::string>& ns) const { return not_yet("dead_letters_after"); }

Result<std::vector<DeadJobSummary>> RedisStorage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset, const std::optional<std::string>& ns) const { return not_yet("dead_letters_by_task"); }

Result<std::vector<DeadJobSummary>> RedisStorage::list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const std::optional<std::string>& ns, const std::vector<std::string>& queues, int64_t limit) const { return not_yet("list_dead_for_auto_retry"); }

Result<uint64_t> RedisStorage::purge_dead_by_task(const std::string& task_name, const std::optional<std::string>& ns) const { return not_yet("purge_dead_by_task"); }

Result<uint64_t> RedisStorage::purge_completed(int64_t cutoff) const { return not_yet("purge_completed"); }

Result<uint64_t> RedisStorage::purge_dead(int64_t cutoff, const std::optional<std::string>& ns) const { return not_yet("purge_dead"); }

// A missing cutoff and a set one get the same answer; nothing is deleted in either case.
Result<uint64_t> RedisStorage::purge_completed_with_ttl(std::optional<int64_t> cutoff) const { return not_yet("purge_completed_with_ttl"); }

Result<uint64_t> RedisStorage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const { return not_yet("purge_dead_with_ttl"); }

Result<uint64_t> RedisStorage::trim_archived_over(const std::optional<std::string>& ns, int64_t cap) const { return not_yet("trim_archived_over"); }

Result<uint64_t> RedisStorage::trim_dead_over(const std::optional<std::string>& ns, int64_t cap) const { return not_yet("trim_dead_over"); }

// The cutoffs and now are not evaluated, so the error must not be shown as a preview that found
// nothing to remove.
Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const { return not_yet("dry_run_retention"); }

}  // namespace tarvon
