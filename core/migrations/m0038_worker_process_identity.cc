// Migration 0038: a worker's entry names its process exactly.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

using namespace column_types;

// An entry named its process by host name and pid alone, which a reused
// pid (a restarted machine or container, a pid wrap) or another pid
// namespace on one host name gives to another process. The identity
// (core/base/process_identity.h) makes the pair one process; an entry an
// older build wrote reads NULL there, and is judged by its heartbeat.
Statements up_0038_worker_process_identity(SqlDialect d) {
  return {build_add_column(d, "workers", nullable("process_identity", kText))};
}

}  // namespace tarvon
