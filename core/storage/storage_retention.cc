// The dead-letter and retention operations of the front, passed to the
// backend as they come.
#include "core/storage/storage.h"

namespace tarvon {

using OptText = std::optional<std::string>;
using Summaries = std::vector<DeadJobSummary>;

// Pages by offset shift when entries arrive or leave between two calls, so a long walk can skip or
// repeat an entry; dead_letters_after continues from a fixed place instead.
Result<Summaries> Storage::dead_letters(int64_t limit, int64_t offset, const OptText& ns) const {
  return backend_->dead_letters(limit, offset, ns);
}

Result<Summaries> Storage::dead_letters_after(const OptText& queue, const OptText& task_name, int64_t limit,
                                              const std::optional<DeadLetterCursor>& cursor, const OptText& ns) const {
  return backend_->dead_letters_after(queue, task_name, limit, cursor, ns);
}

Result<Summaries> Storage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                const OptText& ns) const {
  return backend_->dead_letters_by_task(task_name, limit, offset, ns);
}

// The cutoff is inclusive here, unlike in purge_dead. With cutoff 5000 and max_retries 3, an entry
// that failed at 5000 after 2 retries is listed, and one with 3 retries is not.
Result<Summaries> Storage::list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const OptText& ns,
                                                    const std::vector<std::string>& queues, int64_t limit) const {
  return backend_->list_dead_for_auto_retry(cutoff, max_retries, ns, queues, limit);
}

Result<bool> Storage::delete_dead(const std::string& id, const OptText& ns) const {
  return backend_->delete_dead(id, ns);
}

Result<uint64_t> Storage::purge_dead_by_task(const std::string& task_name, const OptText& ns) const {
  return backend_->purge_dead_by_task(task_name, ns);
}

// The string returned is the id of the new job; the id passed in names an entry that is gone once
// this succeeds.
Result<std::string> Storage::retry_dead(const std::string& id, const OptText& ns) const {
  return backend_->retry_dead(id, ns);
}

// One call removes at most 200 steps of 500 records, that is 100,000, so a larger backlog needs
// further calls. A failed call may already have deleted some steps' worth.
Result<uint64_t> Storage::purge_completed(int64_t cutoff) const {
  return backend_->purge_completed(cutoff);
}

Result<uint64_t> Storage::purge_dead(int64_t cutoff, const OptText& ns) const {
  return backend_->purge_dead(cutoff, ns);
}

// Passing nullopt is not a no-op: records whose own lifetime has run out are still deleted.
Result<uint64_t> Storage::purge_completed_with_ttl(std::optional<int64_t> cutoff) const {
  return backend_->purge_completed_with_ttl(cutoff);
}

Result<uint64_t> Storage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  return backend_->purge_dead_with_ttl(cutoff);
}

// The result has two layers to test: a failed Result is a store error, while a good one holding
// nullopt means no job qualified.
Result<std::optional<int64_t>> Storage::oldest_archived_by_window() const {
  return backend_->oldest_archived_by_window();
}

Result<uint64_t> Storage::purge_job_errors(int64_t cutoff) const {
  return backend_->purge_job_errors(cutoff);
}

Result<uint64_t> Storage::purge_metrics(int64_t cutoff) const {
  return backend_->purge_metrics(cutoff);
}

Result<uint64_t> Storage::purge_task_logs(int64_t cutoff) const {
  return backend_->purge_task_logs(cutoff);
}

Result<uint64_t> Storage::purge_topic_messages(int64_t now, int64_t limit) const {
  return backend_->purge_topic_messages(now, limit);
}

// A cap of 0 empties the scope and does not mean unlimited, so a caller with no cap configured
// must not call this. The same holds for trim_dead_over.
Result<uint64_t> Storage::trim_archived_over(const OptText& ns, int64_t cap) const {
  return backend_->trim_archived_over(ns, cap);
}

Result<uint64_t> Storage::trim_dead_over(const OptText& ns, int64_t cap) const {
  return backend_->trim_dead_over(ns, cap);
}

// The namespace is a plain string here, so there is no absent value that could stand for every
// namespace.
Result<uint64_t> Storage::prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const {
  return backend_->prune_audit_log(ns, cutoffs);
}

Result<RetentionCounts> Storage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const {
  return backend_->dry_run_retention(cutoffs, now);
}

}  // namespace tarvon
