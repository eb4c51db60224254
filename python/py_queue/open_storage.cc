#include "python/py_queue/open_storage.h"

#include <string_view>
#include <utility>

#include "core/storage/open_store.h"

namespace tarvon::py {
namespace {

// The key prefix of every Redis store opened from Python.
constexpr std::string_view kRedisKeyPrefix = "tarvon:";

// The PostgreSQL pool when `pool_size` is not given.
constexpr uint32_t kPostgresPoolSize = 10;

}  // namespace

std::expected<Storage, std::string> open_storage(const OpenOptions& options) {
  switch (options.backend) {
    case BackendKind::Sqlite: {
      auto sqlite = open_sqlite_store(options.db_path, kSqlitePoolSize, options.auto_migrate);
      if (!sqlite) return std::unexpected(sqlite.error().message());
      return std::move(*sqlite);
    }
    case BackendKind::Postgres: {
      // The constructor refuses a missing URL before it gets here.
      if (!options.db_url) return std::unexpected(std::string("db_url is required for postgres backend"));
      auto pg = open_postgres_store(*options.db_url, options.pool_size.value_or(kPostgresPoolSize), options.schema,
                                    options.auto_migrate);
      if (!pg) return std::unexpected(pg.error().message());
      return std::move(*pg);
    }
    case BackendKind::Redis: {
      if (!options.db_url) return std::unexpected(std::string("db_url is required for redis backend"));
      auto redis = open_redis_store(*options.db_url, std::string(kRedisKeyPrefix));
      if (!redis) return std::unexpected(redis.error().message());
      return std::move(*redis);
    }
  }
  return std::unexpected("unknown backend");
}

Result<void> check_storage_on_open(bool auto_migrate, const Storage& storage) {
  // Only a store with a schema has one to probe; the others go straight to the floor.
  if (!auto_migrate && storage.capabilities().schema) {
    auto migrated = storage.is_migrated();
    if (!migrated) return fail(std::move(migrated.error()));
    if (!*migrated) return {};
  }
  return storage.check_storage_contract();
}

}  // namespace tarvon::py
