/*
 * Decides which age limits apply and writes them as JSON. effective_retention_windows picks the
 * source in order: configuration, result lifetime, recommended values.
 * EffectiveRetention::serialize nests the windows document in the report.
 */
#include "core/records/retention.h"

#include "core/base/doc_writer.h"

namespace tarvon {

bool RetentionWindows::any_present() const {
  // Tests presence, not value: a window of 0 counts.
  return archived_jobs_ttl_ms || dead_letter_ttl_ms || task_logs_ttl_ms || task_metrics_ttl_ms || job_errors_ttl_ms;
}

std::string RetentionWindows::serialize() const { return write_described_document<retention_window_fields>(*this); }

RetentionWindows recommended_retention_windows() {
  constexpr int64_t kDay = 86400000;
  return RetentionWindows{7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay};
}

RetentionWindows effective_retention_windows(const std::optional<RetentionConfig>& config,
                                             std::optional<int64_t> result_ttl_ms) {
  // A given configuration wins even with all its windows absent; nothing falls back to the
  // lifetime or the recommended values. A window of 0 is kept, -1 becomes absent.
  if (config) {
    auto keep = [](std::optional<int64_t> w) { return w && *w >= 0 ? w : std::nullopt; };
    return RetentionWindows{keep(config->archived_jobs_ttl_ms), keep(config->dead_letter_ttl_ms),
                            keep(config->task_logs_ttl_ms), keep(config->task_metrics_ttl_ms),
                            keep(config->job_errors_ttl_ms)};
  }
  if (!result_ttl_ms) return recommended_retention_windows();
  if (*result_ttl_ms < 0) return RetentionWindows{};
  const int64_t t = *result_ttl_ms;
  return RetentionWindows{t, t, t, t, t};
}

std::string EffectiveRetention::serialize() const {
  DocWriter w;
  // Call order sets the key order. The windows are already JSON, so they go in raw, not as a
  // quoted string.
  w.boolean("enabled", enabled)
      .boolean("defaulted", defaulted)
      .str("namespace", ns)
      .i64("reported_at", reported_at)
      .raw("windows", windows.serialize());
  return std::move(w).finish();
}

}  // namespace tarvon
