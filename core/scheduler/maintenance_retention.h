// StorageRetentionPasses: the retention work of the elected cleaner done on
// the store itself, each pass one of the retention steps
// (core/storage/retention_steps.h). A worker run hands one to its scheduler
// so that the maintenance tick really purges, trims and publishes.
//
// Holds its own handle on the store (a clone: the same backend and pools).
// Used from one thread at a time: the run's upkeep thread (upkeep.h), or
// the worker thread of a run without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/scheduler/maintenance.h"
#include "core/storage/storage.h"

namespace tarvon {

class StorageRetentionPasses final : public RetentionPasses {
 public:
  explicit StorageRetentionPasses(Storage store) : store_(std::move(store)) {}

  Result<void> publish(const EffectiveRetention& document, const std::optional<std::string>& ns) override;
  void log_defaults(const std::string& ns_label, const RetentionWindows& windows, int64_t now_ms) override;
  Result<uint64_t> purge_completed(std::optional<int64_t> cutoff_ms) override;
  Result<uint64_t> purge_dead(std::optional<int64_t> cutoff_ms) override;
  Result<uint64_t> purge_job_errors(int64_t cutoff_ms) override;
  Result<uint64_t> purge_metrics(int64_t cutoff_ms) override;
  Result<uint64_t> purge_task_logs(int64_t cutoff_ms) override;
  Result<uint64_t> purge_topic_messages(int64_t now_ms) override;
  Result<uint64_t> trim_archived_over(const std::optional<std::string>& ns, int64_t max_rows) override;
  Result<uint64_t> trim_dead_over(const std::optional<std::string>& ns, int64_t max_rows) override;

 private:
  const Storage store_;
};

}  // namespace tarvon
