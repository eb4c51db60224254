/*
 * Links a job to its dependencies in bounded script calls ahead of the write that stores it, and
 * removes the links when that write does not store it. link_dependencies works slice by slice and
 * takes back its earlier slices as soon as one is not linked. After a store that failed,
 * unlink_dependencies removes the links; after one that succeeded, settle_linked_dependencies
 * looks for a dependency that ended meanwhile and has the jobs waiting on it cancelled. Failures
 * of removal and settling are logged, not returned.
 */
#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/storage/redis/jobs/redis_job_ends.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile link_slice, unlink_slice, settle_slice;
}  // namespace redis_lua

const StoreScript& LinkSliceCall::script() {
  return store_script<redis_lua::link_slice>();
}

void LinkSliceCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("id", id);
  // Sent beside ns because a job without a namespace and one whose namespace is empty both give an
  // empty string there.
  out.arg("ns_given", ns ? "1" : "0");
  out.arg("ns", ns.value_or(""));
  out.arg("linking_mark", linking_mark);
  out.arg("lifetime", lifetime);
  out.list("deps...", deps);
}

const StoreScript& SettleSliceCall::script() {
  return store_script<redis_lua::settle_slice>();
}

void SettleSliceCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("id", id);
  out.arg("ns_given", ns ? "1" : "0");
  out.arg("ns", ns.value_or(""));
  out.list("deps...", deps);
}

const StoreScript& UnlinkSliceCall::script() {
  return store_script<redis_lua::unlink_slice>();
}

void UnlinkSliceCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("id", id);
  out.arg("drop_own", drop_own ? "1" : "0");
  out.list("deps...", deps);
}

namespace {

constexpr std::string_view kLinksLogTarget = "tarvon_core::storage::redis_backend::dependency_links";

// The slice of `deps` from `from`.
std::span<const std::string> slice(const std::vector<std::string>& deps, size_t from) {
  // `from` must not exceed deps.size(), or to - from would wrap around; the loops that call this
  // keep to it. The result borrows the strings, so `deps` must outlive the call that carries it.
  // Were the slice size 100, 250 dependencies would be cut into 100, 100 and 50.
  const size_t to = std::min(deps.size(), from + kDependencyLinkSlice);
  return std::span<const std::string>(deps).subspan(from, to - from);
}

LinkSliceCall link_call(const RedisStorage& store, const Job& job, std::span<const std::string> deps) {
  return {.prefix = store.keys().prefix(),
          .id = job.id,
          .ns = job.ns,
          .linking_mark = std::string(kLinkingMark),
          .lifetime = kLinkedAheadLifetimeSeconds,
          .deps = deps};
}

// Unlinks the first `count` dependencies of `deps`; the job's own edge sets
// go with the last slice.
Result<void> unlink_first(const RedisStorage& store, RedisLease& conn, const std::string& job_id,
                          const std::vector<std::string>& deps, size_t count) {
  // slice() stops only at the end of its vector, so the copy ends at `count` to keep later
  // dependencies out of the last slice.
  const std::vector<std::string> linked(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(count));
  // The `from == 0` test gives an empty list one pass too, so that a call with drop_own set is
  // still sent.
  for (size_t from = 0; from < linked.size() || from == 0; from += kDependencyLinkSlice) {
    const bool last = from + kDependencyLinkSlice >= linked.size();
    auto reply = eval_call(conn, UnlinkSliceCall{.prefix = store.keys().prefix(),
                                                 .id = job_id,
                                                 .drop_own = last,
                                                 .deps = slice(linked, from)});
    if (!reply) return fail(redis_core_error(reply.error()));
    if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
    if (reply->integer() == 0) break;  // stored by now: its edges are its own
    if (last) break;
  }
  return {};
}

void log_unlink_failure(const std::string& job_id, const CoreError& e) {
  log_warn(kLinksLogTarget, "the dependency edges of job " + job_id +
                                ", linked ahead of a write that did not store it, were not removed: " + e.message());
}

}  // namespace

// Keeps the first occurrence of each id, in order: {a, b, a} gives {a, b}. The set holds views
// into `deps`, which does not change meanwhile.
std::vector<std::string> distinct_dependencies(const std::vector<std::string>& deps) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& d : deps) {
    if (seen.insert(d).second) out.push_back(d);
  }
  return out;
}

// An error means a call failed or answered unexpectedly. An empty optional means every slice was
// linked, or `deps` was empty and nothing was sent. A LinkRefusal carries either the text of a
// refusal or the mark that the job is already stored.
Result<std::optional<LinkRefusal>> link_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                                     const std::vector<std::string>& deps) {
  for (size_t from = 0; from < deps.size(); from += kDependencyLinkSlice) {
    auto reply = eval_write(store, conn, link_call(store, job, slice(deps, from)));
    auto undo = [&] {
      // `from` is the number of dependencies that earlier slices linked, so at the first slice
      // there is nothing of theirs to remove; without this return unlink_first would still make
      // its one call. A failed undo is only logged, so that the caller gets the reason the linking
      // stopped.
      if (from == 0) return;
      if (auto ok = unlink_first(store, conn, job.id, deps, from); !ok) log_unlink_failure(job.id, ok.error());
    };
    if (!reply) {
      undo();
      return fail(std::move(reply.error()));
    }
    if (!reply->is_array() || reply->size() == 0) {
      undo();
      return fail(CoreError::redis("unexpected reply: the dependency link answered " +
                                   std::string(ReplyView::type_name(reply->type()))));
    }
    const std::string_view verdict = reply->at(0).text();
    if (verdict == "linked") continue;
    undo();
    if (verdict == "refused" && reply->size() == 2) {
      return std::optional(LinkRefusal{std::string(reply->at(1).text()), false});
    }
    if (verdict == "stored") return std::optional(LinkRefusal{std::nullopt, true});
    return fail(CoreError::redis("unexpected reply: the dependency link answered '" + std::string(verdict) + "'"));
  }
  return std::optional<LinkRefusal>();
}

void unlink_dependencies(const RedisStorage& store, RedisLease& conn, const std::string& job_id,
                         const std::vector<std::string>& deps) {
  if (auto ok = unlink_first(store, conn, job_id, deps, deps.size()); !ok) log_unlink_failure(job_id, ok.error());
}

void settle_linked_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                const std::vector<std::string>& deps) {
  // The seam is asked once before the pass (it writes only when a
  // dependency ended meanwhile), so that a test can stop the enqueue right
  // after its store step, as a process killed there would be.
  if (auto allowed = consult_write_fault(store, conn); !allowed) {
    log_warn(kLinksLogTarget, "job " + job.id + " was stored, but looking for a dependency that ended while it " +
                                  "was linked failed: " + allowed.error().message());
    return;
  }
  for (size_t from = 0; from < deps.size(); from += kDependencyLinkSlice) {
    auto reply = eval_call(conn, SettleSliceCall{.prefix = store.keys().prefix(),
                                                 .id = job.id,
                                                 .ns = job.ns,
                                                 .deps = slice(deps, from)});
    RedisResult<void> ok = reply ? reply->check() : RedisResult<void>(std::unexpected(reply.error()));
    if (!ok) {
      log_warn(kLinksLogTarget, "job " + job.id + " was stored waiting for its dependencies, but looking for one " +
                                    "that ended meanwhile failed: " + redis_core_error(ok.error()).message());
      return;
    }
    if (!reply->is_array() || reply->size() == 0) return;
    const std::string_view verdict = reply->at(0).text();
    if (verdict == "free") return;
    // A verdict that is neither "free" nor a three-part "gone" moves on to the next slice, while
    // "free" ends the whole pass with later slices unasked.
    if (verdict != "gone" || reply->size() != 3) continue;
    const std::string dep(reply->at(1).text());
    // Only the dead status gives the failed reason; whatever other status word the script reports
    // gives the cancelled one.
    const std::string reason = reply->at(2).text() == job_status_document_word(JobStatus::Dead)
                                   ? std::string("dependency failed")
                                   : std::string(kDependencyCancelledReason);
    auto cascaded = cancel_dependents(store, conn, dep, reason, job.ns, now_unix_ms());
    if (!cascaded) {
      log_warn(kLinksLogTarget, "job " + job.id + " waits for " + dep + ", which ended before the job was stored, " +
                                    "but cancelling the jobs waiting on it failed: " + cascaded.error().message());
    }
    // One ended dependency is enough to cancel the jobs waiting on it, so later slices are not
    // asked about, even when the cancelling failed.
    return;
  }
}

}  // namespace tarvon
