/*
 * Turns a Table value into the name that SQL text uses, through one switch that covers all 25
 * enumerators. Each case returns a string literal, so the view stays valid for the whole run and
 * callers need not copy it.
 */
#include "core/sql/schema.h"

namespace tarvon::sql {

std::string_view table_name(Table t) {
  switch (t) {
    case Table::jobs:
      return "jobs";
    case Table::archived_jobs:
      return "archived_jobs";
    case Table::dead_letter:
      return "dead_letter";
    case Table::job_errors:
      return "job_errors";
    case Table::job_dependencies:
      return "job_dependencies";
    case Table::rate_limits:
      return "rate_limits";
    case Table::periodic_tasks:
      return "periodic_tasks";
    case Table::task_metrics:
      return "task_metrics";
    case Table::replay_history:
      return "replay_history";
    case Table::task_logs:
      return "task_logs";
    case Table::circuit_breakers:
      return "circuit_breakers";
    case Table::workers:
      return "workers";
    case Table::queue_state:
      return "queue_state";
    case Table::distributed_locks:
      return "distributed_locks";
    case Table::execution_claims:
      return "execution_claims";
    case Table::dashboard_settings:
      return "dashboard_settings";
    case Table::topic_subscriptions:
      return "topic_subscriptions";
    case Table::topics:
      return "topics";
    case Table::topic_messages:
      return "topic_messages";
    case Table::topic_deliveries:
      return "topic_deliveries";
    case Table::job_steps:
      return "job_steps";
    case Table::audit_log:
      return "audit_log";
    case Table::workflow_definitions:
      return "workflow_definitions";
    case Table::workflow_runs:
      return "workflow_runs";
    case Table::workflow_nodes:
      return "workflow_nodes";
  }
  // Reached only by a value outside the enumerators, such as static_cast<Table>(25). The switch
  // has no default label, so compilers that check enum switches can warn when a new Table lacks
  // its case.
  return "";
}

}  // namespace tarvon::sql
