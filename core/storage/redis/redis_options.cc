// What the Redis backend makes of the store options: the server db_url
// names, its keys under "tarvon:"; db_path, schema and pool_size play no
// part.
#include "core/db/redis/redis_url.h"
#include "core/storage/store_options.h"

namespace tarvon::redis_options {
namespace {

std::string unused_line(const char* option, const std::string& why) {
  return std::string(option) + " is not read by the redis backend, " + why + "; it plays no part here";
}

}  // namespace

std::optional<std::string> fault(const StoreOptions& o) {
  // The URL may carry a password: the parser names what is wrong without
  // it, so a malformed URL is refused here, before any connection.
  if (o.db_url) {
    if (auto f = redis_url_fault(*o.db_url)) return "db_url is not a valid Redis URL: " + *f;
  }
  return std::nullopt;
}

std::vector<std::string> unused(const StoreOptions& o) {
  std::vector<std::string> lines;
  if (o.db_path_given) {
    lines.push_back(unused_line("db_path", "which opens the server db_url names (db_path is for backend=\"sqlite\")"));
  }
  if (o.schema_given) {
    lines.push_back(unused_line("schema",
                                "whose keys all start with \"tarvon:\" (pick the logical database in db_url, "
                                "redis://HOST:PORT/DB; a schema is for backend=\"postgres\")"));
  }
  if (o.pool_size) {
    lines.push_back(unused_line("pool_size",
                                "which opens a connection whenever none is idle (pool_size is for "
                                "backend=\"postgres\")"));
  }
  if (o.call_timeout) {
    lines.push_back(unused_line("call_timeout",
                                "whose calls wait at most 30 s for an answer (call_timeout is for "
                                "backend=\"postgres\")"));
  }
  return lines;
}

// Host, port and database, or the socket path: never the user or the
// password, which the parsed settings keep apart.
StoreLabel label(const StoreOptions& o) {
  const auto s = parse_redis_url(o.db_url.value_or(""));
  if (!s) return {"redis", "backend='redis'"};
  const std::string db = std::to_string(s->db);
  if (s->transport == RedisSettings::Transport::Unix) {
    return {"redis unix:" + s->path + " db " + db, "backend='redis', path='" + s->path + "', db=" + db};
  }
  const std::string host = s->host.find(':') != std::string::npos ? "[" + s->host + "]" : s->host;
  const std::string port = std::to_string(s->port);
  return {"redis " + host + ":" + port + " db " + db,
          "backend='redis', host='" + s->host + "', port=" + port + ", db=" + db};
}

}  // namespace tarvon::redis_options
