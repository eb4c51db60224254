// A long dependency list on Redis, linked ahead of the write step that
// stores its job, in slices of bounded size.
//
// Judging every dependency under WATCH in the job's own write step costs
// the server time that grows with the square of the list (WATCH looks
// through the connection's watched keys for each key it adds), and every
// other client waits meanwhile. A list longer than kWatchedDependencyLimit
// is therefore linked by scripts of at most kDependencyLinkSlice
// dependencies each, before the job exists:
//
// 1. link_dependencies: each slice tests its dependencies as the enqueue
//    test does (dependency_state) and, when none is refused, records the
//    edges (job:<id>:depends_on, job:<dep>:dependents) and puts the ones
//    not complete yet into job:<id>:blocked_by, beside the linking mark
//    (kLinkingMark, never a job id). A dependency that completes after its
//    slice is dropped from that set by its completion, which walks its
//    dependents set; one complete before its slice never enters it. No
//    claim sees the job: it does not exist yet, and the mark keeps any
//    release from placing it, whatever completes. The job's own edge sets
//    (depends_on, blocked_by) expire after kLinkedAheadLifetimeSeconds.
// 2. The write step that stores the job (a transaction, or the unique or
//    debounced script) also makes those two sets lasting (PERSIST) and takes
//    the mark out, before it places the job, atomically with storing it: a
//    job whose dependencies all completed meanwhile is placed by that step,
//    one still waiting stays out of the claim indexes and is placed by the
//    release of its last dependency, as any blocked job.
// 3. settle_linked_dependencies, after the write step: a dependency that
//    died, or was cancelled, between its slice and the store step, and found
//    no job to cancel in its cascade, is looked for slice by slice (one
//    still in the blocked_by set without being live), and that cascade runs
//    again, now that the job exists. Later deaths find the job themselves.
//
// A refused dependency (or an id found stored) ends the linking: the slices
// already linked are unlinked, so the refusal writes nothing, as it does for
// a short list. An enqueue that does not store a linked job (a held unique
// key, a failed step) unlinks it the same way.
//
// What a killed process leaves. Killed between linking and the store step:
// the job's edge sets expire with their lifetime; its id stays in the
// dependents sets it was linked into, where a release or a cascade finds no
// job and passes over it. The dependents listing (get_dependents) still lists
// it, as every store lists an edge whatever became of its job: leaving it out
// would cost a lookup per dependent and part from the other stores. Killed
// right after the store step: nothing is stranded, the job is placed or waits
// for a release as above, unless a dependency also died or was cancelled
// between its slice and the store step; that job then waits for a dependency
// that will never complete, until it is cancelled (the settle pass that would
// have cascaded never ran). A process stalled between linking and its store
// step for longer than the lifetime stores a job whose waits expired: it is
// placed at once.
//
// Thread-safe as the store is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"
#include "core/storage/redis/script_args.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

class RedisStorage;

// Up to this many distinct dependencies outside an enqueue's own batch are
// judged under WATCH in its write step; more are linked ahead in slices.
inline constexpr size_t kWatchedDependencyLimit = 64;
// The most dependencies one linking or settling script looks at.
inline constexpr size_t kDependencyLinkSlice = 500;
// The member of a blocked_by set that holds a job linked ahead until its
// store step is done: it holds ":", so no job id is ever equal to it.
inline constexpr std::string_view kLinkingMark = ":linking";
// How long the edge sets of a job linked ahead outlive a process that never
// came to store it; far above the time the linking and the store step take.
inline constexpr int64_t kLinkedAheadLifetimeSeconds = 3600;

// `deps` without repeats, in their first order.
std::vector<std::string> distinct_dependencies(const std::vector<std::string>& deps);

// What linking answered: a refused dependency, or that the job's id names
// a stored job; neither when every slice linked.
struct LinkRefusal {
  std::optional<std::string> refused;
  bool stored = false;
};

// Links the distinct `deps` of `job` (not stored yet), slice by slice, each
// slice one write step (redis_write_step.h). On a refusal, and on a failure
// after some slices linked, those slices are unlinked before it answers.
Result<std::optional<LinkRefusal>> link_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                                     const std::vector<std::string>& deps);

// Unlinks what link_dependencies linked for `job_id`, unless a job of that
// id is stored by then; a failure is logged, never returned.
void unlink_dependencies(const RedisStorage& store, RedisLease& conn, const std::string& job_id,
                         const std::vector<std::string>& deps);

// After the store step stored `job` (and took the linking mark out): cancels
// it, with the jobs waiting on it, as the cascade of a dependency that died
// or was cancelled before it was stored would have ("dependency failed:
// <id>" for a dead one, "dependency cancelled: <id>" otherwise); a failure
// is logged. The write-fault seam is asked once first; its error ends the
// pass there.
void settle_linked_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                const std::vector<std::string>& deps);

// The packers of the slice scripts (link_slice.lua, settle_slice.lua,
// unlink_slice.lua); deps: the slice.
struct LinkSliceCall {
  [[no_unique_address]] NamedFields<LinkSliceCall> by_name = {};
  static const StoreScript& script();
  std::string prefix, id;
  std::optional<std::string> ns;
  std::string linking_mark;
  int64_t lifetime = 0;
  std::span<const std::string> deps;
  void pack(ScriptArgs& out) const;
};
struct SettleSliceCall {
  [[no_unique_address]] NamedFields<SettleSliceCall> by_name = {};
  static const StoreScript& script();
  std::string prefix, id;
  std::optional<std::string> ns;
  std::span<const std::string> deps;
  void pack(ScriptArgs& out) const;
};
struct UnlinkSliceCall {
  [[no_unique_address]] NamedFields<UnlinkSliceCall> by_name = {};
  static const StoreScript& script();
  std::string prefix, id;
  bool drop_own = false;
  std::span<const std::string> deps;
  void pack(ScriptArgs& out) const;
};

}  // namespace tarvon
