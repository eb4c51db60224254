/*
 * Forwards the maintenance tick's retention passes to the storage layer's step functions and hands
 * their results back unchanged, so a failed step is left to the caller to log.
 */
#include "core/scheduler/maintenance_retention.h"

#include "core/storage/retention_steps.h"

namespace tarvon {

Result<void> StorageRetentionPasses::publish(const EffectiveRetention& document,
                                             const std::optional<std::string>& ns) {
  // The namespace goes before the document here, the reverse of this method's own order.
  return publish_effective_retention(store_, ns, document);
}

void StorageRetentionPasses::log_defaults(const std::string& ns_label, const RetentionWindows& windows,
                                          int64_t now_ms) {
  log_retention_defaults(ns_label, windows, now_ms);
}

// The tick calls this even with no window configured; the cutoff is then empty and must be passed
// on as such.
Result<uint64_t> StorageRetentionPasses::purge_completed(std::optional<int64_t> cutoff_ms) {
  return run_purge_completed_before(store_, cutoff_ms);
}

Result<uint64_t> StorageRetentionPasses::purge_dead(std::optional<int64_t> cutoff_ms) {
  return run_purge_dead_before(store_, cutoff_ms);
}

Result<uint64_t> StorageRetentionPasses::purge_job_errors(int64_t cutoff_ms) {
  return run_purge_job_errors(store_, cutoff_ms);
}

Result<uint64_t> StorageRetentionPasses::purge_metrics(int64_t cutoff_ms) {
  return run_purge_metrics(store_, cutoff_ms);
}

// The cutoff is an absolute time: by default, now minus 259'200'000 ms, three days back.
Result<uint64_t> StorageRetentionPasses::purge_task_logs(int64_t cutoff_ms) {
  return run_purge_task_logs(store_, cutoff_ms);
}

// Takes the current time itself, with no window subtracted.
Result<uint64_t> StorageRetentionPasses::purge_topic_messages(int64_t now_ms) {
  return run_purge_topic_messages(store_, now_ms);
}

Result<uint64_t> StorageRetentionPasses::trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) {
  return run_trim_archived_over(store_, ns, max_rows);
}

// A max_rows of 0 is a real cap, not "no limit"; an empty ns comes from the default namespace's
// quota.
Result<uint64_t> StorageRetentionPasses::trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) {
  return run_trim_dead_over(store_, ns, max_rows);
}

}  // namespace tarvon
