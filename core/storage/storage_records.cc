// The side-record operations of the front: task logs, audit records, task
// metrics, replay history and periodic tasks, passed to the backend as they
// come.
#include <variant>

#include "core/storage/storage.h"

namespace tarvon {

using OptText = std::optional<std::string>;

Result<void> Storage::write_task_log(const TaskLogLine& line) const {
  return std::visit([&](const auto& b) { return b.write_task_log(line); }, backend_);
}

Result<std::vector<LogEntry>> Storage::get_task_logs(const std::string& job_id, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.get_task_logs(job_id, ns); }, backend_);
}

Result<std::vector<LogEntry>> Storage::query_task_logs(const TaskLogFilter& filter) const {
  return std::visit([&](const auto& b) { return b.query_task_logs(filter); }, backend_);
}

Result<void> Storage::append_audit_records(const std::vector<AuditRecord>& records) const {
  return std::visit([&](const auto& b) { return b.append_audit_records(records); }, backend_);
}

Result<void> Storage::record_metric(const std::string& task_name, const std::string& job_id, int64_t wall_time_ns,
                                    int64_t memory_bytes, bool succeeded, const OptText& ns) const {
  return std::visit(
      [&](const auto& b) { return b.record_metric(task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns); },
      backend_);
}

Result<std::vector<MetricEntry>> Storage::get_metrics(const OptText& task_name, int64_t since_ms,
                                                      const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.get_metrics(task_name, since_ms, ns); }, backend_);
}

Result<void> Storage::record_replay(const ReplayRecord& replay) const {
  return std::visit([&](const auto& b) { return b.record_replay(replay); }, backend_);
}

Result<std::vector<ReplayHistoryEntry>> Storage::get_replay_history(const std::string& original_job_id) const {
  return std::visit([&](const auto& b) { return b.get_replay_history(original_job_id); }, backend_);
}

Result<void> Storage::register_periodic(const PeriodicRegistration& reg) const {
  return std::visit([&](const auto& b) { return b.register_periodic(reg); }, backend_);
}

Result<std::vector<PeriodicEntry>> Storage::list_periodic(const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.list_periodic(ns); }, backend_);
}

Result<bool> Storage::delete_periodic(const std::string& name, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.delete_periodic(name, ns); }, backend_);
}

Result<std::vector<PeriodicEntry>> Storage::list_due_periodic(int64_t now, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.list_due_periodic(now, ns); }, backend_);
}

Result<bool> Storage::set_periodic_enabled(const std::string& name, bool enabled, const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.set_periodic_enabled(name, enabled, ns); }, backend_);
}

Result<void> Storage::update_periodic_schedule(const std::string& name, int64_t last_run, int64_t next_run,
                                               const OptText& ns) const {
  return std::visit([&](const auto& b) { return b.update_periodic_schedule(name, last_run, next_run, ns); },
                    backend_);
}

}  // namespace tarvon
