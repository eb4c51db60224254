// The single enqueue of a plain job on Redis: one script of a few
// commands and its wake, in one round trip.
//
// A job that names no unique key, no dependency and no debounce group, and
// whose id the store makes, reads nothing ahead of its write and takes
// nothing from another job: it needs none of the batch's judgement,
// slicing or packing (redis_enqueue.cc). Its script (store_one_job.lua)
// writes what the batch writes for it, through the same Lua rules
// (store_new_job, place_pending), and the wake follows in the same round
// trip as the batch's wakes follow its step. The keys it writes are checked
// before any write on a connection's first call for the job's namespace,
// queue and task (check_one_job.lua), and not on its later calls
// (store_one_job.lua, which says why once is enough).
//
// Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/core_error.h"
#include "core/records/job.h"
#include "core/storage/enqueue_request.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

class RedisStorage;

// enqueue/store_one_job.lua: one new plain job alone, on a connection
// that has checked the keys of its namespace, queue and task. Its claim
// scope (RedisKeys::claim_scope) and the text of its queue score
// (queue_score) are made here, not by the script.
struct StoreOneJobCall {
  [[no_unique_address]] NamedFields<StoreOneJobCall> by_name = {};
  static const StoreScript& script();
  std::string job, pending, by_queue, by_task, all, by_ns;
  std::string id, document;
  int64_t created_at = 0, now = 0;
  std::optional<int64_t> expires_at;
  std::string prefix;
  std::string scope, task, score;
  int64_t scheduled_at = 0;
  // Packed from a call about to be sent, its strings are moved, not copied:
  // the call every web request makes allocates each of them once.
  void pack(ScriptArgs& out) const&;
  void pack(ScriptArgs& out) &&;
  // The keys and the arguments before the job's place, which the checking
  // step takes too.
  void pack_entries(ScriptArgs& out) const&;
  void pack_entries(ScriptArgs& out) &&;
  // How many keys and arguments pack() writes (the call's room, made once).
  static constexpr size_t kKeys = 6, kArgs = 10;
};

// enqueue/check_one_job.lua: the same step, every key it writes checked
// first; it takes the job's place as the batch's step does.
struct CheckOneJobCall {
  [[no_unique_address]] NamedFields<CheckOneJobCall> by_name = {};
  static const StoreScript& script();
  StoreOneJobCall step;
  PendingPlace place;
  void pack(ScriptArgs& out) const& {
    step.pack_entries(out);
    place.pack(out);
  }
  void pack(ScriptArgs& out) && {
    std::move(step).pack_entries(out);
    place.pack(out);
  }
};

// Whether `request` takes the single job's own step: it names no unique
// key, dependency, debounce group, preset id or subscription backlog.
bool enqueues_alone(const EnqueueRequest& request);

// The job of `request` (enqueues_alone) stored by its own step; none when
// its document is too long to go with one call (the batch's step stages
// it ahead), and nothing was sent.
Result<std::optional<Job>> enqueue_alone(const RedisStorage& store, const EnqueueRequest& request);

}  // namespace tarvon
