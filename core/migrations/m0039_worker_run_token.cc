// Migration 0039: a worker's entry carries the token of the run that wrote it.
#include "core/migrations/job_migration_steps.h"

namespace tarvon {

using namespace column_types;

// Whether an entry is a run's own was told by equal host, pid and identity,
// which processes without an identity (pid namespaces without a /proc of
// their own, under one host name) share. The token is one run's alone; an
// entry an older build wrote reads NULL there, and is no run's own.
Statements up_0039_worker_run_token(SqlDialect d) {
  return {build_add_column(d, "workers", nullable("run_token", kText))};
}

}  // namespace tarvon
