// The dead-letter queue of the Redis store, its write side: an entry is the
// JSON document of a DeadJobEntry at "dlq:<entry id>", indexed in "dlq:all"
// and "dlq:by_ns:<segment>" by its failed_at. The listings and purges over
// the same keys use the entry delete declared here.
#pragma once

#include <string>
#include <vector>

#include "core/db/redis/redis_pool.h"
#include "core/records/dead_letter.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// Appends to `pipeline` the removal of entry `id`: its document, its two
// index memberships, and the original job's id from the dead backlog of
// the subscription the entry's notes name (none when they name none).
void append_dead_letter_delete(const RedisKeys& keys, std::vector<RedisCommand>& pipeline, const std::string& id,
                               const DeadJobEntry& entry);

}  // namespace tarvon
