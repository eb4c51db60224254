// Retention windows and the effective-retention report.
//
// RetentionWindows are the age limits the retention steps purge by; the
// maintenance tick publishes an EffectiveRetention document per namespace
// after each pass. Plain values; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/record_fields.h"

namespace tarvon {

// Each window in milliseconds; absent: that table is not purged by age.
struct RetentionWindows {
  std::optional<int64_t> archived_jobs_ttl_ms;
  std::optional<int64_t> dead_letter_ttl_ms;
  std::optional<int64_t> task_logs_ttl_ms;
  std::optional<int64_t> task_metrics_ttl_ms;
  std::optional<int64_t> job_errors_ttl_ms;

  bool operator==(const RetentionWindows&) const = default;

  // At least one window is present.
  bool any_present() const;

  // {"archived_jobs_ttl_ms":..,...}: compact, null for an absent window.
  std::string serialize() const;
};

// The description: the windows document's keys, in order.
inline constexpr RecordField<RetentionWindows> retention_window_fields[] = {
    {"archived_jobs_ttl_ms", &RetentionWindows::archived_jobs_ttl_ms},
    {"dead_letter_ttl_ms", &RetentionWindows::dead_letter_ttl_ms},
    {"task_logs_ttl_ms", &RetentionWindows::task_logs_ttl_ms},
    {"task_metrics_ttl_ms", &RetentionWindows::task_metrics_ttl_ms},
    {"job_errors_ttl_ms", &RetentionWindows::job_errors_ttl_ms},
};

// The configured windows (the queue's `retention` argument, or candidate
// windows to try): the same five windows.
using RetentionConfig = RetentionWindows;

// In force when nothing else is configured: 7, 30, 3, 7 and 7 days.
RetentionWindows recommended_retention_windows();

// The windows in force. With a configuration: its non-negative windows
// (negative ones count as absent). Without: the recommended windows when
// there is no result lifetime either, none when the lifetime is negative,
// else all five equal to the lifetime.
RetentionWindows effective_retention_windows(const std::optional<RetentionConfig>& config,
                                             std::optional<int64_t> result_ttl_ms);

struct EffectiveRetention {
  bool enabled = false;    // at least one window present
  bool defaulted = false;  // the recommended windows are in force
  std::string ns;          // `namespace`: the namespace, or "default"
  int64_t reported_at = 0;
  RetentionWindows windows;

  bool operator==(const EffectiveRetention&) const = default;

  // The published document, keys "enabled", "defaulted", "namespace",
  // "reported_at", "windows" in that order.
  std::string serialize() const;
};

}  // namespace tarvon
