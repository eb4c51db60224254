// The coordination reads: worker registry lookups, execution claims (which
// worker runs which job, fenced by an epoch) and job dependency edges, with
// the select lists and column pairs that read them back.
//
// Id lists are bound as one array on PostgreSQL and one value per element on
// SQLite; SQLite callers cut long lists into chunks of kSqliteIdChunk ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/catalog_jobs_limits.h"
#include "core/sql/list_predicates.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

// The 17 workers columns in table order.
std::vector<Expr> workers_select_columns();
// (job_id, settle_deadline_ms)
std::vector<Expr> execution_claims_job_deadline_columns();
// (job_id, worker_id)
std::vector<Expr> execution_claims_job_worker_columns();
// (worker_id, epoch)
std::vector<Expr> execution_claims_worker_epoch_columns();
// The RETURNING list of the PostgreSQL batch claim insert: (job_id, epoch)
// per inserted claim.
std::vector<Expr> execution_claims_returning_job_epoch();

// The status of the worker of that id and namespace. Binds: id,
// [namespace], 1.
Select workers_status_by_id_select(const std::string& worker_id, const std::optional<std::string>& ns);
// (hostname, pid, process_identity, run_token) of the worker of that id
// and namespace: the run its entry records. Binds: id, [namespace], 1.
Select workers_process_by_id_select(const std::string& worker_id, const std::optional<std::string>& ns);
// (worker_id, last_heartbeat, the store's now, namespace) of every worker:
// the age of each heartbeat is read on the one clock that stamped it. No
// binds.
Select workers_beats_select();

// (job_id, settle_deadline_ms) of the listed jobs' claims that carry a
// settle deadline. Binds: the ids.
Select execution_claims_overdue_select(IdList job_ids);
// (job_id, worker_id) of the claims held by workers that are not live.
//
// With no live worker at all this returns nothing and the caller sends no
// statement: the negated test over an empty list would select every claim
// and hand every running job to another worker, although an empty list
// only means no heartbeat was seen, not that every owner is gone. SQLite
// callers must send the whole live list in one statement (a NOT IN cannot
// be chunked), at most kSqliteMaxBinds ids. Binds: the live worker ids.
std::optional<Select> execution_claims_orphaned_select(IdList live_worker_ids);
// (job_id, worker_id) of the claims `worker_id` holds. Binds: the worker id.
Select execution_claims_owned_select(const std::string& worker_id);
// (worker_id, epoch) of one job's claim. Binds: job id, 1.
Select execution_claims_fence_select(const std::string& job_id);
// The listed jobs that hold a claim. Binds: the ids.
Select execution_claims_claimed_ids_select(IdList job_ids);

// The jobs `job_id` depends on. Binds: job id.
Select job_dependencies_prerequisites_select(const std::string& job_id);
// The jobs that depend on `job_id`. Binds: job id.
Select job_dependencies_dependents_select(const std::string& job_id);
// SQLite only: does any job depend on one of `job_ids`? At most
// kSqliteIdChunk ids per statement. Binds: the ids, 1.
Select job_dependencies_any_dependent_select(IdList job_ids);
// The jobs that depend on one of `job_ids` (one chunk), a job once per
// edge. Binds: the ids.
Select job_dependencies_dependents_of_select(IdList job_ids);
// The edges out of `job_ids` (one chunk): (job_id, depends_on_job_id) of
// every job that depends on one of them. Binds: the ids.
Select job_dependencies_edges_of_select(IdList job_ids);
// The jobs among `job_ids` (one chunk) that still wait on a dependency: one
// live and not complete (the first form), or archived and not complete
// (the second); a job once per such edge. A dependency in neither table is
// met. Binds: the ids, status 2.
Select job_dependencies_waiting_on_live_select(IdList job_ids);
Select job_dependencies_waiting_on_archived_select(IdList job_ids);

}  // namespace tarvon::sql
