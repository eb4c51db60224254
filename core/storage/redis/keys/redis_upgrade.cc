/*
 * Brings stored keys to the current layout and records that in a version marker. upgrade_keyspace
 * reads the marker, lets keyspace_needs_upgrade decide, then places live jobs in the claim
 * indexes, fills the indexes that the earliest layouts lacked, unlinks the old queue indexes and
 * writes the marker. Jobs and error histories are handled by Lua scripts, so the checks and writes
 * for one batch run without another client in between. The first failure ends the upgrade and is
 * returned.
 */
#include "core/storage/redis/keys/redis_upgrade.h"

#include <charconv>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

// ARGV 1 key prefix, 2 now, 3 "Pending", 4 "Complete", then job ids. A
// dependency whose document does not decode holds the job back, as a
// claim would have refused it.
constexpr const char* kPlaceUnindexedLua = R"LUA(
local prefix, now, PENDING, COMPLETE = ARGV[1], tonumber(ARGV[2]), ARGV[3], ARGV[4]
local function complete(dep)
  local raw = redis.call('GET', prefix .. 'job:' .. dep)
  if not raw then raw = redis.call('GET', prefix .. 'archived:' .. dep) end
  if not raw then return true end
  local ok, d = pcall(cjson.decode, raw)
  return ok and type(d) == 'table' and d['status'] == COMPLETE
end
for i = 5, #ARGV do
  local id = ARGV[i]
  local raw = redis.call('GET', prefix .. 'job:' .. id)
  local ok, doc = false, nil
  if raw then ok, doc = pcall(cjson.decode, raw) end
  if ok and type(doc) == 'table' then
    if type(doc['expires_at']) == 'number' then
      redis.call('ZADD', prefix .. 'jobs:expiring', string.format('%.17g', doc['expires_at']), id)
    end
    local at = placement_of_doc(doc)
    local waits_key = prefix .. 'job:' .. id .. ':blocked_by'
    if doc['status'] == PENDING and at
        and redis.call('SISMEMBER', prefix .. 'jobs:status:0', id) == 1
        and redis.call('EXISTS', waits_key) == 0 then
      local scope = claim_scope(prefix, at.ns, at.queue)
      if not redis.call('ZSCORE', scope .. 'ready:' .. at.task, id)
          and not redis.call('ZSCORE', scope .. 'scheduled', id) then
        local waits = {}
        if doc['has_deps'] == true then
          for _, dep in ipairs(redis.call('SMEMBERS', prefix .. 'job:' .. id .. ':depends_on')) do
            if not complete(dep) then waits[#waits + 1] = dep end
          end
        end
        place_pending(prefix, id, at, now, waits)
      end
    end
  end
end
return 0
)LUA";
// The placing script calls placement_of_doc, claim_scope and place_pending without defining them,
// so the shared texts must be joined with it. It passes over a job that has a blocked_by set or
// already stands in its ready or scheduled index, which lets the same id come twice. A dependency
// found neither live nor archived counts as complete. Expiries are indexed before these checks,
// whatever the job's status, and "%.17g" keeps every digit of a double where Lua's default form
// keeps 14.
const RedisScript& place_unindexed_script() { return joined_script<kLuaQueuePlacement, kLuaPlacementReaders, kPlaceUnindexedLua>(); }

// KEYS[1] job_errors:<id>, 2 jobs:with_errors; ARGV[1] the job id. Enters
// the history at the failed_at of its oldest readable entry.
constexpr const char* kIndexErrorsLua = R"LUA(
local oldest = nil
for _, text in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do
  local ok, e = pcall(cjson.decode, text)
  if ok and type(e) == 'table' and type(e['failed_at']) == 'number' then
    if oldest == nil or e['failed_at'] < oldest then oldest = e['failed_at'] end
  end
end
if oldest ~= nil then redis.call('ZADD', KEYS[2], 'LT', string.format('%.17g', oldest), ARGV[1]) end
return 0
)LUA";
// Errors that failed at 300, 100 and 200 enter the job at 100. LT lets a later run lower that
// score but never raise it, and a history with no readable entry is left out of the index.
const RedisScript& index_errors_script() { return joined_script<kIndexErrorsLua>(); }

}  // namespace

Result<void> place_unindexed_jobs(const RedisStorage& store, RedisLease& conn, const std::vector<std::string>& ids,
                                  int64_t now) {
  if (ids.empty()) return {};
  // The script reads ids from ARGV[5] on, so another fixed argument here means moving the start of
  // its loop too.
  std::vector<std::string> args = {store.keys().prefix(), format_i64_decimal(now), "Pending", "Complete"};
  args.insert(args.end(), ids.begin(), ids.end());
  // The key list is empty because a job's scope and dependencies are known only once the script
  // has read its document; it builds the keys from the prefix.
  auto reply = conn.eval(place_unindexed_script(), {}, args);
  if (!reply) return fail(redis_core_error(reply.error()));
  // A call can succeed and still carry an error reply from the script, so both are checked.
  if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
  return {};
}

Result<bool> keyspace_needs_upgrade(const std::optional<std::string>& marker, std::string_view prefix) {
  // An empty key space has no marker either: it takes the same path and gets its marker at the
  // end.
  if (!marker) return true;
  int version = 0;
  const char* end = marker->data() + marker->size();
  auto r = std::from_chars(marker->data(), end, version);
  // from_chars stops without an error at the first byte it cannot use, so "2x" is caught only by
  // the pointer test. Overflow shows in ec, and "0" or "-1" fails the last test.
  if (r.ec != std::errc() || r.ptr != end || version < 1) {
    return fail(CoreError::config("the Redis key space under \"" + std::string(prefix) + "\" holds the layout version \"" +
                                  *marker + "\", which this build cannot read"));
  }
  // A newer layout is refused rather than taken as current, since this build does not know where
  // its keys stand.
  if (version > kRedisKeyspaceVersion) {
    return fail(CoreError::config("the Redis key space under \"" + std::string(prefix) + "\" has the layout version " +
                                  *marker + "; this build reads up to version " +
                                  std::to_string(kRedisKeyspaceVersion)));
  }
  return version < kRedisKeyspaceVersion;
}

Result<void> RedisStorage::upgrade_keyspace() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto marker = read_document(*conn, keys_.keyspace_version());
  if (!marker) return fail(std::move(marker.error()));
  auto needed = keyspace_needs_upgrade(*marker, keys_.prefix());
  if (!needed) return fail(std::move(needed.error()));
  if (!*needed) return {};
  // Taken once, so every page judges which jobs are due against the same instant.
  const int64_t now = now_unix_ms();
  // One script call a page, so the server can serve other clients between pages.
  auto placed = zscan_pages(*conn, keys_.jobs_all(), [&](const SortedSetPage& page) -> Result<void> {
    return place_unindexed_jobs(*this, *conn, page.members, now);
  });
  if (!placed) return fail(std::move(placed.error()));
  // Only a key space with no marker or at version 1 needs these two steps. The test for no marker
  // comes first because the second dereferences it.
  if (!*marker || *marker == "1") {
    auto errors = scan_pages(
        *conn, {"SCAN", "", "MATCH", literal_scan_pattern(keys_.make_key({"job_errors", ""})), "COUNT", "500"},
        [&](std::vector<std::string> lists) -> Result<void> {
          const std::string family = keys_.make_key({"job_errors", ""});
          for (const std::string& key : lists) {
            const std::string keys[] = {key, keys_.jobs_with_errors()};
            // What follows the family is the id: "p:job_errors:a1" less the 13 bytes of
            // "p:job_errors:" gives "a1".
            const std::string args[] = {key.substr(family.size())};
            // SCAN may return a key more than once; the script's LT makes the repeat harmless.
            auto reply = conn->eval(index_errors_script(), keys, args);
            if (!reply) return fail(redis_core_error(reply.error()));
            if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
          }
          return {};
        });
    if (!errors) return fail(std::move(errors.error()));
    if (auto periodic = backfill_periodic_index(*this, *conn); !periodic) return fail(std::move(periodic.error()));
  }
  // Every index key under "queue:" is of an earlier layout: version 1's
  // pending index, version 2's ready index and schedule.
  const std::string queues = keys_.make_key({"queue", ""});
  // Runs after the placing above, so a failure there leaves the old indexes in place.
  auto dropped = scan_pages(*conn, {"SCAN", "", "MATCH", literal_scan_pattern(queues), "COUNT", "500"},
                            [&](std::vector<std::string> found) -> Result<void> {
                              RedisCommand del = {"UNLINK"};
                              for (std::string& key : found) {
                                // Other keys under "queue:" are left alone; "queue:emails:pending"
                                // is taken.
                                if (key.ends_with(":pending") || key.ends_with(":ready") ||
                                    key.ends_with(":scheduled")) {
                                  del.push_back(std::move(key));
                                }
                              }
                              // Only the command name is there, and UNLINK without a key is an
                              // error.
                              if (del.size() == 1) return {};
                              auto gone = conn->command(del);
                              if (!gone) return fail(redis_core_error(gone.error()));
                              return {};
                            });
  if (!dropped) return fail(std::move(dropped.error()));
  // Comes last, so that an early return leaves the old marker and the next call starts over, with
  // jobs already placed passed over by the script.
  auto set = conn->command({"SET", keys_.keyspace_version(), std::to_string(kRedisKeyspaceVersion)});
  if (!set) return fail(redis_core_error(set.error()));
  log_info(kRedisStoreLogTarget, "[tarvon] the Redis key space under \"" + keys_.prefix() +
                                     "\" was brought to layout version " + std::to_string(kRedisKeyspaceVersion));
  return {};
}

}  // namespace tarvon
