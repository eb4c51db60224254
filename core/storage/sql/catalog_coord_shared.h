// Reads that the coordination and record operations share with the job
// area: the paused queues, the SQLite token bucket, the error history and
// the metric retention batch, the per-subscription backlog aggregates and
// the worker row shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql/expr.h"
#include "core/storage/sql/statement.h"

namespace tarvon::sql {

// The 16 worker columns: worker_id, last_heartbeat, queues, status, tags,
// resources, resource_health, threads, started_at, hostname, pid, pool_type,
// sdk, sdk_version, registry_fingerprint, namespace.
std::vector<Expr> workers_select_columns();

// The names of the paused queues of one scope (exact: no namespace lists only
// the default scope's). Binds the namespace when given, then true.
Select queue_state_paused_names_select(const std::optional<std::string>& ns);

// key, tokens, max_tokens, refill_rate, last_refill (SQLite only: the
// PostgreSQL bucket is read with its fixed locking text).
std::vector<Expr> rate_limits_select_columns();
// The bucket of one key, or none (a new bucket, which starts full).
Select rate_limits_by_key_select(std::string key);

// id, job_id, attempt, error, failed_at: a JobError.
std::vector<Expr> job_errors_select_columns();
// The failed attempts of one job in ascending attempt order.
Select job_errors_by_job_select(std::string job_id);
// The ids of at most `limit` error rows that failed before the cut-off.
Select job_errors_purge_ids_select(int64_t cutoff_ms, int64_t limit);
// How many error rows failed before the cut-off.
Select job_errors_count_before(int64_t cutoff_ms);

// The ids of at most `limit` metrics recorded before the cut-off.
Select task_metrics_purge_ids_select(int64_t cutoff_ms, int64_t limit);
// How many metrics were recorded before the cut-off.
Select task_metrics_count_before(int64_t cutoff_ms);

// topic, subscription_name, status, count(id).
std::vector<Expr> jobs_subscription_status_counts_columns();
// topic, subscription_name, min(created_at).
std::vector<Expr> jobs_subscription_oldest_columns();
// topic, subscription_name, count(id).
std::vector<Expr> dead_letter_subscription_counts_columns();
// GROUP BY topic, subscription_name of dead_letter.
std::vector<Expr> dead_letter_topic_subscription_grouping();
// Pending and running jobs per (topic, subscription, status); jobs not made
// by a subscription are not counted.
Select jobs_subscription_status_counts_select();
// The oldest pending job's creation instant per (topic, subscription).
Select jobs_subscription_oldest_select();
// Dead letters per (topic, subscription).
Select dead_letter_subscription_counts_select();

}  // namespace tarvon::sql
