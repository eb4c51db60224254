// The periodic schedules' index on Redis ("periodic:all"), as the key-space
// upgrade fills it for a layout that had none (upgrade/redis_upgrade.h).
#pragma once

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"

namespace tarvon {

class RedisStorage;

// Enters every periodic schedule in periodic:all (redis_periodic.cc).
Result<void> backfill_periodic_index(const RedisStorage& store, RedisLease& conn);

}  // namespace tarvon
