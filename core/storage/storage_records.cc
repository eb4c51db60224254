// The side-record operations of the front: task logs, audit records, task
// metrics, replay history and periodic tasks, passed to the backend as they
// come.
#include "core/storage/storage.h"

namespace tarvon {

using OptText = std::optional<std::string>;

// An empty or oversized line is not caught here: nothing in line is looked at before the backend
// gets it.
Result<void> Storage::write_task_log(const TaskLogLine& line) const {
  return backend_->write_task_log(line);
}

Result<std::vector<LogEntry>> Storage::get_task_logs(const std::string& job_id, const OptText& ns) const {
  return backend_->get_task_logs(job_id, ns);
}

// The limit inside filter goes on unchecked; a negative one comes back as the backend's Config
// error.
Result<std::vector<LogEntry>> Storage::query_task_logs(const TaskLogFilter& filter) const {
  return backend_->query_task_logs(filter);
}

// An empty vector is forwarded too, since the backend has its own early return for it.
Result<void> Storage::append_audit_records(const std::vector<AuditRecord>& records) const {
  return backend_->append_audit_records(records);
}

Result<std::vector<MetricEntry>> Storage::get_metrics(const OptText& task_name, int64_t since_ms,
                                                      const OptText& ns) const {
  return backend_->get_metrics(task_name, since_ms, ns);
}

Result<void> Storage::record_replay(const ReplayRecord& replay) const {
  return backend_->record_replay(replay);
}

Result<std::vector<ReplayHistoryEntry>> Storage::get_replay_history(const std::string& original_job_id) const {
  return backend_->get_replay_history(original_job_id);
}

Result<void> Storage::register_periodic(const PeriodicRegistration& reg) const {
  return backend_->register_periodic(reg);
}

Result<std::vector<PeriodicEntry>> Storage::list_periodic(const OptText& ns) const {
  return backend_->list_periodic(ns);
}

Result<bool> Storage::delete_periodic(const std::string& name, const OptText& ns) const {
  return backend_->delete_periodic(name, ns);
}

// An absent ns widens this read to every namespace, while in list_periodic it means exactly the
// schedules without one, so the same argument can give lists of different scope.
Result<std::vector<PeriodicEntry>> Storage::list_due_periodic(int64_t now, const OptText& ns) const {
  return backend_->list_due_periodic(now, ns);
}

Result<bool> Storage::set_periodic_enabled(const std::string& name, bool enabled, const OptText& ns) const {
  return backend_->set_periodic_enabled(name, enabled, ns);
}

// The three times share one type, so a swapped pair still compiles. With fired_run 1000 and a
// stored next_run already moved on to 3000, nothing is written and the call still succeeds:
// success does not prove that the schedule moved.
Result<void> Storage::update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                               int64_t next_run, const OptText& ns) const {
  return backend_->update_periodic_schedule(name, fired_run, last_run, next_run, ns);
}

}  // namespace tarvon
