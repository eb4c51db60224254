// The statements of a migration bookkeeping table: one row per applied
// migration, `version` (its name) and `applied_at` (ms since the Unix epoch).
// The table name is the caller's ("schema_migrations" for the job store,
// "workflow_schema_migrations" for the workflow store); the version written
// into an insert is a migration name of this build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/migrations/sql_dialect.h"

namespace tarvon {

std::string build_migrations_table(std::string_view table, SqlDialect dialect);
std::string select_applied_versions(std::string_view table, SqlDialect dialect);
std::string build_migration_record_insert(std::string_view table, std::string_view version, int64_t applied_at,
                                          SqlDialect dialect);

// Now in ms since the Unix epoch: 0 before the epoch, saturating on overflow.
int64_t migration_clock_ms();

}  // namespace tarvon
