/*
 * Turns retention windows into cutoffs and runs one maintenance pass over a Storage, then words
 * the windows for the log and publishes the effective settings. The pass derives its cutoffs from
 * a single `now`, calls the run_* wrappers in a fixed order, and collects the deleted rows per
 * step. The wrappers hand a store's error back to their caller; only the pass absorbs it, by
 * logging it and counting 0. No state is held here between calls: what persists goes through the
 * store.
 */
#include "core/storage/retention_steps.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

constexpr const char* kMaintenanceTarget = "tarvon_core::scheduler::maintenance";
constexpr int64_t kDayMs = 86400000;

// The rows a step deleted; its failure logged, as 0.
uint64_t counted(std::string_view label, Result<uint64_t> outcome) {
  if (outcome) return *outcome;
  log_warn(kMaintenanceTarget, std::string(label) + " failed: " + outcome.error().message());
  return 0;
}

}  // namespace

// A window of 0 is valid and gives a cutoff equal to now, so every row dated before this instant
// is old. A negative window counts as unset, since subtracting it would put the cutoff in the
// future. The subtraction saturates, so a huge window cannot wrap round to a late cutoff.
std::optional<int64_t> retention_cutoff(int64_t now, std::optional<int64_t> window_ms) {
  if (!window_ms || *window_ms < 0) return std::nullopt;
  return sat_sub(now, *window_ms);
}

RetentionCutoffs retention_cutoffs(const RetentionWindows& w, int64_t now) {
  // The values are matched to fields by position and share one type, so a swapped pair would still
  // compile. Keep the order of PerRetentionTable.
  return RetentionCutoffs{retention_cutoff(now, w.archived_jobs_ttl_ms), retention_cutoff(now, w.dead_letter_ttl_ms),
                          retention_cutoff(now, w.task_logs_ttl_ms), retention_cutoff(now, w.task_metrics_ttl_ms),
                          retention_cutoff(now, w.job_errors_ttl_ms)};
}

// An unset window still reaches the store, as an absent cutoff, rather than skipping the call.
Result<uint64_t> run_purge_completed_with_ttl(const Storage& store, int64_t now, std::optional<int64_t> window) {
  return run_purge_completed_before(store, retention_cutoff(now, window));
}

Result<uint64_t> run_purge_dead_with_ttl(const Storage& store, int64_t now, std::optional<int64_t> window) {
  return run_purge_dead_before(store, retention_cutoff(now, window));
}

Result<uint64_t> run_purge_completed_before(const Storage& store, std::optional<int64_t> cutoff) {
  return store.purge_completed_with_ttl(cutoff);
}

Result<uint64_t> run_purge_dead_before(const Storage& store, std::optional<int64_t> cutoff) {
  return store.purge_dead_with_ttl(cutoff);
}

Result<uint64_t> run_purge_job_errors(const Storage& store, int64_t cutoff) {
  return store.purge_job_errors(cutoff);
}

Result<uint64_t> run_purge_metrics(const Storage& store, int64_t cutoff) {
  return store.purge_metrics(cutoff);
}

Result<uint64_t> run_purge_task_logs(const Storage& store, int64_t cutoff) {
  return store.purge_task_logs(cutoff);
}

Result<uint64_t> run_purge_topic_messages(const Storage& store, int64_t now) {
  return store.purge_topic_messages(now, kTopicPurgePassLimit);
}

Result<uint64_t> run_trim_archived_over(const Storage& store, const std::optional<std::string>& ns, int64_t max_rows) {
  return store.trim_archived_over(ns, max_rows);
}

Result<uint64_t> run_trim_dead_over(const Storage& store, const std::optional<std::string>& ns, int64_t max_rows) {
  return store.trim_dead_over(ns, max_rows);
}

RetentionPassCounts run_retention_pass(const Storage& store, const RetentionWindows& w, int64_t now,
                                       const std::vector<NamespaceRowCaps>& caps) {
  RetentionPassCounts out;
  // These two purges run even without a window, because a row can also expire by its own
  // result_ttl_ms. The three purges after them depend on a cutoff alone and are skipped when there
  // is none.
  out.archived_jobs =
      counted("purge_completed_with_ttl", run_purge_completed_with_ttl(store, now, w.archived_jobs_ttl_ms));
  out.dead_letter = counted("purge_dead_with_ttl", run_purge_dead_with_ttl(store, now, w.dead_letter_ttl_ms));
  if (auto c = retention_cutoff(now, w.job_errors_ttl_ms)) {
    out.job_errors = counted("purge_job_errors", run_purge_job_errors(store, *c));
  }
  if (auto c = retention_cutoff(now, w.task_metrics_ttl_ms)) {
    out.task_metrics = counted("purge_metrics", run_purge_metrics(store, *c));
  }
  if (auto c = retention_cutoff(now, w.task_logs_ttl_ms)) {
    out.task_logs = counted("purge_task_logs", run_purge_task_logs(store, *c));
  }
  out.topic_messages = counted("purge_topic_messages", run_purge_topic_messages(store, now));
  // Caps come after the age purges, so expired rows are already gone when the trims run. Counts
  // are summed over the entries, and an absent cap skips its trim, whereas a cap of 0 is passed
  // on.
  for (const NamespaceRowCaps& cap : caps) {
    if (cap.max_archived_rows) {
      out.archived_trimmed +=
          counted("trim_archived_over", run_trim_archived_over(store, cap.ns, *cap.max_archived_rows));
    }
    if (cap.max_dead_rows) {
      out.dead_trimmed += counted("trim_dead_over", run_trim_dead_over(store, cap.ns, *cap.max_dead_rows));
    }
  }
  return out;
}

// Picks the largest unit that divides the window exactly, so nothing is rounded: 172800000 gives
// "2d", 90000000 gives "25h" and 1500 gives "1500ms". Days must be tested first, as whole days are
// whole hours too.
std::string format_retention_window(int64_t w) {
  if (w % kDayMs == 0) return std::to_string(w / kDayMs) + "d";
  if (w % 3600000 == 0) return std::to_string(w / 3600000) + "h";
  if (w % 60000 == 0) return std::to_string(w / 60000) + "m";
  if (w % 1000 != 0) return std::to_string(w) + "ms";
  return std::to_string(w / 1000) + "s";
}

std::string format_retention_cutoff(int64_t at_ms) {
  using namespace std::chrono;
  // Beyond about ±30,000 years the proleptic calendar of <chrono> ends.
  constexpr int64_t kCalendarLimitMs = int64_t{30000} * 365 * kDayMs;
  // A saturated cutoff from a very large window lands here and is printed as raw milliseconds.
  if (at_ms > kCalendarLimitMs || at_ms < -kCalendarLimitMs) return std::to_string(at_ms) + "ms";
  const sys_time<milliseconds> t{milliseconds{at_ms}};
  // Rounding down, not toward zero, keeps in_day non-negative before 1970: for -1 the day is
  // 1969-12-31 and in_day is 86399999, which prints as 23:59:59.999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const int64_t in_day = (t - day).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(in_day / 3600000), static_cast<long long>(in_day / 60000 % 60),
                static_cast<long long>(in_day / 1000 % 60));
  std::string out = buf;
  // The fraction appears only when it is not zero. Reusing buf is fine because out already holds
  // its own copy of the text.
  if (const int64_t ms = in_day % 1000; ms != 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
    out += buf;
  }
  return out + "+00:00";
}

void log_retention_defaults(std::string_view ns, const RetentionWindows& w, int64_t now) {
  std::string text = "retention is ON by default for namespace '" + std::string(ns) +
                     "': history is auto-deleted on the recommended windows below. Set explicit windows, or pass an "
                     "empty retention config to disable.";
  const std::pair<const char*, std::optional<int64_t>> windows[] = {
      {"archived_jobs", w.archived_jobs_ttl_ms}, {"dead_letter", w.dead_letter_ttl_ms},
      {"task_metrics", w.task_metrics_ttl_ms},   {"job_errors", w.job_errors_ttl_ms},
      {"task_logs", w.task_logs_ttl_ms},
  };
  for (const auto& [name, window] : windows) {
    if (!window) continue;
    text += "\n  " + std::string(name) + ": delete after " + format_retention_window(*window) + " (cutoff " +
            format_retention_cutoff(sat_sub(now, *window)) + ")";
  }
  log_warn(kMaintenanceTarget, std::move(text));
}

// An absent namespace shares its key with one named "default", so the two address the same record.
Result<void> publish_effective_retention(const Storage& store, const std::optional<std::string>& ns,
                                         const EffectiveRetention& record) {
  return store.set_setting("retention:effective:" + ns.value_or("default"), record.serialize());
}

Result<bool> publish_first_effective_retention(const Storage& store, const std::optional<std::string>& ns,
                                               const EffectiveRetention& record) {
  return store.set_setting_if("retention:effective:" + ns.value_or("default"), std::nullopt, record.serialize());
}

}  // namespace tarvon
