// The options a store is opened with, as the Python constructor takes them,
// and what the chosen backend makes of them: each backend checks its own
// options and URL (in its own folder), so that a caller above the storage
// front includes no driver header and never asks which store it opens.
//
// Every check runs before anything is opened or connected, and no text
// holds a URL's password. An option the backend refuses gives a fault text
// naming the option, never its value; an option that plays no part in the
// backend is accepted and named in a WARNING when the store opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/core_error.h"
#include "core/storage/storage.h"

namespace tarvon {

enum class StoreBackend { Sqlite, Postgres, Redis };

// The SQLite pool's size, whatever `pool_size` says.
inline constexpr uint32_t kSqlitePoolSize = 8;

struct StoreOptions {
  StoreBackend backend = StoreBackend::Sqlite;
  std::string db_path;
  std::optional<std::string> db_url;
  std::string schema;
  std::optional<uint32_t> pool_size;
  // How long each PostgreSQL statement waits for its answer (30 s when
  // absent).
  std::optional<std::chrono::milliseconds> call_timeout;
  bool auto_migrate = true;
  // db_path and schema count as given when they differ from the
  // constructor's defaults (the package's Queue passes every option).
  bool db_path_given = false;
  bool schema_given = false;
};

// How a queue names the store it serves, in its repr and in a worker's
// start-up line: host, port, database and schema, or the file or socket
// path; never a URL, so that no password is ever shown.
struct StoreLabel {
  // "sqlite /abs/path/tarvon.db", "postgres 127.0.0.1:5432 database jobs schema tarvon",
  // "redis 127.0.0.1:6379 db 0", "redis unix:/run/redis.sock db 0".
  std::string line;
  // The repr's arguments before `workers`: "db_path='.tarvon/tarvon.db'", or
  // "backend='postgres', host='127.0.0.1', port=5432, database='jobs', schema='tarvon'",
  // "backend='redis', host='127.0.0.1', port=6379, db=0", "backend='redis', path='/run/redis.sock', db=0".
  std::string repr_fields;
};

// The ValueError text for the first option the backend refuses (a malformed
// URL, a value out of its range, an option it would silently misread);
// nullopt when it accepts them all.
std::optional<std::string> store_options_fault(const StoreOptions& options);

// One line per given option that plays no part in the backend, naming it,
// in the order db_path, schema, pool_size, call_timeout.
std::vector<std::string> unused_store_options(const StoreOptions& options);

StoreLabel store_label(const StoreOptions& options);

// Logs a WARNING for each of unused_store_options, then opens the store
// (open_store.h): SQLite with its fixed pool, PostgreSQL with `pool_size`
// connections (10 when absent) and `call_timeout`, Redis with the key prefix "tarvon:".
Result<Storage> open_store(const StoreOptions& options);

// Each backend's own part, defined in its folder.
namespace sqlite_options {
std::optional<std::string> fault(const StoreOptions& options);
std::vector<std::string> unused(const StoreOptions& options);
StoreLabel label(const StoreOptions& options);
}  // namespace sqlite_options
namespace postgres_options {
std::optional<std::string> fault(const StoreOptions& options);
StoreLabel label(const StoreOptions& options);
}  // namespace postgres_options
namespace redis_options {
std::optional<std::string> fault(const StoreOptions& options);
std::vector<std::string> unused(const StoreOptions& options);
StoreLabel label(const StoreOptions& options);
}  // namespace redis_options

}  // namespace tarvon
