// Task logs, audit records, task metrics and replay history on a SQL store.
//
// Each write is one insert in autocommit mode with a new UUIDv7 id and now
// as its time, except the audit batch: one immediate transaction, one
// insert-or-ignore per record, all or nothing. Reads take their namespace as
// an optional filter (absent: every namespace); a negative task-log limit is
// refused before the database.
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/uuid7.h"
#include "core/sql/catalog_periodic.h"
#include "core/sql/catalog_records.h"
#include "core/sql/catalog_records_rows.h"
#include "core/sql/insert_statements.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

Result<void> insert_one(const SqlStore& store, const sql::Statement& insert) {
  return store.with_connection([&](SqlSession& c) -> Result<void> {
    auto r = sqlstore::exec(c, insert);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

template <typename T, typename Read>
Result<std::vector<T>> read_all(const SqlStore& store, const sql::Select& select, Read read) {
  return store.with_connection([&](SqlSession& c) { return sqlstore::select_rows<T>(c, select, read); });
}

}  // namespace

// ---- Task logs.

Result<void> SqlStore::write_task_log(const TaskLogLine& line) const {
  const LogEntry row{new_uuid7(), line.job_id, line.task_name, line.level, line.message,
                                   line.extra,  now_unix_ms(), line.ns};
  return insert_one(*this, sql::task_logs_insert(row));
}

Result<std::vector<LogEntry>> SqlStore::get_task_logs(const std::string& job_id,
                                                           const std::optional<std::string>& ns) const {
  return read_all<LogEntry>(*this, sql::task_logs_by_job_select(job_id, ns), sql::log_entry_from_row);
}

Result<std::vector<LogEntry>> SqlStore::query_task_logs(const TaskLogFilter& filter) const {
  // SQLite reads a negative LIMIT as none and PostgreSQL refuses it: refused
  // here, the answer is the same on both.
  if (filter.limit < 0) {
    return fail(CoreError::config("task log limit must be non-negative, got " + std::to_string(filter.limit)));
  }
  const sql::TaskLogQuery query{filter.since_ms, filter.task_name, filter.level, filter.ns, filter.limit};
  return read_all<LogEntry>(*this, sql::task_logs_recent_select(query), sql::log_entry_from_row);
}

// ---- Audit records.

Result<void> SqlStore::append_audit_records_tx(SqlSession& c, const std::vector<AuditRecord>& records) {
  if (auto open = c.require_transaction("append_audit_records_tx"); !open) return fail(std::move(open.error()));
  for (const AuditRecord& r : records) {
    auto inserted = sqlstore::exec(c, sql::audit_log_insert_ignore(r));
    if (!inserted) return fail(std::move(inserted.error()));
  }
  return {};
}

Result<void> SqlStore::append_audit_records(const std::vector<AuditRecord>& records) const {
  if (records.empty()) return {};
  return with_immediate_transaction([&](SqlSession& c) { return append_audit_records_tx(c, records); });
}

// ---- Task metrics.

Result<void> SqlStore::record_metric(const TaskRunMetric& m) const {
  const MetricEntry row{new_uuid7(), m.task_name, m.job_id, m.wall_time_ns, m.memory_bytes,
                                      m.succeeded, now_unix_ms(),  m.ns};
  return insert_one(*this, sql::task_metrics_insert(row));
}

Result<std::vector<MetricEntry>> SqlStore::get_metrics(const std::optional<std::string>& task_name,
                                                            int64_t since_ms,
                                                            const std::optional<std::string>& ns) const {
  return read_all<MetricEntry>(*this, sql::task_metrics_recent_select(since_ms, task_name, ns),
                               sql::metric_entry_from_row);
}

// ---- Replay history.

Result<void> SqlStore::record_replay(const ReplayRecord& replay) const {
  const ReplayHistoryEntry row{new_uuid7(),           replay.original_job_id, replay.replay_job_id,
                                        now_unix_ms(),         replay.original_result, replay.replay_result,
                                        replay.original_error, replay.replay_error};
  return insert_one(*this, sql::replay_history_insert(row));
}

Result<std::vector<ReplayHistoryEntry>> SqlStore::get_replay_history(const std::string& original_job_id) const {
  return read_all<ReplayHistoryEntry>(*this, sql::replay_history_by_original_select(original_job_id),
                                      sql::replay_entry_from_row);
}

}  // namespace tarvon
