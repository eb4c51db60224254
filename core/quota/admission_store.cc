#include "core/quota/admission_store.h"

#include <type_traits>

#include "core/storage/sql/catalog_jobs_queries.h"
#include "core/storage/sqlite/sqlite_enqueue_sql.h"
#include "core/storage/storage.h"

namespace tarvon {

Result<int64_t> count_namespace_jobs(const Storage& storage, const std::optional<std::string>& ns,
                                     JobStatus status) {
  const SqliteStorage* s = storage.sqlite();
  if (s == nullptr) return fail(CoreError::other("counting jobs needs a SQLite store"));
  return s->with_connection(
      [&](PooledConn& c) { return enqueue_sql::count(c.conn, sql::jobs_status_count(status, ns)); });
}

Result<bool> take_quota_tokens(const Storage& storage, std::string_view key, double max_tokens,
                               double refill_per_second, uint32_t cost) {
  const SqliteStorage* s = storage.sqlite();
  if (s == nullptr) return fail(CoreError::other("token buckets need a SQLite store"));
  return s->take_tokens(key, max_tokens, refill_per_second, cost);
}

}  // namespace tarvon
