// The constructor's checks of the values it would otherwise hand on as
// given: names under the shared name rule (python/py/checks.h), the store's
// connection settings, and the scheduler's counts that have a floor.
//
// Runs after the checks of check_queue_args, before any store is opened.
// Values the queue gives a meaning stay accepted: the empty namespace (the
// default scope is None, the empty text is its own), any default retry count
// or timeout, a batch size of 0 (read as 1).
#pragma once

#include <optional>
#include <string>

#include "python/py_queue/queue_config.h"

namespace tarvon::py {

// PostgreSQL keeps the first 63 bytes of an identifier: two longer schema
// names that share them would open the same schema.
inline constexpr std::size_t kMaxPgSchemaBytes = 63;
// The most connections a PostgreSQL server can serve at all.
inline constexpr uint32_t kMaxPgPoolSize = 262143;

std::optional<std::string> queue_args_fault(const QueueArgs& a);

}  // namespace tarvon::py
