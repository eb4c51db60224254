// The steps the enqueue transactions share: the dependency check, the job
// and dependency inserts, and the unique-key and debounce-target lookups.
#include <unordered_set>
#include <utility>

#include "core/base/text_forms.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_claims.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_queries.h"
#include "core/sql/insert_rows.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/job_rows.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/base/uuid7.h"

namespace tarvon {

// The one refusal for a dependency that cannot be waited on. A namespace mismatch gets it too,
// here and in enqueue_batch_tx, so the caller is not told that the id exists elsewhere.
CoreError SqlStore::dependency_refused(std::string_view dependency_id) {
  return CoreError::dependency_not_found("job " + named_text(dependency_id) + " is missing, dead or cancelled");
}

// True means the dependency is complete, false that the new job must wait for it; one that can
// never be met is an error. Callers turn a single false into mark_blocked after their insert.
Result<bool> SqlStore::check_dependency(SqlSession& c, const std::string& dependency_id,
                                        const std::optional<std::string>& ns) {
  auto live = sqlstore::query_job(c, sql::jobs_dependency_by_id_select(dependency_id), sql::job_from_select_row);
  if (!live) return fail(std::move(live.error()));
  if (*live) {
    const Job& d = **live;
    // Namespaces compare as optionals: a job without one may depend only on a job that has none
    // either.
    if (d.status == JobStatus::Dead || d.status == JobStatus::Cancelled || d.ns != ns) {
      return fail(dependency_refused(dependency_id));
    }
    return d.status == JobStatus::Complete;
  }
  // Reached only when the jobs table has no such row, as a dependency may have been archived
  // already.
  auto archived = sqlstore::query_job(c, sql::archived_jobs_by_id_select(dependency_id),
                                         sql::archived_job_from_select_row);
  if (!archived) return fail(std::move(archived.error()));
  // An archived job will not run again, so anything but Complete is refused here instead of waited
  // for.
  if (!*archived || (*archived)->status != JobStatus::Complete || (*archived)->ns != ns) {
    return fail(dependency_refused(dependency_id));
  }
  return true;
}

// Neither checks the dependencies nor blocks the job: callers that pass any run check_dependency
// first and mark_blocked afterwards. The payload comes separately because enqueue passes a job
// built without one.
Result<void> SqlStore::insert_job_with_dependencies(SqlSession& c, const Job& job,
                                                         const std::vector<std::string>& depends_on,
                                                         std::string_view payload) {
  // The payload is lent to the session as it is: copying it into the row
  // and the statement first held several copies of a large payload.
  const auto row = sql::jobs_insert_row_without_payload(job, extract_topic_origin(job.notes));
  if (auto r = sqlstore::exec_lending_bytes(c, sql::jobs_insert(row), payload); !r) {
    return fail(std::move(r.error()));
  }
  return insert_job_dependencies(c, job.id, depends_on);
}

// A failure midway leaves the earlier rows written, so the caller's transaction has to roll them
// back.
Result<void> SqlStore::insert_job_dependencies(SqlSession& c, const std::string& job_id,
                                                    const std::vector<std::string>& depends_on) {
  for (const std::string& d : depends_on) {
    const sql::JobDependenciesInsertRow row{new_uuid7(), job_id, d};
    if (auto r = sqlstore::exec(c, sql::job_dependencies_insert(row)); !r) return fail(std::move(r.error()));
  }
  return {};
}

// Errors go up as they came: enqueue_batch tests them for a unique violation to decide whether to
// judge the key holders and write again.
Result<size_t> SqlStore::insert_job_group(SqlSession& c, std::span<const sql::JobsInsertRow> rows) {
  if (c.dialect() == db::Dialect::Postgres) {
    // One statement per group: a statement per row cost a round trip to
    // the server per job.
    auto written = sqlstore::exec(c, sql::jobs_batch_insert(rows));
    if (!written) return fail(std::move(written.error()));
    return static_cast<size_t>(*written);
  }
  return insert_jobs_nested_tx(c, rows);
}

Result<size_t> SqlStore::insert_jobs_nested_tx(SqlSession& c, std::span<const sql::JobsInsertRow> rows) {
  if (auto open = c.require_transaction("insert_jobs_nested_tx"); !open) return fail(std::move(open.error()));
  return nested_transaction(c, [rows](SqlSession& n) -> Result<size_t> {
    for (const sql::JobsInsertRow& row : rows) {
      if (auto r = sqlstore::exec(n, sql::jobs_insert(row)); !r) return fail(std::move(r.error()));
    }
    return rows.size();
  });
}

// The holder comes back without a look at its expiry; enqueue_unique_tx and take_batch_keys_tx
// decide whether an expired one gives up the key.
Result<std::optional<Job>> SqlStore::find_job_by_unique_key(SqlSession& c, const std::string& unique_key,
                                                                 const std::optional<std::string>& ns) {
  return sqlstore::query_job(c, sql::jobs_by_unique_key_select(unique_key, ns), sql::job_from_select_row);
}

// Picks the first candidate, in the select's order, that has no execution claim. With candidates A
// and B and a claim on A, B is returned; with both claimed there is no target, and
// enqueue_debounced_tx inserts a new job.
Result<std::optional<Job>> SqlStore::find_debounce_target(SqlSession& c, const std::optional<std::string>& ns,
                                                               const std::string& debounce_key) {
  auto candidates = sqlstore::query_jobs(c, sql::jobs_debounce_target_select(debounce_key, ns),
                                          sql::job_from_dispatch_row);
  if (!candidates) return fail(std::move(candidates.error()));
  if (candidates->empty()) return std::optional<Job>();
  std::vector<std::string> ids;
  ids.reserve(candidates->size());
  // The ids are copied because the jobs themselves are still needed for the result.
  for (const Job& j : *candidates) ids.push_back(j.id);
  auto claimed = sqlstore::query_texts(c, sql::execution_claims_claimed_ids_select(std::move(ids)));
  if (!claimed) return fail(std::move(claimed.error()));
  const std::unordered_set<std::string> claimed_ids(claimed->begin(), claimed->end());
  for (Job& j : *candidates) {
    if (!claimed_ids.contains(j.id)) return std::optional<Job>(std::move(j));
  }
  return std::optional<Job>();
}

}  // namespace tarvon
