// Jobs the namespace quota shed: each is written as a job row, moved to the
// dead-letter table with the quota's note as its metadata, and archived as
// dead, all in one transaction.
#include <algorithm>
#include <utility>

#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/storage/sqlstore/statements.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/base/clock.h"

namespace tarvon {

Result<void> SqlStore::record_shed_jobs_tx(SqlSession& c, const std::vector<Job>& jobs,
                                                const std::vector<std::string>& errors, std::string_view note,
                                                int64_t now) {
  if (auto open = c.require_transaction("record_shed_jobs_tx"); !open) return fail(std::move(open.error()));
  const size_t n = std::min(jobs.size(), errors.size());
  for (size_t i = 0; i < n; ++i) {
    // A shed job holds no key, so it never blocks a later enqueue of it.
    Job copy = jobs[i];
    copy.unique_key.reset();
    copy.debounce_key.reset();
    const auto row = sql::jobs_insert_row(copy, extract_topic_origin(copy.notes));
    if (auto r = sqlstore::exec(c, sql::jobs_insert(row)); !r) return fail(std::move(r.error()));
    if (auto r = dead_letter_job_row(c, copy, errors[i], std::string(note), /*shed=*/true, now); !r) return r;
  }
  return {};
}

Result<void> SqlStore::record_shed_jobs(const std::vector<Job>& jobs, std::string_view note) const {
  std::vector<std::string> errors;
  errors.reserve(jobs.size());
  for (const Job& j : jobs) {
    if (!j.error) return fail(CoreError::other("shed job " + j.id + " carries no dead-letter reason"));
    errors.push_back(*j.error);
  }
  const int64_t now = now_unix_ms();
  return with_immediate_transaction([&](SqlSession& c) { return record_shed_jobs_tx(c, jobs, errors, note, now); });
}

}  // namespace tarvon
