// The inputs and results of the retention purges, the row caps, the audit
// prune, the dry run and the dead-letter listings, shared by every store.
//
// Instants are signed 64-bit milliseconds since the Unix epoch. A row is old
// when its age column is strictly before its cutoff; a row's own lifetime has
// run out when the age column plus result_ttl_ms is strictly before now.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/dead_letter.h"

namespace tarvon {

// One value for each table the retention windows purge, in the windows'
// order.
template <typename T>
struct PerRetentionTable {
  T archived_jobs{};
  T dead_letter{};
  T task_logs{};
  T task_metrics{};
  T job_errors{};

  bool operator==(const PerRetentionTable&) const = default;
};

// One cutoff per table, absent when that table's window is not set (or is
// negative).
using RetentionCutoffs = PerRetentionTable<std::optional<int64_t>>;

// What a retention pass would delete, per table.
using RetentionCounts = PerRetentionTable<int64_t>;

// The audit prune: every record older than `all`, then the read-access
// records older than `read`.
struct AuditCutoffs {
  int64_t all = 0;
  int64_t read = 0;
};

// The keyset cursor of the dead-letter listing: the last entry of the
// previous page. Pages run newest failed_at first, ties by id descending.
struct DeadLetterCursor {
  int64_t failed_at = 0;
  std::string id;
};

// A dead letter as the listings return it: every field of the entry except
// the payload (always empty), job_metadata and enqueued_by (absent) and shed
// (false); listings never transfer payload bytes.
using DeadJobSummary = DeadJobEntry;

}  // namespace tarvon
