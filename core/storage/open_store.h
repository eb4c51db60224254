// Opening a store behind its front, for callers that must not see backend
// types (the Python module, benchmarks).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/storage/storage.h"

namespace tarvon {

// The SQLite store at the plain file path `db_path` (missing parent
// directories are created) with a pool of `pool_size` connections; when
// `auto_migrate` is set it migrates, and a failed migration fails the open.
Result<Storage> open_sqlite_store(std::string db_path, uint32_t pool_size, bool auto_migrate);

// The PostgreSQL store at `db_url` (a libpq URL or key=value text), its
// tables in `schema`, with a pool of `pool_size` connections; when
// `auto_migrate` is set it creates the schema and migrates, and a failed
// migration fails the open. Each statement waits for its answer at most
// `call_timeout` (30 s when none is given). No error text holds the URL's
// password.
Result<Storage> open_postgres_store(std::string db_url, uint32_t pool_size, std::string schema, bool auto_migrate,
                                    std::optional<std::chrono::milliseconds> call_timeout = std::nullopt);

// The Redis store at `db_url` (redis://, unix://), its keys under
// `key_prefix` ("tarvon:" from Python). There is no schema to migrate. No
// error text holds the URL's password: a URL that does not parse is the
// fixed "Redis URL did not parse".
Result<Storage> open_redis_store(std::string db_url, std::string key_prefix);

}  // namespace tarvon
