// Dead-letter administration on a SQL store: the listings, deletions and the
// retry that turns an entry back into a new pending job.
//
// The retry reads the entry, rebuilds the job, then inserts the job and
// deletes the entry by id in one "BEGIN IMMEDIATE" transaction; the delete's
// row count decides between COMMIT and ROLLBACK, so of two concurrent
// retries of one entry exactly one creates a job and the other finds
// nothing. (A deferred transaction would not do: under write-ahead logging
// a reader that turns writer after another writer committed fails at once
// with "database is locked" instead of waiting for the lock.)
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/storage/dead_letter_entry.h"
#include "core/storage/sqlstore/statements.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_dead_letter_maintenance.h"
#include "core/sql/catalog_jobs_limits.h"
#include "core/storage/sqlstore/sql_store.h"

namespace tarvon {
namespace {

using OptText = std::optional<std::string>;
using Summaries = std::vector<DeadJobSummary>;

Result<Summaries> read_summaries(const SqlStore& store, const sql::Select& select) {
  return store.with_connection([&](SqlSession& c) -> Result<Summaries> {
    Summaries out;
    auto done = sqlstore::query(c, select, [&](const db::RowView& row) -> Result<void> {
      auto e = sql::dead_letter_summary_from_row(row);
      if (!e) return fail(std::move(e.error()));
      out.push_back(std::move(*e));
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return out;
  });
}

}  // namespace

Result<Summaries> SqlStore::dead_letters(int64_t limit, int64_t offset, const OptText& ns) const {
  return read_summaries(*this, sql::dead_letter_page_select(ns, limit, offset));
}

Result<Summaries> SqlStore::dead_letters_after(const OptText& queue, const OptText& task_name, int64_t limit,
                                                    const std::optional<DeadLetterCursor>& cursor,
                                                    const OptText& ns) const {
  if (limit < 1) return Summaries{};
  sql::DeadLetterKeysetFilters filters;
  if (cursor) filters.after = sql::KeysetCursor{cursor->failed_at, cursor->id};
  filters.ns = ns;
  filters.queue = queue;
  filters.task_name = task_name;
  return read_summaries(*this, sql::dead_letter_keyset_select(filters, limit));
}

Result<Summaries> SqlStore::dead_letters_by_task(const std::string& task_name, int64_t limit, int64_t offset,
                                                      const OptText& ns) const {
  if (limit < 1) return Summaries{};
  return read_summaries(*this, sql::dead_letter_by_task_select(task_name, ns, limit, std::max<int64_t>(offset, 0)));
}

Result<Summaries> SqlStore::list_dead_for_auto_retry(int64_t cutoff, int32_t max_retries, const OptText& ns,
                                                          const std::vector<std::string>& queues,
                                                          int64_t limit) const {
  return read_summaries(*this, sql::dead_letter_auto_retry_select(cutoff, max_retries, queues, ns, limit));
}

Result<bool> SqlStore::delete_dead(const std::string& id, const OptText& ns) const {
  return with_connection([&](SqlSession& c) -> Result<bool> {
    auto n = sqlstore::exec(c, sql::dead_letter_delete_one(id, ns));
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  });
}

// A batch of 500 entries a transaction, until a batch selects fewer, so
// that a task with a large backlog of entries never holds the store for
// the whole of it; every entry goes, however many batches that takes. (An
// entry another caller deleted under the batch is not counted, and does
// not end the loop.)
Result<uint64_t> SqlStore::purge_dead_by_task(const std::string& task_name, const OptText& ns) const {
  uint64_t total = 0;
  for (;;) {
    size_t selected = 0;
    auto n = with_immediate_transaction([&](SqlSession& c) -> Result<uint64_t> {
      auto ids = sqlstore::query_texts(c, sql::dead_letter_by_task_ids_select(task_name, ns));
      if (!ids) return fail(std::move(ids.error()));
      selected = ids->size();
      if (ids->empty()) return 0;
      auto deleted = sqlstore::exec(c, sql::dead_letter_delete_by_ids(std::move(*ids)));
      if (!deleted) return fail(std::move(deleted.error()));
      return static_cast<uint64_t>(*deleted);
    });
    if (!n) return fail(std::move(n.error()));
    total += *n;
    if (static_cast<int64_t>(selected) < sql::kJobBatchSize) return total;
  }
}

Result<std::string> SqlStore::retry_dead(const std::string& id, const OptText& ns) const {
  return with_connection([&](SqlSession& c) -> Result<std::string> {
    std::optional<DeadJobEntry> entry;
    auto read = sqlstore::query(c, sql::dead_letter_by_id_select(id), [&](const db::RowView& row) -> Result<void> {
      auto e = sql::dead_letter_entry_from_select_row(row);
      if (!e) return fail(std::move(e.error()));
      entry = std::move(*e);
      return {};
    });
    if (!read) return fail(std::move(read.error()));
    // An entry of another namespace is not found.
    if (!entry || (ns && entry->ns != ns)) return fail(CoreError::job_not_found(id));
    Job job = job_from_dead_entry(*entry, now_unix_ms());
    // The dead job's unique key goes with its retry, under the holder rule
    // of a refusing enqueue: a live holder refuses, an expired one is ended.
    auto dead = read_job(c, entry->original_job_id, entry->ns);
    if (!dead) return fail(std::move(dead.error()));
    if (*dead) job.unique_key = (*dead)->unique_key;
    auto done = immediate_transaction(c, [&](SqlSession& tx) -> Result<void> {
      if (auto taken = take_batch_keys_tx(tx, {job}); !taken) return taken;
      if (auto r = insert_job_with_dependencies(tx, job, {}, job.payload); !r) return r;
      // Retried or deleted by another caller meanwhile: roll the job back.
      return sqlstore::exec_on_job(tx, sql::dead_letter_delete_by_id(id), id);
    });
    if (!done && done.error().is_unique_violation()) return fail(unique_key_refusal({job}, std::move(done.error())));
    // A COMMIT whose answer is lost names the new job, which may stand.
    if (!done) return fail(enqueue_error(std::move(done.error()), std::span<const Job>(&job, 1)));
    return job.id;
  });
}

}  // namespace tarvon
