// The moves of cancel_jobs.lua as the Redis cancellations build them: the
// list cancellation (redis_cancel.cc) and the bulk ones of a revoked task or
// a purged queue (redis_bulk_cancel.cc). A move patches the job's document
// where it is stored, so no script carries a job's document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/cancel_plan.h"
#include "core/storage/redis/admin/redis_scripts_admin.h"
#include "core/storage/redis/keys/redis_keys.h"

namespace tarvon {

// The arguments one move adds to a cancel script, about.
size_t move_bytes(const CancelMove& m);

// The script's end of job `end` as read in `job` (pending): its status,
// completion time `now` and error (`reason` when given, else the plan's
// `end.error`, else its own) as they will be stored, and its index moves.
CancelMove cancel_move(const RedisKeys& k, Job job, const PlannedEnd& end, const std::optional<std::string>& reason,
                       int64_t now);

// The failure of a cancel script that met pending job `id` with a document
// that has no member to patch (it wrote nothing).
CoreError unpatchable_document(const std::string& id);

// The flags of one script's reply to `moves`: the ids it ended go into
// `ended`. A pending job whose document has no member to patch is
// CoreError::Json naming it (the script wrote nothing).
Result<void> take_cancel_reply(const RedisReply& reply, const std::vector<CancelMove>& moves,
                               std::unordered_set<std::string>& ended);

}  // namespace tarvon
