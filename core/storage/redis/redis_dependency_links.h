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
//    claim sees the job: it does not exist yet.
// 2. The write step that stores the job finds its blocked_by set and leaves
//    it out of the claim indexes, as any blocked job; the mark keeps a
//    release from placing it before that step, whatever completes.
// 3. settle_linked_dependencies takes the mark out and, when nothing else
//    is left in the set, places the job, in one script (the release of the
//    last dependency, with the mark for that dependency). Then a
//    dependency that died, or was cancelled, between its slice and the
//    store step, and found no job to cancel in its cascade, is looked for
//    slice by slice (one still in the blocked_by set without being live),
//    and that cascade runs again, now that the job exists. Later deaths
//    find the job themselves.
//
// A refused dependency (or an id found stored) ends the linking: the slices
// already linked are unlinked, so the refusal writes nothing, as it does for
// a short list. An enqueue that does not store a linked job (a held unique
// key, a failed step) unlinks it the same way. A process killed between
// linking and the store step leaves edges to a job that never came (its
// blocked_by set, an id in the dependents sets it links); a cascade or a
// release that meets it finds no job and leaves it. One killed between the
// store step and the mark's removal leaves the job pending and blocked
// until it is cancelled.
//
// Thread-safe as the store is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/db/redis/redis_pool.h"
#include "core/records/job.h"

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

// After the store step stored `job`: takes the linking mark out (the job is
// placed, and its queue woken, when it waits for nothing else), then cancels
// it, with the jobs waiting on it, as the cascade of a dependency that died
// or was cancelled before it was stored would have ("dependency failed:
// <id>" for a dead one, "dependency cancelled: <id>" otherwise); a failure
// is logged.
void settle_linked_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                const std::vector<std::string>& deps);

}  // namespace tarvon
