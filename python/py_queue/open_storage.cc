#include "python/py_queue/open_storage.h"

#include <utility>

namespace tarvon::py {

std::expected<Storage, std::string> open_storage(const StoreOptions& options) {
  auto store = open_store(options);
  if (!store) return std::unexpected(store.error().message());
  return std::move(*store);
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
