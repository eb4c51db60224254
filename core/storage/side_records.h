// The parameter records of the side-record operations of the store: task
// log lines, task-log queries, replays and periodic-task registrations.
//
// Namespaces: a TaskLogLine or PeriodicRegistration without `ns` belongs to
// the default scope; a TaskLogFilter without `ns` reads every namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/periodic.h"

namespace tarvon {

// One log line a task writes about its job; the store gives it an id and
// the time it was logged.
struct TaskLogLine {
  std::string job_id;
  std::string task_name;
  std::string level;  // as the task gave it; not restricted
  std::string message;
  std::optional<std::string> extra;
  std::optional<std::string> ns;
};

// Which lines query_task_logs returns, newest first.
struct TaskLogFilter {
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  int64_t since_ms = 0;  // inclusive
  std::optional<std::string> ns;
  int64_t limit = 0;
};

// One replay of a job; the store gives it an id and the time it was made.
struct ReplayRecord {
  std::string original_job_id;
  std::string replay_job_id;
  std::optional<std::string> original_result;  // bytes
  std::optional<std::string> replay_result;    // bytes
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;
};

// A periodic schedule as registered. `next_run` is computed by the caller
// from the cron expression and the time zone; a registration has no last
// run. `kwargs` is reserved: register_periodic refuses a registration that
// carries it.
struct PeriodicRegistration {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<std::string> args;  // bytes: the whole serialised payload
  std::optional<std::string> kwargs;
  std::string queue;
  std::optional<std::string> timezone;  // IANA name; absent: UTC
  std::optional<std::string> ns;
  int64_t next_run = 0;
  bool enabled = true;
};

// The stored schedule a registration makes, before any run: no last run.
// A store that already keeps the schedule decides what of it survives.
inline PeriodicEntry periodic_entry_of(const PeriodicRegistration& reg) {
  return PeriodicEntry{reg.name,    reg.task_name, reg.cron_expr, reg.args,     reg.kwargs, reg.queue,
                       reg.enabled, std::nullopt,  reg.next_run,  reg.timezone, reg.ns};
}

}  // namespace tarvon
