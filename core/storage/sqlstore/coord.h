// The coordination operations of the SQL stores with the current time
// passed in, so the time-dependent rules (worker liveness, registration
// instants) can be run at an exact instant. The SqlStore
// methods call these with now_unix_ms(), its *_at methods with the
// instant they are given.
//
// Each runs its statements on the given connection in autocommit mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/storage/coord_records.h"
#include "core/db/sql_session.h"

namespace tarvon::sql_coord {

// Replaces the worker's row with status "active", last_heartbeat and
// started_at = now.
Result<void> register_worker_at(SqlSession& c, const WorkerRegistration& registration, int64_t now);
// Deletes the workers whose last_heartbeat is before now - 30000 (a worker
// that heartbeats between the read and the delete is spared); the ids read.
Result<std::vector<std::string>> reap_dead_workers_at(SqlSession& c, int64_t now);

}  // namespace tarvon::sql_coord
