// Test jobs, and helpers that put job rows into a SQLite store directly,
// through the write catalogue, so reads can be tested without going through
// enqueue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/records/job_error.h"
#include "core/sql/statement.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon::testing {

// A pending job of queue "default" and task "task" with a two-byte payload,
// created and due at `created_at`.
Job sample_job(std::string id, int64_t created_at);
// A pending job of `queue` due at `scheduled_at`.
Job pending_job(const std::string& id, const std::string& queue = "default", int64_t scheduled_at = 1000,
                int32_t priority = 0);
// A running job started at `started_at`.
Job running_job(const std::string& id, int64_t started_at = 1000, int32_t retry_count = 0);

// Whether `job` is back among the pending jobs, due at `due_at`, with its
// start cleared: what a retry, a reschedule, a requeue and a sleep leave.
::testing::AssertionResult pending_again(const Job& job, int64_t due_at);

// An enqueue request of `task` in `queue`, due now, with a one-byte payload.
EnqueueRequest request(std::string task = "task", std::optional<std::string> ns = std::nullopt,
                       std::string queue = "default");

// Writes `job` into jobs with the jobs insert, then sets the columns that
// insert leaves to their defaults (started_at, completed_at, result, error,
// progress) when the job carries them.
Result<void> insert_live_job(const SqliteStorage& store, const Job& job);
// Writes `job` into archived_jobs (has_deps and debounce_key are not kept).
Result<void> insert_archived_job(const SqliteStorage& store, const Job& job);
Result<void> insert_job_error(const SqliteStorage& store, const JobError& error);
// One job_dependencies edge: `job_id` waits for `depends_on`, with the
// blocked mark an enqueue would have left.
Result<void> insert_dependency(const SqliteStorage& store, const std::string& job_id, const std::string& depends_on);

// A migrated store at `path` with a single pooled connection, which a caller
// waits `wait` for: a test holds that connection to see what an operation
// does when none is free.
Result<SqliteStorage> open_single_connection_store(const std::string& path, std::chrono::milliseconds wait);

// Runs one catalogue statement on a pooled connection.
Result<void> run_statement(const SqliteStorage& store, const sql::Statement& statement);
// The first column of the first row of literal SQL as an integer (-1
// without a row, or when the query fails, which fails the test).
int64_t query_int(const SqliteStorage& store, const std::string& sql);

// Runs literal SQL without binds (for rows no catalogue statement writes).
Result<void> exec_sql(const SqliteStorage& store, std::string_view sql);

}  // namespace tarvon::testing
