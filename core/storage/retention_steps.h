// The retention steps the maintenance tick runs under its retention
// election, the notice that the recommended windows are in force, and the
// publication of the effective-retention report.
//
// Each step calls one purge of the Storage front and gives the rows it
// deleted or the purge's failure, which the pass that ran the step reports:
// run_retention_pass below logs it at warning level (target
// tarvon_core::scheduler::maintenance, "<label> failed: <error>"), a
// worker's pass hands it to the worker's store health first (maintenance.h),
// so that an outage is told once. A failed step counts as 0 and the pass
// carries on; the same rows are tried on the next pass. Every cutoff now -
// window saturates at the signed 64-bit limits: a window near the limit
// purges nothing instead of failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/retention.h"
#include "core/storage/retention_ops.h"

namespace tarvon {

class Storage;

// now - window, saturating; absent when the window is absent or negative.
std::optional<int64_t> retention_cutoff(int64_t now, std::optional<int64_t> window_ms);
// The five cutoffs of `windows` at `now` (the dry run's input).
RetentionCutoffs retention_cutoffs(const RetentionWindows& windows, int64_t now);

Result<uint64_t> run_purge_completed_with_ttl(const Storage& store, int64_t now,
                                              std::optional<int64_t> archived_jobs_ttl_ms);
Result<uint64_t> run_purge_dead_with_ttl(const Storage& store, int64_t now, std::optional<int64_t> dead_letter_ttl_ms);
// The same two purges given the cutoff itself; none: only rows whose own
// lifetime ran out go.
Result<uint64_t> run_purge_completed_before(const Storage& store, std::optional<int64_t> cutoff);
Result<uint64_t> run_purge_dead_before(const Storage& store, std::optional<int64_t> cutoff);
Result<uint64_t> run_purge_job_errors(const Storage& store, int64_t cutoff);
Result<uint64_t> run_purge_metrics(const Storage& store, int64_t cutoff);
Result<uint64_t> run_purge_task_logs(const Storage& store, int64_t cutoff);
// Topic messages at most kTopicPurgePassLimit per pass.
inline constexpr int64_t kTopicPurgePassLimit = 10000;
Result<uint64_t> run_purge_topic_messages(const Storage& store, int64_t now);
Result<uint64_t> run_trim_archived_over(const Storage& store, const std::optional<std::string>& ns, int64_t max_rows);
Result<uint64_t> run_trim_dead_over(const Storage& store, const std::optional<std::string>& ns, int64_t max_rows);

// A namespace's row caps, from its stored quota.
struct NamespaceRowCaps {
  std::optional<std::string> ns;
  std::optional<int64_t> max_archived_rows;
  std::optional<int64_t> max_dead_rows;
};

// Rows each step of one pass deleted.
struct RetentionPassCounts {
  uint64_t archived_jobs = 0;
  uint64_t dead_letter = 0;
  uint64_t job_errors = 0;
  uint64_t task_metrics = 0;
  uint64_t task_logs = 0;
  uint64_t topic_messages = 0;
  uint64_t archived_trimmed = 0;
  uint64_t dead_trimmed = 0;
};

// One retention pass: the two lifetime-aware purges and the topic purge
// always, the error, metric and log purges when their window is present,
// then each namespace's row caps. Never fails: each failed step is logged
// (see above).
RetentionPassCounts run_retention_pass(const Storage& store, const RetentionWindows& windows, int64_t now,
                                       const std::vector<NamespaceRowCaps>& caps);

// One warning that the recommended windows are in force for `ns` ("default"
// for the jobs without one), listing each present window with its duration
// and the cutoff it gives at `now`.
void log_retention_defaults(std::string_view ns, const RetentionWindows& windows, int64_t now);
// "7d", "90m", "1500ms", "45s", "0d".
std::string format_retention_window(int64_t window_ms);
// RFC 3339 in UTC, "+00:00", milliseconds only when not 0; an instant too
// far from the present for a calendar date as "<ms>ms".
std::string format_retention_cutoff(int64_t at_ms);

// Writes the report under "retention:effective:<ns or default>", replacing
// any earlier one; the write's error unchanged.
Result<void> publish_effective_retention(const Storage& store, const std::optional<std::string>& ns,
                                         const EffectiveRetention& record);
// The same report written only when none is stored yet, as a worker does at
// its start, so that the windows it will apply are known from then on and
// not only after its first pass; a cleaner's report already stored stays.
// True when written.
Result<bool> publish_first_effective_retention(const Storage& store, const std::optional<std::string>& ns,
                                               const EffectiveRetention& record);

}  // namespace tarvon
