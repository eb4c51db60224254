#include "core/storage/redis/jobs/enqueue/redis_dependency_links.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/storage/redis/admin/redis_cancel.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {
namespace {

// ARGV 1 key prefix, 2 the new job's id, 3 "1"/"0" namespace given, 4 the
// namespace, 5 the linking mark, 6 the lifetime in seconds of the keys made
// for the job, then the slice's dependencies. Every dependency is tested
// before the first write. Reply {'stored'} when the id names a live or
// archived job, {'refused', dep} for the first refused dependency (nothing
// written), else {'linked'}: the edges are written, the blocked_by set holds
// the mark and the dependencies not complete yet, and the job's own edge
// sets expire after the lifetime unless the store step keeps them.
constexpr const char* kLinkSlice = R"LUA(
local prefix, id, mark, ttl = ARGV[1], ARGV[2], ARGV[5], ARGV[6]
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
if redis.call('EXISTS', job_prefix .. id) == 1 or redis.call('EXISTS', archived_prefix .. id) == 1 then
  return {'stored'}
end
local want_ns = nil
if ARGV[3] == '1' then want_ns = ARGV[4] end
local waits = {mark}
for i = 7, #ARGV do
  local state = dependency_state(job_prefix, archived_prefix, ARGV[i], want_ns)
  if not state then return {'refused', ARGV[i]} end
  if state == 'waits' then waits[#waits + 1] = ARGV[i] end
end
local blocked, depends = job_prefix .. id .. ':blocked_by', job_prefix .. id .. ':depends_on'
redis.call('SADD', blocked, unpack(waits))
redis.call('EXPIRE', blocked, ttl)
if #ARGV < 7 then return {'linked'} end
redis.call('SADD', depends, unpack(ARGV, 7))
redis.call('EXPIRE', depends, ttl)
for i = 7, #ARGV do redis.call('SADD', job_prefix .. ARGV[i] .. ':dependents', id) end
return {'linked'}
)LUA";

// ARGV 1 key prefix, 2 the job's id, 3 "1" to drop the job's own edge sets
// too, then the slice's dependencies. Nothing while a job of that id is
// stored: 1 unlinked, 0 not.
constexpr const char* kUnlinkSlice = R"LUA(
local prefix, id = ARGV[1], ARGV[2]
local job_prefix = prefix .. 'job:'
if redis.call('EXISTS', job_prefix .. id) == 1 or redis.call('EXISTS', prefix .. 'archived:' .. id) == 1 then
  return 0
end
for i = 4, #ARGV do redis.call('SREM', job_prefix .. ARGV[i] .. ':dependents', id) end
if ARGV[3] == '1' then redis.call('DEL', job_prefix .. id .. ':depends_on', job_prefix .. id .. ':blocked_by') end
return 1
)LUA";

// ARGV as kLinkSlice's (5 and 6 unused), then the slice's dependencies.
// Reply {'free'} when the job no
// longer waits for anything (nothing left to look for), {'gone', dep,
// status} for the first dependency still in its blocked_by set that the
// dependency test refuses now (status: its document's, live or archived,
// or ''), else {'waits'}. Reads only.
constexpr const char* kSettleSlice = R"LUA(
local prefix, id = ARGV[1], ARGV[2]
local job_prefix, archived_prefix = prefix .. 'job:', prefix .. 'archived:'
local blocked = job_prefix .. id .. ':blocked_by'
if redis.call('EXISTS', blocked) == 0 then return {'free'} end
local want_ns = nil
if ARGV[3] == '1' then want_ns = ARGV[4] end
for i = 7, #ARGV do
  local dep = ARGV[i]
  if redis.call('SISMEMBER', blocked, dep) == 1
      and not dependency_state(job_prefix, archived_prefix, dep, want_ns) then
    local raw = redis.call('GET', job_prefix .. dep) or redis.call('GET', archived_prefix .. dep)
    local status = ''
    if raw then
      local ok, doc = pcall(cjson.decode, raw)
      if ok and type(doc) == 'table' and type(doc['status']) == 'string' then status = doc['status'] end
    end
    return {'gone', dep, status}
  end
end
return {'waits'}
)LUA";

const RedisScript& link_slice_script() { return joined_script<kLuaDependencyState, kLinkSlice>(); }
const RedisScript& unlink_slice_script() { return joined_script<kUnlinkSlice>(); }
const RedisScript& settle_slice_script() { return joined_script<kLuaDependencyState, kSettleSlice>(); }

constexpr std::string_view kLinksLogTarget = "tarvon_core::storage::redis_backend::dependency_links";

// The script's arguments: the head, then the slice of `deps` from `from`.
std::vector<std::string> slice_args(std::vector<std::string> head, const std::vector<std::string>& deps, size_t from) {
  const size_t to = std::min(deps.size(), from + kDependencyLinkSlice);
  head.insert(head.end(), deps.begin() + static_cast<std::ptrdiff_t>(from),
              deps.begin() + static_cast<std::ptrdiff_t>(to));
  return head;
}

std::vector<std::string> job_head(const RedisStorage& store, const Job& job) {
  return {store.keys().prefix(), job.id, job.ns ? "1" : "0", job.ns.value_or(""), std::string(kLinkingMark),
          std::to_string(kLinkedAheadLifetimeSeconds)};
}

// Unlinks the first `count` dependencies of `deps`; the job's own edge sets
// go with the last slice.
Result<void> unlink_first(const RedisStorage& store, RedisLease& conn, const std::string& job_id,
                          const std::vector<std::string>& deps, size_t count) {
  const std::vector<std::string> linked(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(count));
  for (size_t from = 0; from < linked.size() || from == 0; from += kDependencyLinkSlice) {
    const bool last = from + kDependencyLinkSlice >= linked.size();
    auto args = slice_args({store.keys().prefix(), job_id, last ? "1" : "0"}, linked, from);
    auto reply = conn.eval(unlink_slice_script(), {}, args);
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

std::vector<std::string> distinct_dependencies(const std::vector<std::string>& deps) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& d : deps) {
    if (seen.insert(d).second) out.push_back(d);
  }
  return out;
}

Result<std::optional<LinkRefusal>> link_dependencies(const RedisStorage& store, RedisLease& conn, const Job& job,
                                                     const std::vector<std::string>& deps) {
  const std::vector<std::string> head = job_head(store, job);
  for (size_t from = 0; from < deps.size(); from += kDependencyLinkSlice) {
    auto reply = eval_write(store, conn, link_slice_script(), {}, slice_args(head, deps, from));
    auto undo = [&] {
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
  const std::vector<std::string> head = job_head(store, job);
  for (size_t from = 0; from < deps.size(); from += kDependencyLinkSlice) {
    auto reply = conn.eval(settle_slice_script(), {}, slice_args(head, deps, from));
    RedisResult<void> ok = reply ? reply->check() : RedisResult<void>(std::unexpected(reply.error()));
    if (!ok) {
      log_warn(kLinksLogTarget, "job " + job.id + " was stored waiting for its dependencies, but looking for one " +
                                    "that ended meanwhile failed: " + redis_core_error(ok.error()).message());
      return;
    }
    if (!reply->is_array() || reply->size() == 0) return;
    const std::string_view verdict = reply->at(0).text();
    if (verdict == "free") return;
    if (verdict != "gone" || reply->size() != 3) continue;
    const std::string dep(reply->at(1).text());
    const std::string reason = reply->at(2).text() == job_status_document_word(JobStatus::Dead)
                                   ? std::string("dependency failed")
                                   : std::string(kDependencyCancelledReason);
    auto cascaded = cancel_dependents(store, conn, dep, reason, job.ns, now_unix_ms());
    if (!cascaded) {
      log_warn(kLinksLogTarget, "job " + job.id + " waits for " + dep + ", which ended before the job was stored, " +
                                    "but cancelling the jobs waiting on it failed: " + cascaded.error().message());
    }
    return;
  }
}

}  // namespace tarvon
