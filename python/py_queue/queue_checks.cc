#include "python/py_queue/queue_checks.h"

#include "core/db/postgres/pg_conninfo.h"
#include "core/db/redis/redis_url.h"
#include "python/py/checks.h"

namespace tarvon::py {
namespace {

bool is_postgres(const std::string& backend) { return backend == "postgres" || backend == "postgresql"; }

// The URL may carry a password: its faults never show it. Each store's
// parser says what is wrong (core/db/postgres/pg_conninfo.h,
// core/db/redis/redis_url.h), so a malformed URL is refused here, before
// any connection, rather than by the connection's error.
std::optional<std::string> url_fault(const std::optional<std::string>& url, bool postgres) {
  if (!url) return std::nullopt;
  if (url->empty()) return "db_url must not be empty";
  if (url->find('\0') != std::string::npos) return "db_url must not contain a NUL character";
  if (postgres) {
    if (auto fault = pg_conninfo_fault(*url)) return "db_url is not a PostgreSQL URL libpq reads: " + *fault;
  } else if (auto fault = redis_url_fault(*url)) {
    return "db_url is not a valid Redis URL: " + *fault;
  }
  return std::nullopt;
}

std::optional<std::string> postgres_fault(const QueueArgs& a) {
  // What the schema may hold is the backend's to check (it names the
  // argument's faults itself); its length is checked here, before any
  // connection is made.
  if (a.schema.size() > kMaxPgSchemaBytes) {
    return "schema is too long: " + shown(a.schema) + " is " + std::to_string(a.schema.size()) +
           " bytes, PostgreSQL keeps at most " + std::to_string(kMaxPgSchemaBytes);
  }
  if (a.pool_size && *a.pool_size > kMaxPgPoolSize) {
    return "pool_size must be at most " + std::to_string(kMaxPgPoolSize) +
           " (the most connections PostgreSQL serves), got " + std::to_string(*a.pool_size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> queue_args_fault(const QueueArgs& a) {
  if (auto fault = name_fault(a.ns.value_or(""), "namespace", EmptyName::Allowed)) return fault;
  if (a.pool_size && *a.pool_size == 0) return "pool_size must be at least 1, got 0";
  if (a.scheduler_poll_interval_ms == 0) return "scheduler_poll_interval_ms must be at least 1, got 0";
  if (is_postgres(a.backend) || a.backend == "redis") {
    if (auto fault = url_fault(a.db_url, is_postgres(a.backend))) return fault;
  }
  if (is_postgres(a.backend)) return postgres_fault(a);
  return std::nullopt;
}

}  // namespace tarvon::py
