// Column references and the composite comparison predicates of the job
// tables: the namespace conditions and the keyset cursors of "after" pages.
//
// Comparisons of single columns are built with eq/lt/... of expr.h, binding
// job ids, names and keys as text, status numbers as int4 and instants as
// int8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/registry.h"
#include "core/sql/expr.h"

namespace tarvon::sql {

Expr jobs_id_column();
Expr jobs_status_column();
Expr jobs_created_at_column();
Expr jobs_topic_column();
Expr jobs_subscription_name_column();

// Exact scope: namespace = ? when a namespace is given, namespace IS NULL
// when none is, so only the default scope matches. `column` is the table's
// namespace column.
Expr namespace_scope(Column column, const std::optional<std::string>& ns);
// One worker: its id and its namespace's exact scope (a worker is named by
// both). Binds: the id, [the namespace].
Expr workers_key_predicate(const std::string& worker_id, const std::optional<std::string>& ns);
// That worker's entry while it is one run's own (workers_run_predicate).
// Binds: the id, [the namespace], then those of the run.
Expr workers_own_predicate(const std::string& worker_id, const std::optional<std::string>& ns,
                           const WorkerProcess& process);
// The entry is the run's own (WorkerProcess): it carries the run's token
// and the identity the run wrote (IS NULL for none). A run without a token
// owns no entry (FALSE). Binds: [the token, [the identity]]. The Redis
// scripts' run_owns helper (core/storage/redis/coord/run_owns.lua) is the
// same rule; a test holds the two to one table of cases.
Expr workers_run_predicate(const WorkerProcess& process);
Expr jobs_namespace_scope_predicate(const std::optional<std::string>& ns);
Expr archived_jobs_namespace_scope_predicate(const std::optional<std::string>& ns);

// The claim's scope, written in the terms of the claim indexes
// (idx_jobs_ready, idx_jobs_task_ready) of each database. SQLite takes
// both "namespace IS NULL" and "namespace = ?" for equalities, and its
// indexes hold the column: there this is jobs_namespace_scope_predicate.
// PostgreSQL takes only the second for one, so its claim indexes hold the
// scope key instead, COALESCE('+' || namespace, ''), which is never NULL
// and tells every scope apart: '' for the default scope, '+' and the name
// for a namespace (the namespace '' among them). The claim compares that
// key, written exactly as the indexes write it. Binds: [the namespace]
// on SQLite, [its scope key] on PostgreSQL.
Expr jobs_claim_scope_predicate(const std::optional<std::string>& ns);
// The PostgreSQL scope key of a namespace ("+" and its name).
std::string jobs_claim_scope_key(const std::string& ns);

// A job's status test where the rows are found otherwise (by their ids, or
// by a partial index): "status + 0 = ?", which no index serves, so that no
// planner walks an index that holds the status instead. Binds: the status.
Expr jobs_status_unindexed_predicate(int32_t status);
// The namespace filter of a lookup by id, written on PostgreSQL so that no
// index serves it either: the scope key of jobs_claim_scope_predicate
// compared with the namespace's ("+" and its name), the same rows as
// "namespace = ?" (a NULL namespace's key is ''). Not "namespace || ''":
// from a test that no NULL passes, the planner proves the condition of
// idx_jobs_namespace ("namespace IS NOT NULL") and walks it whole. No term
// without a namespace; "namespace = ?" on SQLite. Binds: [the namespace, or
// its scope key on PostgreSQL].
std::optional<Expr> jobs_namespace_unindexed_filter(const std::optional<std::string>& ns);
// The claim's status test, "status = 0" with the pending status written
// in: on PostgreSQL the claim indexes (idx_jobs_ready, idx_jobs_task_ready)
// hold only pending jobs, and a planner uses such a partial index only
// where it proves the index's condition from the statement, which a literal
// allows under any plan (a bound value does not in a generic plan). A
// lookup by id tests "status + 0", from which no planner proves it. SQLite's
// claim indexes hold every status: there it is "status = ?". Binds: [the
// pending status] on SQLite, none on PostgreSQL.
Expr jobs_claim_pending_predicate();

// Optional filter: namespace = ? when given, no term otherwise (every
// namespace matches). `column` is the table's namespace column.
std::optional<Expr> namespace_filter(Column column, const std::optional<std::string>& ns);

// The page after a cursor (key, id) in key DESC, id DESC order:
// key < ? OR (key = ? AND id < ?), bound key, key, id.
Expr jobs_keyset_after_predicate(int64_t created_at, const std::string& id);
Expr archived_jobs_keyset_after_predicate(int64_t created_at, const std::string& id);
Expr archived_jobs_completed_keyset_after_predicate(int64_t completed_at, const std::string& id);

}  // namespace tarvon::sql
