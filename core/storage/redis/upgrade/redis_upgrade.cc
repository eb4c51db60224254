#include "core/storage/redis/upgrade/redis_upgrade.h"

#include <charconv>
#include <utility>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"
#include "core/storage/redis/records/redis_periodic.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/workflows/redis_run_index.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile place_unindexed, index_errors, worker_rekey, drop_ended_marks;
}  // namespace redis_lua

const StoreScript& PlaceUnindexedCall::script() {
  return store_script<redis_lua::place_unindexed>();
}

void PlaceUnindexedCall::pack(ScriptArgs& out) const {
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("complete_word", std::string(job_status_document_word(JobStatus::Complete)));
  out.list("ids...", ids);
}

const StoreScript& IndexErrorsCall::script() { return store_script<redis_lua::index_errors>(); }

void IndexErrorsCall::pack(ScriptArgs& out) const {
  out.key("job_errors", job_errors);
  out.key("jobs_with_errors", jobs_with_errors);
  out.arg("id", id);
}

const StoreScript& WorkerRekeyCall::script() { return store_script<redis_lua::worker_rekey>(); }

void WorkerRekeyCall::pack(ScriptArgs& out) const {
  out.key("old_worker", old_worker);
  out.key("workers_all", workers_all);
  out.key("registry", registry);
  out.arg("worker_prefix", worker_prefix);
  out.arg("id", id);
}

const StoreScript& DropEndedMarksCall::script() { return store_script<redis_lua::drop_ended_marks>(); }

void DropEndedMarksCall::pack(ScriptArgs& out) const {
  out.arg("cancel_requested", cancel_requested);
  out.arg("job_prefix", job_prefix);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("running_word", std::string(job_status_document_word(JobStatus::Running)));
  out.arg("id_count", static_cast<int64_t>(ids.size()));
  out.list("ids...", ids);
  out.list("entries...", entries);
}

Result<void> place_unindexed_jobs(const RedisStorage& store, RedisLease& conn, const std::vector<std::string>& ids,
                                  int64_t now) {
  if (ids.empty()) return {};
  auto reply = eval_call(conn, PlaceUnindexedCall{.prefix = store.keys().prefix(), .now = now, .ids = ids});
  if (!reply) return fail(redis_core_error(reply.error()));
  if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
  return {};
}

Result<bool> keyspace_needs_upgrade(const std::optional<std::string>& marker, std::string_view prefix) {
  if (!marker) return true;
  int version = 0;
  const char* end = marker->data() + marker->size();
  auto r = std::from_chars(marker->data(), end, version);
  if (r.ec != std::errc() || r.ptr != end || version < 1) {
    return fail(CoreError::config("the Redis key space under \"" + std::string(prefix) + "\" holds the layout version \"" +
                                  *marker + "\", which this build cannot read"));
  }
  if (version > kRedisKeyspaceSameLayoutVersion) {
    return fail(CoreError::config("the Redis key space under \"" + std::string(prefix) + "\" has the layout version " +
                                  *marker + "; this build reads up to version " +
                                  std::to_string(kRedisKeyspaceSameLayoutVersion)));
  }
  return version != kRedisKeyspaceVersion;
}

namespace {

// Versions 1 and 2 to 3: every pending job placed in the claim index of its
// namespace and task, the expiry index filled; from version 1 the error
// histories and periodic schedules indexed; the old queue indexes dropped.
Result<void> place_jobs_by_scope(const RedisStorage& store, RedisLease& conn, const std::optional<std::string>& marker) {
  const RedisKeys& keys = store.keys();
  const int64_t now = now_unix_ms();
  auto placed = zscan_pages(conn, keys.jobs_all(), [&](const SortedSetPage& page) -> Result<void> {
    return place_unindexed_jobs(store, conn, page.members, now);
  });
  if (!placed) return fail(std::move(placed.error()));
  if (!marker || *marker == "1") {
    const std::string family = keys.make_key({"job_errors", ""});
    auto errors = scan_pages(conn, {"SCAN", "", "MATCH", literal_scan_pattern(family), "COUNT", "500"},
                             [&](std::vector<std::string> lists) -> Result<void> {
                               for (const std::string& key : lists) {
                                 auto reply = eval_call(conn, IndexErrorsCall{.job_errors = key,
                                                                              .jobs_with_errors = keys.jobs_with_errors(),
                                                                              .id = key.substr(family.size())});
                                 if (!reply) return fail(redis_core_error(reply.error()));
                                 if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
                               }
                               return {};
                             });
    if (!errors) return fail(std::move(errors.error()));
    if (auto periodic = backfill_periodic_index(store, conn); !periodic) return fail(std::move(periodic.error()));
  }
  // Every index key under "queue:" is of an earlier layout: version 1's
  // pending index, version 2's ready index and schedule.
  const std::string queues = keys.make_key({"queue", ""});
  auto dropped = scan_pages(conn, {"SCAN", "", "MATCH", literal_scan_pattern(queues), "COUNT", "500"},
                            [&](std::vector<std::string> found) -> Result<void> {
                              RedisCommand del = {"UNLINK"};
                              for (std::string& key : found) {
                                if (key.ends_with(":pending") || key.ends_with(":ready") ||
                                    key.ends_with(":scheduled")) {
                                  del.push_back(std::move(key));
                                }
                              }
                              if (del.size() == 1) return {};
                              auto gone = conn.command(del);
                              if (!gone) return fail(redis_core_error(gone.error()));
                              return {};
                            });
  if (!dropped) return fail(std::move(dropped.error()));
  return {};
}

// Versions up to 3 to 4: each worker of workers:all moved to the name of
// its namespace and id (worker_rekey.lua, one worker a run).
Result<void> rekey_workers(const RedisStorage& store, RedisLease& conn) {
  const RedisKeys& keys = store.keys();
  auto ids = conn.command({"SMEMBERS", keys.workers_all_v3()});
  if (!ids) return fail(redis_core_error(ids.error()));
  if (auto ok = ids->check(); !ok) return fail(redis_core_error(ok.error()));
  const std::string worker_prefix = keys.make_key({"worker", ""});
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string id(ids->at(i).text());
    auto reply = eval_call(conn, WorkerRekeyCall{.old_worker = keys.worker_v3(id),
                                                 .workers_all = keys.workers_all_v3(),
                                                 .registry = keys.workers_registry(),
                                                 .worker_prefix = worker_prefix,
                                                 .id = id});
    if (!reply) return fail(redis_core_error(reply.error()));
    if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
  }
  return {};
}

// The cancel flags of jobs that ended under an older build removed, a page
// at a time, at every retention pass; and, once in ten minutes (the rest
// that "keyspace:unique_sweep" holds), the unique-key entries of such jobs.
// The entries have no index: only a scan of the key space finds them, which
// takes half a second at half a million keys, so it is made here, on the
// elected worker's upkeep beside dispatch, never on a store's open, and a
// page of the scan at a time (each SCAN page and each removal a short
// command of its own). A sweep that fails part way lets its rest go, so the
// next pass sweeps again.
Result<void> drop_ended_marks(const RedisStorage& store, RedisLease& conn) {
  const RedisKeys& keys = store.keys();
  const std::string job_prefix = keys.make_key({"job", ""});
  const auto drop = [&](std::span<const std::string> ids, std::span<const std::string> entries) -> Result<void> {
    if (ids.empty() && entries.empty()) return {};
    auto reply = eval_call(conn, DropEndedMarksCall{.cancel_requested = keys.cancel_requested(),
                                                    .job_prefix = job_prefix,
                                                    .ids = ids,
                                                    .entries = entries});
    if (!reply) return fail(redis_core_error(reply.error()));
    if (auto ok = reply->check(); !ok) return fail(redis_core_error(ok.error()));
    return {};
  };
  auto flags = scan_pages(conn, {"SSCAN", keys.cancel_requested(), "", "COUNT", "500"},
                          [&](std::vector<std::string> ids) { return drop(ids, {}); });
  if (!flags) return fail(std::move(flags.error()));
  auto rest = conn.command({"SET", keys.unique_sweep(), "1", "NX", "PX", std::to_string(kUniqueSweepRestMs)});
  if (!rest) return fail(redis_core_error(rest.error()));
  if (auto ok = rest->check(); !ok) return fail(redis_core_error(ok.error()));
  if (rest->is_nil()) return {};
  const std::string family = keys.make_key({"jobs", "unique", ""});
  auto entries = scan_pages(conn, {"SCAN", "", "MATCH", literal_scan_pattern(family), "COUNT", "500"},
                            [&](std::vector<std::string> found) { return drop({}, found); });
  if (!entries) {
    (void)conn.command({"DEL", keys.unique_sweep()});
    return fail(std::move(entries.error()));
  }
  return {};
}

}  // namespace

Result<void> RedisStorage::upgrade_keyspace() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto marker = read_document(*conn, keys_.keyspace_version());
  if (!marker) return fail(std::move(marker.error()));
  auto needed = keyspace_needs_upgrade(*marker, keys_.prefix());
  if (!needed) return fail(std::move(needed.error()));
  if (!*needed) return {};
  // Checked by keyspace_needs_upgrade: a number from 1 up; none is version 1.
  int from = 1;
  if (*marker) std::from_chars((*marker)->data(), (*marker)->data() + (*marker)->size(), from);
  if (from < 3) {
    if (auto placed = place_jobs_by_scope(*this, *conn, *marker); !placed) return placed;
  }
  // A store marked 5 holds the layout 4 describes: only its marker moves.
  if (from < kRedisKeyspaceVersion) {
    if (auto moved = rekey_workers(*this, *conn); !moved) return moved;
  }
  auto set = conn->command({"SET", keys_.keyspace_version(), std::to_string(kRedisKeyspaceVersion)});
  if (!set) return fail(redis_core_error(set.error()));
  log_info(kRedisStoreLogTarget, "[tarvon] the Redis key space under \"" + keys_.prefix() +
                                     "\" was marked with layout version " + std::to_string(kRedisKeyspaceVersion));
  return {};
}

Result<void> RedisStorage::keep_up_keyspace(bool at_open) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  if (at_open) {
    // Many processes open a store at once (a fleet's start): one of them
    // in ten minutes makes the open's upkeep.
    auto leased = conn->command({"SET", keys_.keyspace_upkeep(), "1", "NX", "PX", "600000"});
    if (!leased) return fail(redis_core_error(leased.error()));
    if (leased->is_nil()) return {};
  }
  // The ended marks are the retention pass's alone: their scan of the key
  // space would keep the open from answering (drop_ended_marks).
  if (!at_open) {
    if (auto dropped = drop_ended_marks(*this, *conn); !dropped) return dropped;
  }
  return fill_run_ns_index(*this, *conn);
}

}  // namespace tarvon
