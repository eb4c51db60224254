// The DELETE statements of the job store: retention batches by id list,
// the archived-job cascade, archiving clean-up, maintenance reaping and the
// single-row deletes. Each reports the number of rows removed; removing no
// row is never an error here. Id lists bind as one text[] on PostgreSQL and
// one text per element on SQLite (an empty list matches nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/registry.h"
#include "core/sql/expr.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

using Ids = std::vector<std::string>;

// Retention batches.
Statement job_errors_by_ids_delete(Ids ids);
Statement task_metrics_by_ids_delete(Ids ids);
Statement task_logs_by_ids_delete(Ids ids);
Statement audit_log_by_ids_delete(Ids ids);
Statement dead_letter_by_ids_delete(Ids ids);

// The archived-job cascade. The dependency delete binds the chunk twice:
// job_id IN (ids) OR depends_on_job_id IN (ids).
Statement job_dependencies_by_job_ids_delete(const Ids& ids);
Statement replay_history_by_job_ids_delete(Ids ids);
Statement job_errors_by_job_ids_delete(Ids ids);
Statement task_logs_by_job_ids_delete(Ids ids);
Statement task_metrics_by_job_ids_delete(Ids ids);
Statement archived_jobs_by_ids_delete(Ids ids);

// The topic purge: messages first, then their deliveries.
Statement topic_messages_by_ids_delete(Ids ids);
Statement topic_deliveries_by_message_ids_delete(Ids ids);

// A finished job leaving the live tables.
Statement jobs_by_id_delete(const std::string& id);
Statement job_steps_by_job_delete(const std::string& job_id);
Statement execution_claims_by_job_delete(const std::string& job_id);
// A batch of finished jobs leaving them: one statement per table.
Statement jobs_by_ids_delete(Ids ids);
Statement job_steps_by_job_ids_delete(Ids ids);
Statement execution_claims_by_job_ids_delete(Ids ids);
// claimed_at < ? AND (settle_deadline_ms IS NULL OR settle_deadline_ms < ?).
Statement execution_claims_stale_delete(int64_t claimed_cutoff, int64_t settle_cutoff);

Statement dead_letter_by_id_delete(const std::string& id);
// DELETE FROM dead_letter WHERE base [AND namespace = ?]: the base test is
// dead_letter_id_test or dead_letter_task_name_test; without a namespace
// rows of every namespace match.
Statement dead_letter_filtered_delete(Expr base_test, const std::optional<std::string>& ns);
Expr dead_letter_id_test(const std::string& id);
Expr dead_letter_task_name_test(const std::string& task_name);

// Exact namespace scope: without a namespace only the default scope matches.
Statement queue_state_delete(const std::string& queue_name, const std::optional<std::string>& ns);
Statement periodic_tasks_delete(const std::string& name, const std::optional<std::string>& ns);

Statement distributed_locks_release_delete(const std::string& lock_name, const std::string& owner_id);
// expires_at <= the store's clock (store_now_ms), read by the statement.
Statement distributed_locks_expired_delete();
Statement dashboard_settings_delete(const std::string& key);
Statement topic_subscriptions_delete(const std::string& topic, const std::string& subscription_name);
// Owned subscriptions whose owner is not among `live_worker_ids` and that
// were created before `created_cutoff`.
Statement topic_subscriptions_ephemeral_delete(Ids live_worker_ids, int64_t created_cutoff);
// The worker's entry while it records this process (workers_own_predicate).
Statement workers_own_delete(const std::string& worker_id, const std::optional<std::string>& ns,
                             const WorkerProcess& process);
// That worker while last_heartbeat < cutoff.
Statement workers_dead_delete(const std::string& worker_id, const std::optional<std::string>& ns,
                              int64_t heartbeat_cutoff);

}  // namespace tarvon::sql
