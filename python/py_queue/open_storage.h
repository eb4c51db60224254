// Opening the store a VeZadad works on, and the check that follows.
//
// Both run without the interpreter lock (they touch no Python object); their
// failures become RuntimeErrors with the text given here. The connection URL
// of a server store is never part of a failure text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/base/core_error.h"
#include "core/storage/storage.h"
#include "python/py_queue/queue_config.h"

namespace tarvon::py {

// Most connections of the SQLite pool, whatever `pool_size` says.
inline constexpr uint32_t kSqlitePoolSize = 8;

struct OpenOptions {
  BackendKind backend = BackendKind::Sqlite;
  std::string db_path;
  std::optional<std::string> db_url;
  std::string schema;
  std::optional<uint32_t> pool_size;
  bool auto_migrate = true;
};

// Opens the chosen store; the SQLite store migrates itself when
// `auto_migrate` is set. A failing open gives the backend error's display
// text; a server backend this build lacks gives a text naming the backend.
// PostgreSQL takes a pool of `pool_size` connections, 10 when absent.
std::expected<Storage, std::string> open_storage(const OpenOptions& options);

// Accepts an unmigrated SQL store opened without `auto_migrate` (Python code
// migrates it later); otherwise refuses a store whose contract floor this
// build does not meet. A failing probe or floor read is returned as is.
Result<void> check_storage_on_open(bool auto_migrate, const Storage& storage);

}  // namespace tarvon::py
