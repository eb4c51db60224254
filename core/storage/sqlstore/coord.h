// The coordination operations of the SQL stores with the current time
// passed in, so the time-dependent rules (registration instants) can be
// run at an exact instant: SqlStore::register_worker_at, with the instant
// only a test gives.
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

}  // namespace tarvon::sql_coord
