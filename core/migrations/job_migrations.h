// The migrations of the job store, recorded in "schema_migrations".
#pragma once

#include <vector>

#include "core/migrations/migration.h"

namespace tarvon {

// The job store's migrations in list order, from "0001_initial" on.
// A new list on every call.
std::vector<Migration> list_migrations();

// The steps of "0001_initial", each appending its statements to `out`.
void create_core_tables(SqlDialect dialect, std::vector<MigrationStatement>& out);
void add_missing_columns(SqlDialect dialect, std::vector<MigrationStatement>& out);
void create_initial_indexes(SqlDialect dialect, std::vector<MigrationStatement>& out);
// The condition that a job's id occurs as job_id in job_dependencies.
std::string has_deps_expression();

// The up step of "0004_postgres_tuning": eight table storage settings on
// PostgreSQL, nothing on SQLite.
std::vector<std::string> postgres_tuning_statements(bool postgres);

}  // namespace tarvon
