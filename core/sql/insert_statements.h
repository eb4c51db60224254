// The INSERT statements of the job store: single-row inserts, the SQLite
// REPLACE forms, the conflict-tolerant inserts and upserts, and the
// PostgreSQL multi-row inserts.
//
// Per table and dialect the backends call:
//   rate_limits        PostgreSQL rate_limits_upsert_on_key, SQLite rate_limits_replace
//   circuit_breakers   circuit_breakers_upsert_on_task_name (both)
//   workers            workers_insert (both), after workers_upsert_update found no row
//   distributed_locks  SQLite distributed_locks_replace (PostgreSQL takes a lock in one upsert of its own)
//   execution_claims   execution_claims_insert (both; on PostgreSQL from the step fence),
//                      PostgreSQL execution_claims_insert_ignore_on_job_id and
//                      execution_claims_batch_claim_insert
//   jobs               jobs_insert (both), PostgreSQL jobs_batch_insert
// Every other statement here is the same in both dialects. A REPLACE writes
// the whole row, so an absent optional column takes its default; a
// worker registered again keeps the stored value of an absent optional
// element (workers_upsert_update), while the circuit breakers' upsert clears
// it (a breaker's save writes its whole record).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/sql/insert_rows.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

Statement jobs_insert(const JobsInsertRow& row);
Statement archived_jobs_insert(const Job& job);
Statement dead_letter_insert(const DeadLetterInsertRow& row);
Statement job_errors_insert(const JobError& row);
Statement job_dependencies_insert(const JobDependenciesInsertRow& row);
Statement periodic_tasks_insert(const PeriodicEntry& row);
Statement task_metrics_insert(const MetricEntry& row);
Statement replay_history_insert(const ReplayHistoryEntry& row);
Statement task_logs_insert(const LogEntry& row);
Statement queue_state_insert(const QueueStateInsertRow& row);
Statement topic_messages_insert(const TopicMessage& row);
Statement job_steps_insert(const JobStepsInsertRow& row);
Statement execution_claims_insert(const ExecutionClaimsInsertRow& row);

// Conflict forms of both dialects. The lease upsert sets acked,
// lease_expires_at and delivered_at from the row and raises attempts by
// `attempts_increment`; the settings upsert sets value and updated_at; the
// subscription upsert its eight mutable columns; the topic upsert mode and
// retention_ms. The two _ignore forms have no target and skip any conflict.
Statement topic_deliveries_upsert_on_delivery(const TopicDeliveriesInsertRow& row, int32_t attempts_increment);
Statement dashboard_settings_upsert_on_key(const DashboardSettingsInsertRow& row);
Statement dashboard_settings_insert_ignore(const DashboardSettingsInsertRow& row);
Statement topic_subscriptions_upsert_on_subscription(const SubEntry& row);
Statement topics_upsert_on_name(const std::string& name, const TopicEntry& entry);
Statement audit_log_insert_ignore(const AuditRecord& row);
// The upserts of a record saved again: an optional value the row does not
// carry is neither inserted nor updated, so a stored one stays.
Statement circuit_breakers_upsert_on_task_name(const CircuitBreakerState& row);
// A worker not yet registered under its id and namespace (the registration
// over a stored one: workers_upsert_update).
Statement workers_insert(const WorkerRecord& row);

// SQLite only.
Statement rate_limits_replace(const RateLimitsInsertRow& row);
Statement distributed_locks_replace(const LockInfo& row);

// PostgreSQL only.
Statement rate_limits_upsert_on_key(const RateLimitsInsertRow& row);
Statement execution_claims_insert_ignore_on_job_id(const ExecutionClaimsInsertRow& row);
// Several rows in one statement, binds numbered on across the rows. An
// empty list becomes SELECT 1 FROM the table WHERE 1=0, which inserts and
// returns nothing.
Statement jobs_batch_insert(std::span<const JobsInsertRow> rows);
// ... ON CONFLICT (job_id) DO NOTHING RETURNING execution_claims.job_id,
// execution_claims.epoch: one (job_id, epoch) row per claim inserted.
Statement execution_claims_batch_claim_insert(const std::vector<ExecutionClaimsInsertRow>& rows);

// SELECT 1 FROM table WHERE 1=0: the statement sent for an empty batch.
Statement empty_batch_select(Table table);

}  // namespace tarvon::sql
