/*
 * Builds one metrics row and inserts it over a connection of the store's SQLite backend, refusing
 * a store that has none.
 */
#include "core/scheduler/storage_record_metric.h"

#include <utility>

#include "core/storage/sql/insert_rows.h"
#include "core/storage/sql/insert_statements.h"
#include "core/storage/sqlite/sqlite_road_sql.h"
#include "core/storage/storage.h"
#include "core/base/clock.h"
#include "core/base/uuid7.h"

namespace tarvon {

Result<void> store_record_metric(const Storage& store, const std::string& task_name, const std::string& job_id,
                                 int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                 const std::optional<std::string>& ns) {
  const SqliteStorage* sqlite = store.sqlite();
  // Checked before the row is built, so an unsupported store gives an error and not a null
  // dereference below.
  if (sqlite == nullptr) return fail(CoreError::storage("record_metric: unsupported store"));
  sql::TaskMetricsInsertRow row;
  row.id = new_uuid7();
  row.task_name = task_name;
  row.job_id = job_id;
  row.wall_time_ns = wall_time_ns;
  row.memory_bytes = memory_bytes;
  row.succeeded = succeeded;
  row.recorded_at = now_unix_ms();
  row.ns = ns;
  // The lambda's return type must be spelled out, since a bare {} gives the compiler nothing to
  // deduce it from. The success value of exec is dropped; only its error is passed on.
  return sqlite->with_connection([&](PooledConn& c) -> Result<void> {
    auto r = sqlite_road::exec(c, sql::task_metrics_insert(row));
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

}  // namespace tarvon
