/*
 * Counts one namespace's jobs in one status with a SQL count on a pooled connection; without a
 * SQLite store it fails rather than returning a zero that would pass for an empty namespace.
 */
#include "core/quota/admission_store.h"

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

}  // namespace tarvon
