// Periodic tasks on Redis: one PeriodicEntry document per schedule at
// "periodic:<segment>:<name>", the set "periodic:all" holding the full key of
// every schedule (the listing reads it, never the key space), and the sorted
// set "periodic:due" holding the full key of every enabled schedule with its
// next_run as score (a paused schedule is not a member). Neither index name
// can be a schedule's key: a segment is "-" or starts with a digit.
//
// A write that reads the document first (registration, pause and resume,
// moving a fired schedule on) is a watched update: WATCH the key, read it,
// write the document and its due entry in one MULTI/EXEC, and start again
// when another client wrote the key in between. Each lost round means
// another writer went through, and a caller that keeps losing is told
// (CoreError::Redis) after redis_ops::kMaxWatchAttempts rounds instead of
// looping for ever under steady contention. A delete changes the watched
// key too, so an update racing it reads again, finds nothing and writes
// nothing: a deleted schedule is never written back.
//
// Moving a fired schedule on writes only while the stored next_run is still
// the run the caller fired: a scheduler that stalled after listing a run,
// while another fired it and later ones, would otherwise move the schedule
// back and fire a run already done.
#include <algorithm>
#include <functional>
#include <vector>

#include "core/base/text_forms.h"
#include "core/storage/redis/records/record_documents.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/records/redis_periodic.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

std::string periodic_key(const RedisKeys& keys, const std::optional<std::string>& ns, std::string_view name) {
  return keys.make_key({"periodic", namespace_segment(ns), name});
}

std::string due_key(const RedisKeys& keys) { return keys.make_key({"periodic", "due"}); }

std::string all_key(const RedisKeys& keys) { return keys.make_key({"periodic", "all"}); }

// The new document from the stored one (none: no schedule); none from
// `decide` writes nothing.
using Decide = std::function<std::optional<PeriodicEntry>(const std::optional<PeriodicEntry>&)>;

// The watched update of `key`; true when a document was written.
Result<bool> watched_update(RedisLease& conn, const RedisKeys& keys, const std::string& key, const Decide& decide) {
  for (int attempt = 0; attempt < redis_ops::kMaxWatchAttempts; ++attempt) {
    redis_ops::back_off_before_watch(attempt);
    auto failed = [&](CoreError e) -> std::unexpected<CoreError> {
      redis_ops::unwatch_after_failure(conn);
      return fail(std::move(e));
    };
    if (auto w = conn.command({"WATCH", key}); !w) return failed(redis_core_error(w.error()));
    auto doc = conn.command({"GET", key});
    if (!doc) return failed(redis_core_error(doc.error()));
    std::optional<PeriodicEntry> stored;
    if (!doc->is_nil()) {
      auto entry = decode_periodic_entry(doc->text());
      if (!entry) return failed(std::move(entry.error()));
      stored = std::move(*entry);
    }
    const std::optional<PeriodicEntry> next = decide(stored);
    if (!next) {
      auto u = conn.command({"UNWATCH"});
      if (!u) return fail_redis(u.error());
      return false;
    }
    std::vector<RedisCommand> tx = {{"SET", key, encode_periodic_entry(*next)}, {"SADD", all_key(keys), key}};
    if (next->enabled) {
      tx.push_back({"ZADD", due_key(keys), format_i64_decimal(next->next_run), key});
    } else {
      tx.push_back({"ZREM", due_key(keys), key});
    }
    auto exec = conn.transaction(tx);
    if (!exec) return failed(redis_core_error(exec.error()));
    if (!exec->is_nil()) return true;
  }
  return fail(CoreError::redis("periodic task " + key + " changed under each of " +
                               std::to_string(redis_ops::kMaxWatchAttempts) + " attempts to write it"));
}

// Whether `entry`, read at `key`, is a schedule of its own key.
bool at_own_key(const RedisKeys& keys, const std::string& key, const PeriodicEntry& entry) {
  return key == periodic_key(keys, entry.ns, entry.name);
}

}  // namespace

Result<void> RedisStorage::register_periodic(const PeriodicRegistration& reg) const {
  if (reg.kwargs) {
    return fail(CoreError::config("periodic task " + shown_text(reg.name) +
                                  ": kwargs is reserved; fold keyword arguments into args"));
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const Decide decide = [&](const std::optional<PeriodicEntry>& stored) -> std::optional<PeriodicEntry> {
    PeriodicEntry e = periodic_entry_of(reg);
    if (stored) {
      // Registering again (every worker does at start) keeps the run
      // history and a pause; the next run too unless the schedule changed.
      e.last_run = stored->last_run;
      e.enabled = stored->enabled;
      if (stored->cron_expr == reg.cron_expr && stored->timezone == reg.timezone) e.next_run = stored->next_run;
    }
    return e;
  };
  auto written = watched_update(*conn, keys_, periodic_key(keys_, reg.ns, reg.name), decide);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<bool> RedisStorage::set_periodic_enabled(const std::string& name, bool enabled,
                                                const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  return watched_update(*conn, keys_, periodic_key(keys_, ns, name),
                        [&](const std::optional<PeriodicEntry>& stored) -> std::optional<PeriodicEntry> {
                          if (!stored) return std::nullopt;
                          PeriodicEntry e = *stored;
                          e.enabled = enabled;
                          return e;
                        });
}

Result<void> RedisStorage::update_periodic_schedule(const std::string& name, int64_t fired_run, int64_t last_run,
                                                    int64_t next_run, const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto written = watched_update(*conn, keys_, periodic_key(keys_, ns, name),
                                [&](const std::optional<PeriodicEntry>& stored) -> std::optional<PeriodicEntry> {
                                  if (!stored || stored->next_run != fired_run) return std::nullopt;
                                  PeriodicEntry e = *stored;
                                  e.last_run = last_run;
                                  e.next_run = next_run;
                                  return e;
                                });
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<bool> RedisStorage::delete_periodic(const std::string& name, const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string key = periodic_key(keys_, ns, name);
  const std::vector<RedisCommand> tx = {{"DEL", key}, {"ZREM", due_key(keys_), key}, {"SREM", all_key(keys_), key}};
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return exec->size() > 0 && exec->at(0).integer() > 0;
}

Result<std::vector<PeriodicEntry>> RedisStorage::list_periodic(const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto found = read_members(*conn, {"SMEMBERS", all_key(keys_)});
  if (!found) return fail(std::move(found.error()));
  std::sort(found->begin(), found->end());
  std::vector<PeriodicEntry> out;
  RedisCommand strays = {"SREM", all_key(keys_)};
  for (const std::string& key : *found) {
    auto doc = conn->command({"GET", key});
    if (!doc) return fail_redis(doc.error());
    if (doc->is_nil()) {
      strays.push_back(key);
      continue;
    }
    auto entry = read_record<PeriodicEntry>(doc->text());
    if (!entry) return fail(std::move(entry.error()));
    if (at_own_key(keys_, key, *entry) && entry->ns == ns) out.push_back(std::move(*entry));
  }
  if (strays.size() > 2) {
    auto removed = conn->command(strays);
    if (!removed) return fail_redis(removed.error());
  }
  return out;
}

Result<void> backfill_periodic_index(const RedisStorage& store, RedisLease& conn) {
  const RedisKeys& k = store.keys();
  const std::string family = k.make_key({"periodic", ""});
  const std::string due = due_key(k);
  const std::string all = all_key(k);
  return scan_pages(conn, {"SCAN", "", "MATCH", literal_scan_pattern(family), "COUNT", "500"},
                    [&](std::vector<std::string> keys) -> Result<void> {
                      RedisCommand add = {"SADD", all};
                      for (std::string& key : keys) {
                        if (key != due && key != all) add.push_back(std::move(key));
                      }
                      if (add.size() == 2) return {};
                      auto added = conn.command(add);
                      if (!added) return fail_redis(added.error());
                      return {};
                    });
}

Result<std::vector<PeriodicEntry>> RedisStorage::list_due_periodic(int64_t now,
                                                                   const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const std::string due = due_key(keys_);
  auto members = conn->command({"ZRANGEBYSCORE", due, "-inf", format_i64_decimal(now)});
  if (!members) return fail_redis(members.error());
  const std::string family = keys_.make_key({"periodic", ""});
  RedisCommand strays = {"ZREM", due};
  std::vector<PeriodicEntry> out;
  for (size_t i = 0; i < members->size(); ++i) {
    const std::string key(members->at(i).text());
    if (!key.starts_with(family)) {
      strays.push_back(key);
      continue;
    }
    auto doc = conn->command({"GET", key});
    if (!doc) return fail_redis(doc.error());
    if (doc->is_nil()) continue;
    auto entry = read_record<PeriodicEntry>(doc->text());
    if (!entry) return fail(std::move(entry.error()));
    if (!entry->enabled || !at_own_key(keys_, key, *entry) || (ns && entry->ns != ns)) continue;
    // The document is read after the due index: a scheduler that fired the
    // run in between has moved next_run on, and the schedule is not due.
    if (entry->next_run > now) continue;
    out.push_back(std::move(*entry));
  }
  if (strays.size() > 2) {
    auto removed = conn->command(strays);
    if (!removed) return fail_redis(removed.error());
  }
  return out;
}

}  // namespace tarvon
