// Dead-letter administration on SQLite: the three listings (by offset, by
// keyset cursor, for one task) and the deletions of one entry and of every
// entry of a task. Each is one statement on a pooled connection, outside a
// transaction. Listings read the summary columns, so an entry comes back
// without its payload.
//
// A limit below 1 is an empty page and never reaches SQLite, which would
// read a negative LIMIT as "no limit".
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql/catalog_dead_letter.h"
#include "core/storage/sql/catalog_dead_letter_maintenance.h"
#include "core/storage/sql/catalog_jobs_row_reader.h"
#include "core/storage/sqlite/sqlite_storage.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon {
namespace {

using OptNs = std::optional<std::string>;
using Entries = std::vector<DeadJobEntry>;

// A row of dead_letter_summary_select_columns (16 columns).
Result<DeadJobEntry> entry_from_summary_row(const sql::RowView& row) {
  DeadJobEntry e;
  sql::RowReader r(row, "dead-letter summary", 16);
  r.text(e.id).text(e.original_job_id).text(e.queue).text(e.task_name).opt_text(e.error).int32(e.retry_count);
  r.int64(e.failed_at).opt_text(e.metadata).opt_text(e.notes).int32(e.priority).int32(e.max_retries);
  r.int64(e.timeout_ms).opt_int64(e.result_ttl_ms).opt_text(e.ns).int32(e.dlq_retry_count).opt_text(e.origin_job_id);
  if (auto done = r.done(); !done) return fail(done.error());
  return e;
}

Result<Entries> summary_rows(const SqliteStorage& store, const sql::Select& select) {
  return store.with_connection(
      [&](PooledConn& c) { return sqlstore::select_rows<DeadJobEntry>(c, select, entry_from_summary_row); });
}

Result<int64_t> run_delete(const SqliteStorage& store, const sql::Statement& statement) {
  return store.with_connection([&](PooledConn& c) { return sqlstore::exec(c, statement); });
}

}  // namespace

Result<Entries> SqliteStorage::dead_letters(int64_t limit, int64_t offset, const OptNs& ns) const {
  if (limit < 1) return Entries();
  return summary_rows(*this, sql::dead_letter_page_select(ns, limit, std::max<int64_t>(offset, 0)));
}

Result<Entries> SqliteStorage::dead_letters_after(const DeadLetterKeysetPage& page) const {
  if (page.limit < 1) return Entries();
  sql::DeadLetterKeysetFilters filters;
  if (page.after) filters.after = sql::KeysetCursor{page.after->failed_at, page.after->id};
  filters.ns = page.ns;
  filters.queue = page.queue;
  filters.task_name = page.task_name;
  return summary_rows(*this, sql::dead_letter_keyset_select(filters, page.limit));
}

Result<Entries> SqliteStorage::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                    const OptNs& ns) const {
  if (limit < 1) return Entries();
  return summary_rows(*this, sql::dead_letter_by_task_select(task_name, ns, limit, std::max<int64_t>(offset, 0)));
}

Result<bool> SqliteStorage::delete_dead(const std::string& id, const OptNs& ns) const {
  auto deleted = run_delete(*this, sql::dead_letter_delete_one(id, ns));
  if (!deleted) return fail(std::move(deleted.error()));
  return *deleted > 0;
}

Result<uint64_t> SqliteStorage::purge_dead_by_task(const std::string& task_name, const OptNs& ns) const {
  auto deleted = run_delete(*this, sql::dead_letter_delete_by_task(task_name, ns));
  if (!deleted) return fail(std::move(deleted.error()));
  return static_cast<uint64_t>(*deleted);
}

}  // namespace tarvon
