// The purge and trim batches of the SQL stores: twelve members of one
// table-driven body, written once over the session seam.
//
// A batch selects the ids of at most one batch of rows that match its
// member's predicate (in its order, up to its limit) and deletes exactly
// those rows, inside the write transaction the caller has opened, so the
// ids selected are the ids deleted. The members on archived_jobs delete
// through the cascade: the jobs' dependency and replay rows first, for
// `PurgeMember::Completed` also their error, log and metric rows, then the
// jobs. The result is the number of rows deleted from the member's table.
//
// Members, their tables and selections (every comparison strict):
//   AuditLog         audit_log     namespace = ns AND at_ms < instant [AND access = ?]
//   Dead             dead_letter   failed_at < instant [AND namespace = ns]
//   TrimDead         dead_letter   scope(ns), failed_at ASC, id ASC, batch rows
//   DeadBefore       dead_letter   result_ttl_ms IS NULL AND failed_at < instant
//   ExpiredDead      dead_letter   failed_at + result_ttl_ms < instant (now)
//   TaskLogs         task_logs     logged_at < instant
//   Metrics          task_metrics  recorded_at < instant
//   Completed        archived_jobs status complete AND completed_at < instant (+ records)
//   JobErrors        job_errors    failed_at < instant
//   TrimArchived     archived_jobs scope(ns), completed_at ASC, id ASC, batch rows
//   ArchivedBefore   archived_jobs result_ttl_ms IS NULL AND completed_at < instant
//   ExpiredArchived  archived_jobs completed_at + result_ttl_ms < instant (now)
// where scope(ns) is namespace = ns, or namespace IS NULL without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/db/sql_session.h"

namespace tarvon {

enum class PurgeMember : uint8_t {
  AuditLog,
  Dead,
  TrimDead,
  DeadBefore,
  ExpiredDead,
  TaskLogs,
  Metrics,
  Completed,
  JobErrors,
  TrimArchived,
  ArchivedBefore,
  ExpiredArchived,
};

struct PurgeBatchArgs {
  // The cutoff, or now for the lifetime members.
  int64_t instant = 0;
  std::optional<std::string> ns;
  // AuditLog only: one access kind.
  std::optional<std::string> access;
  // The trims only: how many of the oldest rows this batch takes.
  int64_t rows = 500;
};

// One batch inside the caller's open write transaction.
Result<uint64_t> run_purge_batch(SqlSession& session, PurgeMember member, const PurgeBatchArgs& args);

}  // namespace tarvon
