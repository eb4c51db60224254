#include "core/storage/redis/redis_storage.h"

#include <charconv>
#include <memory>
#include <utility>

#include "core/base/log.h"
#include "core/storage/open_store.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_reads.h"
#include "core/storage/redis/redis_wake_listener.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {


// The oldest server the store runs on: the counts send SINTERCARD (7.0).
constexpr int kMinServerMajor = 7;

// "redis_version:7.0.15" of INFO server, as (major, minor); none when absent.
std::optional<std::pair<int, int>> server_version(std::string_view info, std::string& text) {
  constexpr std::string_view kField = "redis_version:";
  const size_t at = info.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + kField.size();
  const size_t end = info.find_first_of("\r\n", start);
  text = std::string(info.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  int major = 0;
  int minor = 0;
  const char* p = text.data();
  const char* last = text.data() + text.size();
  auto r = std::from_chars(p, last, major);
  if (r.ec != std::errc() || r.ptr == last || *r.ptr != '.') return std::nullopt;
  r = std::from_chars(r.ptr + 1, last, minor);
  if (r.ec != std::errc()) return std::nullopt;
  return std::make_pair(major, minor);
}

}  // namespace

Result<void> check_redis_server_info(std::string_view info, std::string_view where) {
  const std::string at = " (at " + std::string(where) + ")";
  std::string text;
  auto version = server_version(info, text);
  if (!version) {
    return fail(CoreError::config("Redis version check failed: INFO server names no redis_version" + at));
  }
  if (version->first < kMinServerMajor) {
    return fail(CoreError::config("Redis server " + text +
                                  " is too old: the Redis store needs Redis 7.0 or later (it sends SINTERCARD)" + at));
  }
  return {};
}

namespace {

// A user whose ACL refuses INFO cannot be asked: the store opens and the
// first command the server lacks fails instead.
Result<void> check_server(RedisConn& conn) {
  auto info = conn.command({"INFO", "server"});
  if (!info && info.error().is_reply_code("NOPERM")) {
    log_debug(kRedisStoreLogTarget, "Redis server version not checked: INFO refused (" + info.error().text +
                              "); the Redis store needs Redis 7.0 or later");
    return {};
  }
  if (!info) return fail(CoreError::config("Redis version check failed: " + info.error().text));
  return check_redis_server_info(info->text(), conn.where());
}

// A server that could not be reached, or that broke the connection or
// left it unanswered, is away, not misconfigured: the store marks it
// unavailable. What the server refused (a password, a db, TLS) and a peer
// that speaks no Redis are the settings' fault.
bool away(const RedisError& error) {
  return error.kind == RedisError::Kind::Io || error.kind == RedisError::Kind::Eof ||
         error.kind == RedisError::Kind::Timeout;
}

// A connection that cannot be made is a config error whatever kept it, as
// callers match it ("config error: Redis connection error: ..."); the
// client's text after the prefix says whether the server refused it or was
// not there, and the store's judgement marks the latter unavailable.
CoreError connection_error(const RedisError& error) {
  CoreError e = CoreError::config("Redis connection error: " + error.text);
  if (away(error)) e = std::move(e).with_store_condition({.unavailable = true});
  return e;
}

// A server that took the connection and then broke it or left the PING
// unanswered is away: a redis error the store marks unavailable.
CoreError ping_error(const RedisError& error) {
  if (!away(error)) return CoreError::config("Redis ping failed: " + error.text);
  return CoreError::redis("Redis ping failed: " + error.text).with_store_condition({.unavailable = true});
}

void warn_plain_password(const RedisSettings& s, const RedisConn& conn) {
  if (!s.password || s.transport != RedisSettings::Transport::Tcp || conn.peer_is_loopback()) return;
  log_warn(kRedisStoreLogTarget, "[tarvon] the Redis password for " + s.redacted() +
                           " travels unencrypted over plain TCP; reach a server off this host through a TLS tunnel "
                           "or a private network");
}

}  // namespace

Result<RedisStorage> RedisStorage::open(std::string_view url, std::string prefix) {
  return open_with(url, std::move(prefix), RedisTimeouts{});
}

Result<RedisStorage> RedisStorage::open_with(std::string_view url, std::string prefix, RedisTimeouts timeouts) {
  auto settings = parse_redis_url(url);
  if (!settings) return fail(CoreError::config("Redis connection error: " + settings.error()));
  auto conn = RedisConn::open(*settings, timeouts);
  if (!conn) return fail(connection_error(conn.error()));
  auto pong = conn->command({"PING"});
  if (!pong) return fail(ping_error(pong.error()));
  if (auto text = pong->as_string(); !text) return fail(CoreError::config("Redis ping failed: " + text.error().text));
  if (auto ok = check_server(*conn); !ok) return fail(std::move(ok.error()));
  warn_plain_password(*settings, *conn);
  RedisPoolOptions options;
  options.settings = std::move(*settings);
  options.timeouts = timeouts;
  auto pool = RedisPool::create(std::move(options));
  pool->give_back(std::make_unique<RedisConn>(std::move(*conn)), false);
  RedisStorage store(RedisKeys(std::move(prefix)), std::move(pool));
  if (auto done = store.backfill_namespace_index(); !done) return fail(std::move(done.error()));
  if (auto done = store.upgrade_keyspace(); !done) return fail(std::move(done.error()));
  // Upkeep never keeps a store from opening (a server refusing writes at
  // its memory limit still serves reads): the retention pass makes it again.
  if (auto done = store.keep_up_keyspace(true); !done) {
    log_warn(kRedisStoreLogTarget, "[tarvon] the Redis store's upkeep at open failed: " + done.error().message() +
                                       "; the next retention pass makes it again");
  }
  return store;
}

Result<RedisLease> RedisStorage::acquire_connection() const {
  auto lease = pool_->acquire();
  // No connection at all: whatever kept it, the store cannot take work now.
  if (!lease) {
    return fail(CoreError::other("Redis connection error: " + lease.error().text)
                    .with_store_condition({.unavailable = true}));
  }
  return std::move(*lease);
}

Result<void> RedisStorage::backfill_namespace_index() const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto marker = conn->command({"GET", keys_.namespace_backfill_marker()});
  if (!marker) return fail(redis_core_error(marker.error()));
  if (!marker->is_nil()) return {};
  auto walked = zscan_pages(*conn, keys_.jobs_all(), [&](const SortedSetPage& page) -> Result<void> {
    std::vector<RedisCommand> adds;
    for (const std::string& id : page.members) {
      auto job = load_job(*conn, keys_, id);
      if (!job) return fail(std::move(job.error()));
      if (!*job) continue;
      adds.push_back({"SADD", keys_.namespace_index_key((*job)->ns), id});
    }
    if (!adds.empty()) {
      auto sent = conn->pipeline(adds);
      if (!sent) return fail(redis_core_error(sent.error()));
    }
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  auto set = conn->command({"SET", keys_.namespace_backfill_marker(), "1"});
  if (!set) return fail(redis_core_error(set.error()));
  return {};
}

StoreCapabilities RedisStorage::capabilities() const {
  StoreCapabilities caps;
  caps.topic_names_in_keys = true;
  caps.stream_message_ids = true;
  caps.listener = true;
  // A claim round is one script run per queue whatever its size, and the
  // batch's execution claims are taken in it.
  caps.batch_claims = true;
  // A payload travels inside the job's document at up to 4 bytes a byte,
  // and the server runs one command at a time: reads of the whole document
  // (the worker's after its claim and before its completion) and the
  // scripts that still rewrite it whole (a retry, a dead letter, a debounced
  // or unique enqueue) must stay far below the stall another client notices.
  caps.max_payload_bytes = kRedisMaxPayloadBytes;
  return caps;
}

std::unique_ptr<ChangeWatch> RedisStorage::watch_changes(std::function<void()> on_change) const { return nullptr; }

std::unique_ptr<ChangeWatch> RedisStorage::subscribe_wakes(const std::optional<std::string>& ns,
                                                           const std::vector<std::string>& queues,
                                                           std::function<void(std::optional<int64_t>)> on_wake) const {
  if (queues.empty()) return nullptr;
  return std::make_unique<RedisWakeListener>(pool_->options().settings, keys_.notify_channels(ns, queues),
                                             std::move(on_wake));
}

Result<bool> RedisStorage::is_migrated() const { return true; }

Result<MigrationReport> RedisStorage::migrate() const {
  MigrationReport report;
  report.schemaless = true;
  return report;
}

Result<std::optional<std::string>> RedisStorage::get_setting(std::string_view key) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"HGET", keys_.settings(), std::string(key)});
  if (!reply) return fail(redis_core_error(reply.error()));
  auto value = reply->as_opt_string();
  if (!value) return fail(redis_core_error(value.error()));
  return std::move(*value);
}

Result<void> RedisStorage::set_setting(std::string_view key, std::string_view value) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = conn->command({"HSET", keys_.settings(), std::string(key), std::string(value)});
  if (!reply) return fail(redis_core_error(reply.error()));
  if (auto n = reply->as_int(); !n) return fail(redis_core_error(n.error()));
  return {};
}

Result<std::optional<Job>> RedisStorage::get_job(const std::string& id, const std::optional<std::string>& ns) const {
  if (!names_a_job(id)) return std::optional<Job>();
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto job = load_job(*conn, keys_, id);
  if (!job) return job;
  if (!*job) job = load_archived_job(*conn, keys_, id);
  if (!job || !*job) return job;
  if (ns && (*job)->ns != ns) return std::optional<Job>();
  return job;
}

Result<bool> RedisStorage::job_in_scope(const std::string& id, const std::optional<std::string>& ns) const {
  if (!ns) return true;
  auto job = get_job(id, ns);
  if (!job) return fail(std::move(job.error()));
  return job->has_value();
}

Storage redis_front(const RedisStorage& store) { return Storage(std::make_shared<const RedisStorage>(store)); }

Result<Storage> open_redis_store(std::string db_url, std::string key_prefix) {
  auto store = RedisStorage::open(db_url, std::move(key_prefix));
  if (!store) return fail(std::move(store.error()));
  return redis_front(*store);
}

}  // namespace tarvon
