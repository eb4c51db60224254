/*
 * Sends each request about a set of store options to the chosen backend by switching on `backend`.
 * The backends supply the fault texts, unused-option lines and labels, while the URL text check
 * shared by PostgreSQL and Redis is made here. open_store does not call store_options_fault, so
 * refusals come to light only when the caller asks for them first.
 */
#include "core/storage/store_options.h"

#include <string_view>
#include <utility>

#include "core/base/log.h"
#include "core/storage/open_store.h"

namespace tarvon {
namespace {

constexpr std::string_view kLogTarget = "tarvon_core::storage::open";

// The key prefix of every Redis store opened from Python.
constexpr std::string_view kRedisKeyPrefix = "tarvon:";

// The PostgreSQL pool when `pool_size` is not given.
constexpr uint32_t kPostgresPoolSize = 10;

// What every server URL is checked for before its backend reads it.
std::optional<std::string> url_text_fault(const std::optional<std::string>& url) {
  // An absent URL passes here; the backend's own fault function sees it next, and open_store fails
  // on it.
  if (!url) return std::nullopt;
  if (url->empty()) return "db_url must not be empty";
  // A std::string can hold a NUL midway, where code reading it as a C string would stop: "ab\0cd"
  // would be read as "ab".
  if (url->find('\0') != std::string::npos) return "db_url must not contain a NUL character";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> store_options_fault(const StoreOptions& o) {
  switch (o.backend) {
    case StoreBackend::Sqlite:
      return sqlite_options::fault(o);
    case StoreBackend::Postgres:
      // Runs first, so the backend's function gets a URL that is either absent or non-empty and
      // free of NULs.
      if (auto fault = url_text_fault(o.db_url)) return fault;
      return postgres_options::fault(o);
    case StoreBackend::Redis:
      if (auto fault = url_text_fault(o.db_url)) return fault;
      return redis_options::fault(o);
  }
  return std::nullopt;
}

std::vector<std::string> unused_store_options(const StoreOptions& o) {
  switch (o.backend) {
    case StoreBackend::Sqlite:
      return sqlite_options::unused(o);
    case StoreBackend::Postgres:
      return {};
    case StoreBackend::Redis:
      return redis_options::unused(o);
  }
  return {};
}

StoreLabel store_label(const StoreOptions& o) {
  switch (o.backend) {
    case StoreBackend::Sqlite:
      return sqlite_options::label(o);
    case StoreBackend::Postgres:
      return postgres_options::label(o);
    case StoreBackend::Redis:
      return redis_options::label(o);
  }
  return {"unknown", "backend='unknown'"};
}

Result<Storage> open_store(const StoreOptions& o) {
  // The loop keeps the returned vector alive, so each line can be moved from.
  for (std::string& line : unused_store_options(o)) log_warn(kLogTarget, "[tarvon] " + std::move(line));
  switch (o.backend) {
    case StoreBackend::Sqlite:
      return open_sqlite_store(o.db_path, kSqlitePoolSize, o.auto_migrate);
    case StoreBackend::Postgres:
      // The constructor refuses a missing URL before it gets here.
      if (!o.db_url) return fail(CoreError::other("db_url is required for postgres backend"));
      // Only an absent pool_size becomes 10; a given 0 is passed on as 0.
      return open_postgres_store(*o.db_url, o.pool_size.value_or(kPostgresPoolSize), o.schema, o.auto_migrate,
                                 o.call_timeout);
    case StoreBackend::Redis:
      if (!o.db_url) return fail(CoreError::other("db_url is required for redis backend"));
      return open_redis_store(*o.db_url, std::string(kRedisKeyPrefix));
  }
  return fail(CoreError::other("unknown backend"));
}

}  // namespace tarvon
