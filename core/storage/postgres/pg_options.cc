// What the PostgreSQL backend makes of the store options: the server and
// database db_url names, its tables in `schema`, a pool of `pool_size`.
#include <algorithm>
#include <cctype>

#include "core/base/text_forms.h"
#include "core/db/postgres/pg_conninfo.h"
#include "core/db/postgres/pg_target.h"
#include "core/migrations/runner.h"
#include "core/storage/store_options.h"

namespace tarvon::postgres_options {
namespace {

// PostgreSQL keeps the first 63 bytes of an identifier: two longer schema
// names that share them would open the same schema.
constexpr std::size_t kMaxSchemaBytes = 63;
// The most connections a PostgreSQL server can serve at all.
constexpr uint32_t kMaxPoolSize = 262143;

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::optional<std::string> fault(const StoreOptions& o) {
  // The URL may carry a password: libpq's reading of it says what is wrong
  // without it, so a malformed URL is refused here, before any connection,
  // rather than by the connection's error.
  if (o.db_url) {
    if (auto f = pg_conninfo_fault(*o.db_url)) return "db_url is not a PostgreSQL URL libpq reads: " + *f;
  }
  if (o.schema.size() > kMaxSchemaBytes) {
    return "schema is too long: " + shown_text(o.schema) + " is " + std::to_string(o.schema.size()) +
           " bytes, PostgreSQL keeps at most " + std::to_string(kMaxSchemaBytes);
  }
  // What the schema may hold, by the rule the backend applies when it
  // opens: refused here, it is an argument fault, before any connection.
  if (auto valid = validate_pg_schema_name(o.schema); !valid) return valid.error().text();
  if (o.pool_size && *o.pool_size > kMaxPoolSize) {
    return "pool_size must be at most " + std::to_string(kMaxPoolSize) +
           " (the most connections PostgreSQL serves), got " + std::to_string(*o.pool_size);
  }
  if (o.db_path_given) {
    return "db_path is not read by the postgres backend, which opens the database db_url names; db_path is for "
           "backend=\"sqlite\"";
  }
  return std::nullopt;
}

StoreLabel label(const StoreOptions& o) {
  const std::optional<PgTarget> t = o.db_url ? pg_target(*o.db_url) : std::nullopt;
  if (!t) return {"postgres schema " + o.schema, "backend='postgres', schema='" + o.schema + "'"};
  const std::string port = all_digits(t->port) ? t->port : "'" + t->port + "'";
  return {"postgres " + t->host + ":" + t->port + " database " + t->dbname + " schema " + o.schema,
          "backend='postgres', host='" + t->host + "', port=" + port + ", database='" + t->dbname +
              "', schema='" + o.schema + "'"};
}

}  // namespace tarvon::postgres_options
