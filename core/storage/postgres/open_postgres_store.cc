/*
 * Opens a PostgresStorage and puts it behind the backend-neutral Storage front.
 */
#include <utility>

#include "core/storage/open_store.h"
#include "core/storage/postgres/postgres_storage.h"

namespace tarvon {

Result<Storage> open_postgres_store(std::string db_url, uint32_t pool_size, std::string schema, bool auto_migrate,
                                    std::optional<std::chrono::milliseconds> call_timeout) {
  auto store = PostgresStorage::open(std::move(db_url), pool_size, std::move(schema), auto_migrate, call_timeout);
  // A failed open or migration leaves here with its error; *store may be read only on success.
  if (!store) return fail(std::move(store.error()));
  return postgres_front(*store);
}

}  // namespace tarvon
