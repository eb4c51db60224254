// The fixed SELECT statements over the live jobs table: the due-job claim
// read with its row lock, the debounce-target lookup, whole-job reads by id
// and in batches, the single-column reads of the step fence and the cancel
// flag, and the counts and grouped counts behind statistics and the topic
// backlog.
//
// Each function returns the statement description; the backend renders it
// for its dialect. Row locks are set on the description and written only on
// PostgreSQL: SQLite runs the same work inside BEGIN IMMEDIATE, whose write
// lock serialises claimers. A caller without a namespace is treated two
// ways: the reads that pick jobs for work (due jobs, debounce target) see
// only the default scope (namespace IS NULL), while statistics count every
// namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/dialect.h"
#include "core/sql/list_predicates.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// Pending jobs of one queue due at `cutoff_ms` (scheduled_at <= cutoff) and
// not blocked on a dependency, in the queue's dispatch order (priority DESC,
// then oldest first, or newest first for a "lifo" queue). The equalities
// lead idx_jobs_ready, so blocked jobs and other scopes' jobs lie outside
// the range it reads; the scope is jobs_claim_scope_predicate's test.
// PostgreSQL: FOR UPDATE SKIP LOCKED, and the pending status written in
// (jobs_claim_pending_predicate), the condition of the claim indexes there.
// Binds: queue, [status 0: SQLite], blocked false, cutoff, [namespace; on
// PostgreSQL its scope key], limit.
Select jobs_due_select(const std::string& queue, int64_t cutoff_ms, const std::optional<std::string>& ns,
                       bool newest_first, int64_t limit);

// The claim of a queue while some tasks are held out of it reads each task
// on its own, through idx_jobs_task_ready, so that a held task's jobs are
// never read, one by one, in the claim's way:
//
// The first task name (in byte order) after `after` (or the first of all)
// among the queue's pending jobs that are not blocked, in the scope: one
// seek of the index, however many jobs each task has (ordered by the task
// and then as the index goes on, so that no other index serves it as
// cheaply). Binds: queue,
// [status 0: SQLite], blocked false, [namespace or scope key, as
// jobs_due_select], [after], 1.
Select jobs_ready_task_after_select(const std::string& queue, const std::optional<std::string>& ns,
                                    const std::optional<std::string>& after);
// (id, priority, scheduled_at) of one task's first `limit` due jobs of the
// queue that are not blocked, in the queue's dispatch order: the
// jobs_due_select of a single task, read within that task's range of the
// index (ordered by the task first, which it fixes; on PostgreSQL the task
// is bounded from both sides, so that no other index gives that order).
// No row lock: jobs_due_by_ids_select locks the ones chosen.
// Binds: queue, [status 0: SQLite], blocked false, [namespace or scope key,
// as jobs_due_select], task (twice on PostgreSQL), cutoff, limit.
Select jobs_task_due_select(const std::string& queue, const std::string& task_name, int64_t cutoff_ms,
                            const std::optional<std::string>& ns, bool newest_first, int64_t limit);
// The listed jobs (at most one chunk) that are still due, pending and not
// blocked, as jobs_due_select reads them (dispatch columns, the queue's
// dispatch order; PostgreSQL: FOR UPDATE SKIP LOCKED). Found by their key:
// the status is compared as "status + 0", which no index serves, so that
// SQLite does not walk idx_jobs_status instead. Binds: the ids, status 0,
// blocked false, cutoff.
Select jobs_due_by_ids_select(IdList ids, int64_t cutoff_ms, bool newest_first);

// Up to 8 pending jobs carrying `debounce_key`, oldest created first.
// PostgreSQL: FOR UPDATE. Binds: key, status 0, [namespace], 8.
Select jobs_debounce_target_select(const std::string& debounce_key, const std::optional<std::string>& ns);

// One whole job (jobs_select_columns). Binds: id, 1.
Select jobs_by_id_select(const std::string& id);
// The same read of a job another is enqueued to depend on. PostgreSQL:
// FOR KEY SHARE, held until the enqueue commits: the step that ends the
// dependency deletes its row, so it waits for the enqueue and then sees the
// new dependent (and releases or cancels it); an enqueue that comes after
// that step finds the row gone. Binds: id, 1.
Select jobs_dependency_by_id_select(const std::string& id);

// The whole jobs (jobs_select_columns) among `ids` that a claim at
// `started_at` made running: the read-back of jobs_claim_by_ids_update, in no
// particular order. Binds: the ids, status 1, started_at.
Select jobs_claimed_by_ids_select(IdList ids, int64_t started_at);
// The live jobs of a list of ids (one chunk, see id_chunks), every column, whatever their status.
Select jobs_by_ids_select(IdList ids);

// A batch of pending jobs whose expires_at lies strictly before `now_ms`.
// Binds: status 0, now, 500.
Select jobs_expired_pending_select(int64_t now_ms);

// One job if it is still pending. Binds: id, status 0, 1.
Select jobs_by_id_and_status_select(const std::string& id);

// The ids of a batch of one queue's pending jobs: a bulk end copies the rows
// themselves into the archive by id, so it reads no more. Binds: status 0,
// queue, 500.
Select jobs_pending_ids_by_queue_select(const std::string& queue);

// The ids of a batch of one task's pending jobs. Binds: status 0, task name,
// 500.
Select jobs_pending_ids_by_task_select(const std::string& task_name);

// The namespace of one job. Binds: id, 1.
Select jobs_namespace_by_id_select(const std::string& id);

// (cancel_requested, namespace) of one job. Binds: id, 1.
Select jobs_cancel_requested_by_id_select(const std::string& id);

// (status, retry_count, namespace) of one job, what a step fence checks.
// With `lock_row` PostgreSQL adds FOR UPDATE; SQLite has only the plain form.
Select jobs_fence_by_id_select(const std::string& id, bool lock_row);

// COUNT(*) of one queue's pending jobs. Binds: queue, status 0.
Select jobs_by_queue_and_status_count_select(const std::string& queue);

// (id, blocked) of the pending jobs among `ids` (one chunk), by id: the
// rows a release decides on. PostgreSQL: FOR UPDATE, taken in id order, so
// that two steps releasing the same job take their turns: the later one
// waits for the earlier commit and then reads the dependencies as it left
// them. The blocked mark is read, not tested: a row that another
// transaction holds is waited for only when the row as this statement
// first sees it meets the WHERE, and a claim may be marking that very row
// blocked (its version before the claim is not). The status is compared as
// "status + 0", which no index serves, so that SQLite finds the rows by
// their key rather than walking idx_jobs_status.
// Binds: the ids, status 0.
Select jobs_pending_locked_select(IdList ids);

// (topic, subscription_name, min(created_at)) of pending subscription jobs.
std::vector<Expr> jobs_subscription_oldest_columns();
Select jobs_subscription_oldest_select();

// (topic, subscription_name, status, count(id)) over pending and running
// subscription jobs.
std::vector<Expr> jobs_subscription_status_counts_columns();
Select jobs_subscription_status_counts_select();

// (queue, status, count(id)): one namespace, or every namespace without one.
Select jobs_queue_status_counts_select(const std::optional<std::string>& ns);

// (status, count(id)) in four forms: by queue, by namespace, by both, or
// over everything when neither is given.
Select jobs_status_counts_select(const std::optional<std::string>& queue, const std::optional<std::string>& ns);

}  // namespace tarvon::sql
