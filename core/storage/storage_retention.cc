// The dead-letter and retention operations of the front, passed to the
// backend as they come.
#include <variant>

#include "core/storage/storage.h"

namespace tarvon {

using OptText = std::optional<std::string>;
using Summaries = std::vector<DeadJobSummary>;

Result<Summaries> Storage::dead_letters(int64_t limit, int64_t offset, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters(limit, offset, ns); }, backend_);
}

Result<Summaries> Storage::dead_letters_after(const OptText& queue, const OptText& task_name, int64_t limit,
                                              const std::optional<DeadLetterCursor>& cursor, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters_after(queue, task_name, limit, cursor, ns); },
                    backend_);
}

Result<Summaries> Storage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.dead_letters_by_task(task_name, limit, offset, ns); }, backend_);
}

Result<Summaries> Storage::list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const OptText& ns,
                                                    const std::vector<std::string>& queues, int64_t limit) const {
  return std::visit([&](const auto& b) { return b.list_dead_for_auto_retry(cutoff, max_retries, ns, queues, limit); },
                    backend_);
}

Result<bool> Storage::delete_dead(const std::string& id, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.delete_dead(id, ns); }, backend_);
}

Result<uint64_t> Storage::purge_dead_by_task(const std::string& task_name, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.purge_dead_by_task(task_name, ns); }, backend_);
}

Result<std::string> Storage::retry_dead(const std::string& id, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.retry_dead(id, ns); }, backend_);
}

Result<uint64_t> Storage::purge_completed(int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_completed(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_dead(int64_t cutoff, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.purge_dead(cutoff, ns); }, backend_);
}

Result<uint64_t> Storage::purge_completed_with_ttl(std::optional<int64_t> cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_completed_with_ttl(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_dead_with_ttl(std::optional<int64_t> cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_dead_with_ttl(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_job_errors(int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_job_errors(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_metrics(int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_metrics(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_task_logs(int64_t cutoff) const {
  return std::visit([&](const auto& b) { return b.purge_task_logs(cutoff); }, backend_);
}

Result<uint64_t> Storage::purge_topic_messages(int64_t now, int64_t limit) const {
  return std::visit([&](const auto& b) { return b.purge_topic_messages(now, limit); }, backend_);
}

Result<uint64_t> Storage::trim_archived_over(const OptText& ns, int64_t cap) const {
  return std::visit([&](const auto& b) { return b.trim_archived_over(ns, cap); }, backend_);
}

Result<uint64_t> Storage::trim_dead_over(const OptText& ns, int64_t cap) const {
  return std::visit([&](const auto& b) { return b.trim_dead_over(ns, cap); }, backend_);
}

Result<uint64_t> Storage::prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const {
  return std::visit([&](const auto& b) { return b.prune_audit_log(ns, cutoffs); }, backend_);
}

Result<RetentionCounts> Storage::dry_run_retention(const RetentionCutoffs& cutoffs, int64_t now) const {
  return std::visit([&](const auto& b) { return b.dry_run_retention(cutoffs, now); }, backend_);
}

}  // namespace tarvon
