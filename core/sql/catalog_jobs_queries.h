// The jobs reads assembled at run time on the filtered-select frame: the
// maintenance lookups of overdue and orphaned jobs, the live-job listing
// pages, the unique-key lookup, the job loads of the completion and
// dependency-cascade transactions, and two row counts. (The due-job and
// debounce-target reads, also assembled on this frame, are in
// catalog_jobs.h.)
//
// Namespaces come in two forms: the exact scope (namespace = ? or
// namespace IS NULL, so a caller without one sees only the default scope)
// and the optional filter (namespace = ? or no term at all, so a caller
// without one sees every namespace). Each function says which it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/job.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/list_predicates.h"
#include "core/sql/orderings.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// Running jobs whose started_at + timeout_ms lies before `now_ms`. A job
// with timeout_ms 0 or less has no deadline and is never overdue, so the
// read skips it (otherwise every such job would be failed on the next
// maintenance tick). Optional namespace filter.
// Binds: status 1, timeout floor 0, now, [namespace].
Select jobs_overdue_select(int64_t now_ms, const std::optional<std::string>& ns);

// Running jobs among `ids` (the jobs whose claims belong to dead workers).
// Optional namespace filter. SQLite callers send at most kSqliteIdChunk ids.
// Binds: the ids, status 1, [namespace].
Select jobs_orphaned_select(IdList ids, const std::optional<std::string>& ns);

// The ids among `ids` of the jobs that are live: pending, running, or
// failed (on their way to a retry or their end). No namespace term: the
// caller names jobs it found. SQLite callers send at most kSqliteIdChunk
// ids. Binds: the ids, statuses [0, 1, 3].
Select jobs_live_among_select(IdList ids);

// Running jobs with no execution claim at all (in `ns`, when given): a
// claim released while its job stayed running leaves the job to no one.
// Binds: status 1, [namespace].
Select jobs_claimless_running_select(const std::optional<std::string>& ns);

// One page of the live-job listing, newest created first; LIMIT and OFFSET
// always bound. No filter at all writes no WHERE.
Select jobs_page_select(const ListingFilters& filters, int64_t limit, int64_t offset);

// The keyset page: the listing filters, then the rows after `after` in
// created_at DESC, id DESC order. LIMIT only.
Select jobs_keyset_select(const ListingFilters& filters, const std::optional<KeysetCursor>& after, int64_t limit);

// The pending or running job holding `unique_key` in the exact scope.
// Binds: key, statuses [0, 1], [namespace], 1.
Select jobs_by_unique_key_select(const std::string& unique_key, const std::optional<std::string>& ns);

// Pending jobs among the dependents `ids`, in id order (the order in which
// a cancellation that locks them takes their rows: two cancellations of
// overlapping sets, each sending its ids sorted chunk by chunk, never each
// hold a row the other waits for). Optional namespace filter. SQLite
// callers send at most kSqliteIdChunk ids. Binds: the ids, status 0, [namespace].
Select jobs_dependents_select(IdList ids, const std::optional<std::string>& ns);

// One job if it is running. Optional namespace filter.
// Binds: id, status 1, [namespace], 1.
Select jobs_by_id_status_select(const std::string& id, const std::optional<std::string>& ns);

// COUNT(*) of the jobs in `status` in the exact scope (no queue term).
Select jobs_status_count(JobStatus status, const std::optional<std::string>& ns);

// COUNT(*) of one task's running jobs. Optional namespace filter.
Select jobs_task_status_count(const std::string& task_name, const std::optional<std::string>& ns);

}  // namespace tarvon::sql
