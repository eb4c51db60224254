/*
 * Opens a SQLite store behind the general Storage handle, and finds the SQLite backend again
 * inside such a handle.
 */
#include <memory>
#include <utility>

#include "core/storage/open_store.h"
#include "core/storage/sqlite/sqlite_storage.h"

namespace tarvon {

Result<Storage> open_sqlite_store(std::string db_path, uint32_t pool_size, bool auto_migrate) {
  auto store = SqliteStorage::open(std::move(db_path), pool_size, auto_migrate);
  if (!store) return fail(std::move(store.error()));
  return sqlite_front(*store);
}

Storage sqlite_front(const SqliteStorage& store) { return Storage(std::make_shared<const SqliteStorage>(store)); }

// Null when the handle wraps another kind of backend; the caller does not own the pointer.
const SqliteStorage* sqlite_backend(const Storage& storage) {
  return dynamic_cast<const SqliteStorage*>(&storage.backend());
}

}  // namespace tarvon
