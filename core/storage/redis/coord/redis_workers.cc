// The worker registry on Redis. A worker is named by its namespace and its
// id: "worker:<namespace segment>:<id>" (a hash of the worker's fields,
// every value text) and "workers:registry" (the registered workers, each as
// "<namespace segment>:<id>"; listing, liveness and reaping go through it
// alone). The same id in two namespaces is two hashes and two members.
//
// A worker counts as registered while its hash holds `status`, which every
// registration writes. A heartbeat, a drain request and a status change are
// each one script that writes only a registered worker: a beat or a status
// change for a worker that was reaped or deregistered leaves no stray hash
// behind, and a drain lands in one step whatever heartbeats race it.
//
// Heartbeats and registration stamps are the server's own clock (TIME, read
// inside the script that writes them): liveness is judged on that one
// clock, and the beats listing reads TIME beside the heartbeats.
//
// A take (worker_take.lua) writes the fields and the registry entry in one
// script (a test's register_worker_at in one MULTI/EXEC). Every field is
// written: an optional value the registration does not carry is the empty
// text (read back absent) unless the field already holds one, which
// registering again keeps (but for the process a take records: host, pid
// and identity are the taker's wholly); `namespace` always holds the
// namespace segment ("-" for the default namespace).
//
// Removing a worker judged dead deletes it with a script that checks, in
// the same step, that its heartbeat is still the one judged: a worker whose
// heartbeat or new registration lands between the read and the delete
// keeps its entry (deleting it would hand its running jobs to another
// worker while it still runs them).
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/text_forms.h"
#include "core/storage/redis/coord/redis_worker_scripts.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/records/redis_record_hash.h"
#include "core/storage/redis/redis_storage.h"

namespace tarvon {
namespace {

using redis_ops::fail_redis;

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// One hash as list_workers reads it (the namespace is the caller's).
WorkerRecord decode_worker(std::string id, const ReplyView& fields, const std::optional<std::string>& ns) {
  WorkerRecord w;
  w.worker_id = std::move(id);
  w.queues = "default";
  w.status = "active";
  w.ns = ns;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view f = fields.at(i).text();
    const std::string_view v = fields.at(i + 1).text();
    if (f == "last_heartbeat") w.last_heartbeat = redis_ops::parse_i64(v).value_or(0);
    else if (f == "queues") w.queues = std::string(v);
    else if (f == "status") w.status = std::string(v);
    else if (f == "tags") w.tags = non_empty(v);
    else if (f == "resources") w.resources = non_empty(v);
    else if (f == "resource_health") w.resource_health = non_empty(v);
    else if (f == "started_at") w.started_at = redis_ops::parse_i64(v);
    else if (f == "hostname") w.hostname = non_empty(v);
    else if (f == "pool_type") w.pool_type = non_empty(v);
    else if (f == "sdk") w.sdk = non_empty(v);
    else if (f == "sdk_version") w.sdk_version = non_empty(v);
    else if (f == "registry_fingerprint") w.registry_fingerprint = non_empty(v);
    else if (f == "process_identity") w.process_identity = non_empty(v);
    else if (f == "run_token") w.run_token = non_empty(v);
    else if (f == "threads" || f == "pid") {
      auto n = redis_ops::parse_i64(v);
      const bool fits = n && *n >= INT32_MIN && *n <= INT32_MAX;
      if (f == "threads") w.threads = fits ? static_cast<int32_t>(*n) : 0;
      else if (fits) w.pid = static_cast<int32_t>(*n);
    }
  }
  return w;
}

Result<std::vector<std::string>> members(RedisLease& conn, const std::string& key) {
  auto reply = conn.command({"SMEMBERS", key});
  if (!reply) return fail_redis(reply.error());
  std::vector<std::string> out;
  for (size_t i = 0; i < reply->size(); ++i) out.emplace_back(reply->at(i).text());
  return out;
}

// The registered workers: each member of the registry that reads as one.
Result<std::vector<WorkerMember>> registered(RedisLease& conn, const RedisKeys& keys) {
  auto listed = members(conn, keys.workers_registry());
  if (!listed) return fail(std::move(listed.error()));
  std::vector<WorkerMember> out;
  out.reserve(listed->size());
  for (const std::string& m : *listed) {
    if (auto w = parse_worker_member(m)) out.push_back(std::move(*w));
  }
  return out;
}

// The heartbeats of `workers` in one pipeline, in order: none for a missing
// field, CoreError::Redis for one that is not an integer.
Result<std::vector<std::optional<int64_t>>> read_worker_heartbeats(RedisLease& conn, const RedisKeys& keys,
                                                                   const std::vector<WorkerMember>& workers) {
  std::vector<RedisCommand> cmds;
  cmds.reserve(workers.size());
  for (const WorkerMember& w : workers) cmds.push_back({"HGET", keys.worker(w.ns, w.id), "last_heartbeat"});
  auto replies = conn.pipeline(cmds);
  if (!replies) return fail_redis(replies.error());
  std::vector<std::optional<int64_t>> out;
  for (size_t i = 0; i < replies->size(); ++i) {
    const RedisReply& r = (*replies)[i];
    if (auto bad = r.check(); !bad) return fail_redis(bad.error());
    if (r.is_nil()) {
      out.emplace_back();
      continue;
    }
    auto beat = redis_ops::parse_i64(r.text());
    if (!beat) {
      return fail(CoreError::redis("worker " + workers[i].id + ": last_heartbeat \"" + std::string(r.text()) +
                                   "\" is not an integer"));
    }
    out.emplace_back(*beat);
  }
  return out;
}

// The run a script answered: its host, pid, identity and token from `at`
// on, as a worker's hash stores them ("" for a value it has none of); a
// pid that is no 32-bit integer reads as none.
WorkerProcess stored_process(const ReplyView& reply, size_t at) {
  WorkerProcess out{non_empty(reply.at(at).text()), std::nullopt, non_empty(reply.at(at + 2).text()),
                    non_empty(reply.at(at + 3).text())};
  auto n = redis_ops::parse_i64(reply.at(at + 1).text());
  if (n && *n >= INT32_MIN && *n <= INT32_MAX) out.pid = static_cast<int32_t>(*n);
  return out;
}

// A run as a worker's hash stores it, for a script to compare.
StoredProcess stored_form(const WorkerProcess& p) {
  return StoredProcess{.token = p.token.value_or(""), .identity = p.identity.value_or("")};
}

// The server's clock (TIME) in epoch milliseconds.
Result<int64_t> server_now_ms(RedisLease& conn) {
  auto reply = conn.command({"TIME"});
  if (!reply) return fail_redis(reply.error());
  if (reply->size() != 2) return fail(CoreError::redis("TIME answered " + std::to_string(reply->size()) + " values"));
  auto secs = redis_ops::parse_i64(reply->at(0).text());
  auto micros = redis_ops::parse_i64(reply->at(1).text());
  if (!secs || !micros) return fail(CoreError::redis("TIME answered a value that is not an integer"));
  return sat_add(sat_mul(*secs, 1000), *micros / 1000);
}

}  // namespace

// Only tests place a heartbeat: `now` stands in for the server's stamps.
Result<void> RedisStorage::register_worker_at(const WorkerRegistration& r, int64_t now) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  // The hash holds the record's described fields but the id (the first),
  // which names the key; `namespace` is always written, as its segment.
  static_assert(std::string_view(worker_record_fields[0].key) == "worker_id");
  WorkerRecord w{r, now, "active", now};
  w.ns = namespace_segment(r.ns);
  std::vector<std::string> fields = described_hash_values<worker_record_fields>(w);
  const std::string key = keys_.worker(r.ns, r.worker_id);
  std::set<std::string, std::less<>> written;
  for (size_t i = 2; i < fields.size(); i += 2) written.insert(fields[i]);
  RedisCommand hset = {"HSET", key};
  hset.insert(hset.end(), std::make_move_iterator(fields.begin() + 2), std::make_move_iterator(fields.end()));
  std::vector<RedisCommand> tx = {std::move(hset)};
  // Every field is in the hash, the empty text where the registration has
  // no value; a value an earlier registration wrote there is kept.
  for (const auto& field : worker_record_fields) {
    const std::string_view name = field.key;
    if (name != "worker_id" && !written.contains(name)) tx.push_back({"HSETNX", key, std::string(name), ""});
  }
  tx.push_back({"SADD", keys_.workers_registry(), worker_member(r.ns, r.worker_id)});
  auto exec = conn->transaction(tx);
  if (!exec) return fail_redis(exec.error());
  return {};
}

Result<bool> RedisStorage::deregister_own_worker(std::string_view worker_id, const std::optional<std::string>& ns,
                                                 const WorkerProcess& process) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const WorkerDeregisterOwnCall call{.worker = keys_.worker(ns, worker_id),
                                     .registry = keys_.workers_registry(),
                                     .member = worker_member(ns, worker_id),
                                     .process = stored_form(process)};
  auto reply = eval_call(*conn, call);
  if (!reply) return fail_redis(reply.error());
  return reply->integer() == 1;
}

Result<bool> RedisStorage::mark_own_worker_draining(std::string_view worker_id, const std::optional<std::string>& ns,
                                                    const WorkerProcess& process) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const WorkerDrainOwnCall call{.worker = keys_.worker(ns, worker_id), .process = stored_form(process)};
  auto reply = eval_call(*conn, call);
  if (!reply) return fail_redis(reply.error());
  return reply->integer() == 1;
}

// The registration's fields as register_worker_at writes them, in one
// script with the test of who holds the entry (worker_take.lua).
Result<std::optional<WorkerProcess>> RedisStorage::take_worker_entry(const WorkerRegistration& r,
                                                                     std::optional<int64_t> seen_heartbeat) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  const int64_t now = now_unix_ms();
  WorkerRecord w{r, now, "active", now};
  w.ns = namespace_segment(r.ns);
  const std::vector<std::string> fields = described_hash_values<worker_record_fields>(w);
  WorkerTakeCall call{.worker = keys_.worker(r.ns, r.worker_id),
                      .registry = keys_.workers_registry(),
                      .member = worker_member(r.ns, r.worker_id),
                      .process = stored_form(process_of(r)),
                      .seen = seen_heartbeat ? std::to_string(*seen_heartbeat) : std::string(),
                      .written = {},
                      .absent = {}};
  std::set<std::string, std::less<>> written;
  // The first pair is the id, which names the key.
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    written.insert(fields[i]);
    call.written.emplace_back(fields[i], fields[i + 1]);
  }
  for (const auto& field : worker_record_fields) {
    const std::string_view name = field.key;
    if (name == "worker_id" || written.contains(name)) continue;
    // The run the entry records is the taker's wholly: a value it has
    // none of is cleared, never kept from the run before.
    if (name == "hostname" || name == "pid" || name == "process_identity" || name == "run_token") {
      call.written.emplace_back(name, "");
    } else {
      call.absent.emplace_back(name);
    }
  }
  auto reply = eval_call(*conn, call);
  if (!reply) return fail_redis(reply.error());
  if (reply->size() == 0) return fail(CoreError::redis("worker_take.lua answered nothing"));
  if (reply->at(0).integer() == 1) return std::optional<WorkerProcess>();
  if (reply->size() < 5) return fail(CoreError::redis("worker_take.lua answered a refusal without its holder"));
  return std::optional<WorkerProcess>(stored_process(*reply, 1));
}

Result<OwnBeat> RedisStorage::own_worker_heartbeat(std::string_view worker_id,
                                                   const std::optional<std::string>& resource_health,
                                                   const std::optional<std::string>& ns,
                                                   const WorkerProcess& process) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = eval_call(*conn, WorkerBeatOwnCall{.worker = keys_.worker(ns, worker_id),
                                                  .process = stored_form(process),
                                                  .resource_health = resource_health});
  if (!reply) return fail_redis(reply.error());
  if (reply->size() == 0) return fail(CoreError::redis("worker_beat_own.lua answered nothing"));
  const std::string_view found = reply->at(0).text();
  if (found == "missing") return OwnBeat{.entry = OwnBeat::Entry::Missing, .draining = false, .holder = {}};
  if (found == "own" && reply->size() >= 2) {
    return OwnBeat{.entry = OwnBeat::Entry::Own, .draining = reply->at(1).text() == "draining", .holder = {}};
  }
  if (found == "other" && reply->size() >= 5) {
    return OwnBeat{.entry = OwnBeat::Entry::Other, .draining = false, .holder = stored_process(*reply, 1)};
  }
  return fail(CoreError::redis("worker_beat_own.lua answered \"" + std::string(found) + "\""));
}

Result<std::optional<bool>> RedisStorage::worker_heartbeat(std::string_view worker_id,
                                                           const std::optional<std::string>& resource_health,
                                                           const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply =
      eval_call(*conn, WorkerHeartbeatCall{.worker = keys_.worker(ns, worker_id), .resource_health = resource_health});
  if (!reply) return fail_redis(reply.error());
  auto status = reply->as_opt_string();
  if (!status) return fail_redis(status.error());
  if (!*status) return std::optional<bool>();
  return std::optional<bool>(**status == "draining");
}

// A status change of the worker, if registered; true when written.
Result<bool> RedisStorage::write_worker_status(std::string_view worker_id, bool draining,
                                               const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = eval_call(*conn, WorkerStatusCall{.worker = keys_.worker(ns, worker_id), .draining = draining});
  if (!reply) return fail_redis(reply.error());
  auto n = reply->as_int();
  if (!n) return fail_redis(n.error());
  return *n == 1;
}

Result<bool> RedisStorage::request_worker_drain(std::string_view worker_id,
                                                const std::optional<std::string>& ns) const {
  return write_worker_status(worker_id, true, ns);
}

Result<void> RedisStorage::set_worker_status(std::string_view worker_id, bool draining,
                                             const std::optional<std::string>& ns) const {
  auto written = write_worker_status(worker_id, draining, ns);
  if (!written) return fail(std::move(written.error()));
  return {};
}

Result<std::vector<WorkerRecord>> RedisStorage::list_workers(const std::optional<std::string>& ns) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto all = registered(*conn, keys_);
  if (!all) return fail(std::move(all.error()));
  std::vector<std::string> ids;
  for (WorkerMember& w : *all) {
    if (w.ns == ns) ids.push_back(std::move(w.id));
  }
  std::vector<WorkerRecord> out;
  if (ids.empty()) return out;
  std::vector<RedisCommand> cmds;
  for (const std::string& id : ids) cmds.push_back({"HGETALL", keys_.worker(ns, id)});
  auto hashes = conn->pipeline(cmds);
  if (!hashes) return fail_redis(hashes.error());
  for (size_t i = 0; i < hashes->size(); ++i) {
    const RedisReply& h = (*hashes)[i];
    if (auto bad = h.check(); !bad) return fail_redis(bad.error());
    if (h.size() == 0) continue;
    out.push_back(decode_worker(ids[i], h, ns));
  }
  return out;
}

Result<std::vector<WorkerBeat>> RedisStorage::list_worker_beats() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto workers = registered(*conn, keys_);
  if (!workers) return fail(std::move(workers.error()));
  std::vector<WorkerBeat> out;
  if (workers->empty()) return out;
  auto beats = read_worker_heartbeats(*conn, keys_, *workers);
  if (!beats) return fail(std::move(beats.error()));
  // Read after the heartbeats: an age is never less than it was at the read.
  auto now = server_now_ms(*conn);
  if (!now) return fail(std::move(now.error()));
  out.reserve(workers->size());
  for (size_t i = 0; i < workers->size(); ++i) {
    const int64_t beat = (*beats)[i].value_or(std::numeric_limits<int64_t>::min());
    WorkerMember& w = (*workers)[i];
    out.push_back({.worker_id = std::move(w.id), .last_heartbeat = beat, .age_ms = heartbeat_age(*now, beat),
                   .ns = std::move(w.ns)});
  }
  return out;
}

Result<std::vector<std::string>> RedisStorage::remove_unchanged_workers(const std::vector<WorkerBeat>& seen) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  std::vector<std::string> removed;
  for (const WorkerBeat& beat : seen) {
    // The reap script keeps a worker whose heartbeat reached the bound.
    auto gone = eval_call(*conn, WorkerReapCall{.worker = keys_.worker(beat.ns, beat.worker_id),
                                                .registry = keys_.workers_registry(),
                                                .member = worker_member(beat.ns, beat.worker_id),
                                                .bound = sat_add(beat.last_heartbeat, 1)});
    if (!gone) return fail_redis(gone.error());
    auto n = gone->as_int();
    if (!n) return fail_redis(n.error());
    if (*n == 1) removed.push_back(beat.worker_id);
  }
  return removed;
}

}  // namespace tarvon
