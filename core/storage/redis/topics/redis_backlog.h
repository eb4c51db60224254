// The backlog sets of subscriptions on Redis: per subscription, the ids of
// the jobs its fan-out created that are pending (sorted set, score
// created_at), running and dead ("sub:<topic>:<name>:pending|running|dead",
// redis_topic_keys.h). A job belongs to the subscription its notes name
// (extract_topic_origin); a job whose notes name none is in no set.
//
// The sets serve the backlog statistics only: no job operation reads them.
// The writes that move a topic-fed job (enqueue, claim and put-back,
// archive, dead-letter) append the moves to their own step, or, after a
// claim, send them in a step of their own whose failure is only logged.
// Thread-safe as the store is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// Appends the moves of `job` into `status`'s set to `out`:
//   pending:                  SREM running, ZADD pending (created_at)
//   running:                  ZREM pending, SADD running
//   dead:                     ZREM pending, SREM running, SADD dead
//   complete/failed/cancelled: ZREM pending, SREM running
// Nothing for a job that is not topic-fed. Leaving the dead set is
// remove_from_dead_backlog's.
void reindex_subscription_backlog(const RedisKeys& keys, const Job& job, JobStatus status,
                                  std::vector<RedisCommand>& out);

// The same moves sent in a pipeline of their own on `conn`; a failure is
// logged (warning, "pub/sub backlog reindex failed (metrics only): ...")
// and not returned.
void reindex_subscription_backlog_logged(RedisLease& conn, const RedisKeys& keys, const Job& job, JobStatus status);

// Appends the removal of `job_id` from the dead set of the subscription
// `notes` name; nothing when they name none.
void remove_from_dead_backlog(const RedisKeys& keys, const std::optional<std::string>& notes,
                              const std::string& job_id, std::vector<RedisCommand>& out);

}  // namespace tarvon
