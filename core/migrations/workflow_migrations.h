// The migrations of the workflow store's three tables, recorded in
// "workflow_schema_migrations" apart from the job store's list: each list
// keeps its own bookkeeping, and `migrate` runs the job list, then this one.
//
// Every statement is safe to meet its object already present (IF NOT EXISTS,
// or an add/drop-column kind the runner excuses on SQLite), so the first
// migration succeeds over tables that exist unrecorded, and the fourth after
// its column is gone.
#pragma once

#include <string_view>
#include <vector>

#include "core/migrations/migration.h"

namespace tarvon {

inline constexpr std::string_view kWorkflowMigrationsTable = "workflow_schema_migrations";

// "0001_workflow_initial" .. "0006_workflow_run_counts", a new list on
// every call.
std::vector<Migration> list_workflow_migrations();

}  // namespace tarvon
