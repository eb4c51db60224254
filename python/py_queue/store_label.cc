/*
 * Builds the two texts that name a store, one for a log line and one for a repr, and finds an
 * option the chosen backend would ignore. Both entry points switch on the backend in the options.
 * Server labels are put together from the parsed parts of the URL; when it does not parse, the
 * text leaves the URL out altogether.
 */
#include "python/py_queue/store_label.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/db/postgres/pg_target.h"
#include "core/db/redis/redis_url.h"

namespace tarvon::py {
namespace {

// The error_code overload reports a failure instead of throwing, and the path is then shown as
// given. The repr keeps the given path in either case, so a relative one stays relative there.
StoreLabel sqlite_label(const std::string& db_path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(db_path, ec);
  return {"sqlite " + (ec ? db_path : absolute.string()), "db_path='" + db_path + "'"};
}

// An empty string is not a number here. The unsigned char parameter matters, since isdigit is
// undefined for negative char values.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

StoreLabel postgres_label(const std::optional<std::string>& db_url, const std::string& schema) {
  const std::optional<PgTarget> t = db_url ? pg_target(*db_url) : std::nullopt;
  if (!t) return {"postgres schema " + schema, "backend='postgres', schema='" + schema + "'"};
  // The parsed port is text: 5432 is printed bare, anything but plain digits in quotes.
  const std::string port = all_digits(t->port) ? t->port : "'" + t->port + "'";
  return {"postgres " + t->host + ":" + t->port + " database " + t->dbname + " schema " + schema,
          "backend='postgres', host='" + t->host + "', port=" + port + ", database='" + t->dbname +
              "', schema='" + schema + "'"};
}

// Host, port and database, or the socket path: never the user or the
// password, which the parsed settings keep apart.
StoreLabel redis_label(const std::optional<std::string>& db_url) {
  const auto s = parse_redis_url(db_url.value_or(""));
  if (!s) return {"redis", "backend='redis'"};
  const std::string db = std::to_string(s->db);
  if (s->transport == RedisSettings::Transport::Unix) {
    return {"redis unix:" + s->path + " db " + db, "backend='redis', path='" + s->path + "', db=" + db};
  }
  // An IPv6 host such as ::1 becomes [::1]:6379, so its colons do not run into the port. The repr
  // has separate fields and keeps the host bare.
  const std::string host = s->host.find(':') != std::string::npos ? "[" + s->host + "]" : s->host;
  const std::string port = std::to_string(s->port);
  return {"redis " + host + ":" + port + " db " + db,
          "backend='redis', host='" + s->host + "', port=" + port + ", db=" + db};
}

// Indexed by the numeric value of BackendKind, so the order must follow the enumerators.
constexpr const char* kBackendNames[] = {"sqlite", "postgres", "redis"};

std::string not_read(const char* option, BackendKind backend, const std::string& why) {
  return std::string(option) + " is not read by the " + kBackendNames[static_cast<int>(backend)] + " backend, " + why;
}

}  // namespace

StoreLabel store_label(const OpenOptions& options) {
  switch (options.backend) {
    case BackendKind::Sqlite:
      return sqlite_label(options.db_path);
    case BackendKind::Postgres:
      return postgres_label(options.db_url, options.schema);
    case BackendKind::Redis:
      return redis_label(options.db_url);
  }
  return {"unknown", "backend='unknown'"};
}

std::optional<std::string> unread_store_option(const OpenOptions& o) {
  const QueueArgs defaults;
  // An option passed with its default value cannot be told from one left out, and is accepted.
  const bool path_given = o.db_path != defaults.db_path;
  const bool schema_given = o.schema != defaults.schema;
  switch (o.backend) {
    case BackendKind::Sqlite:
      // Tested before the schema, so when both are given the message names db_url.
      if (o.db_url) {
        return not_read("db_url", o.backend,
                        "which opens the file db_path; pass db_path for a SQLite file, or backend=\"postgres\" for "
                        "a PostgreSQL URL");
      }
      if (schema_given) {
        return not_read("schema", o.backend,
                        "which keeps its tables in the file db_path; a schema is for backend=\"postgres\"");
      }
      // pool_size plays no part: the pool stays at its fixed size.
      return std::nullopt;
    case BackendKind::Postgres:
      if (path_given) {
        return not_read("db_path", o.backend,
                        "which opens the database db_url names; db_path is for backend=\"sqlite\"");
      }
      return std::nullopt;
    case BackendKind::Redis:
      // db_path, schema and pool_size play no part: the server is the one
      // db_url names, its keys all start with "tarvon:", and a connection is
      // opened whenever none is idle.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarvon::py
