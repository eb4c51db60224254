/*
 * Turns catalogue statements into SqlQuery values and hands them to the session's exec or query. A
 * Statement is rendered for the session's dialect on each call, while a KeptStatement already
 * holds its text, binds and cache flag and skips that work. The reading helpers collect what they
 * need through a row callback and return it only once the walk has ended without an error;
 * for_each_due_candidate instead hands out its rows during the walk. No state is kept here between
 * calls, so whether a statement runs inside a transaction depends on the session alone.
 */
#include "core/storage/sqlstore/statements.h"

#include <utility>

#include "core/sql/catalog_coord.h"
#include "core/sql/job_rows.h"
#include "core/sql/render.h"

namespace tarvon::sqlstore {
namespace {

// Positions of the columns a claim needs, -1 until found. They are looked up by name, so the
// select may order its columns freely.
struct CandidateColumns {
  int id = -1;
  int expires_at = -1;
  int has_deps = -1;
};

// Found by name in the statement's own select list.
Result<CandidateColumns> candidate_columns(const sql::RowView& row) {
  CandidateColumns cols;
  for (int i = 0; i < row.column_count(); ++i) {
    const std::string name = row.column_name(i);
    if (name == "id") cols.id = i;
    if (name == "expires_at") cols.expires_at = i;
    if (name == "has_deps") cols.has_deps = i;
  }
  // Position 0 is a valid column, so a missing one is told by a negative index. With the columns
  // id, state, expires_at, the first and third are found at 0 and 2, has_deps stays -1, and the
  // walk fails before a candidate is visited.
  if (cols.id < 0 || cols.expires_at < 0 || cols.has_deps < 0) {
    return fail(CoreError::storage("due-job row lacks id, expires_at or has_deps"));
  }
  return cols;
}

Result<DueCandidate> read_candidate(const sql::RowView& row, const CandidateColumns& cols) {
  DueCandidate cand;
  auto id = row.text_at(cols.id);
  if (!id) return fail(std::move(id.error()));
  cand.id = std::move(*id);
  // NULL leaves expires_at empty, which keeps a job without a value apart from one that stores 0.
  if (!row.is_null(cols.expires_at)) {
    auto expires = row.int64_at(cols.expires_at);
    if (!expires) return fail(std::move(expires.error()));
    cand.expires_at = *expires;
  }
  auto deps = row.bool_at(cols.has_deps);
  if (!deps) return fail(std::move(deps.error()));
  cand.has_deps = *deps;
  return cand;
}

}  // namespace

Result<int64_t> exec(SqlSession& s, const sql::Statement& statement) {
  // r lives until the session returns, so the text and binds the query is built from stay valid
  // for the whole call.
  const sql::Rendered r = sql::render(statement, s.dialect());
  return s.exec(SqlQuery{r.sql, r.binds, r.cacheable});
}

Result<int64_t> exec(SqlSession& s, const sql::KeptStatement& statement) {
  return s.exec(SqlQuery{statement.sql, statement.binds, statement.cacheable});
}

Result<void> query(SqlSession& s, const sql::KeptStatement& statement, const OnRow& on_row) {
  return s.query(SqlQuery{statement.sql, statement.binds, statement.cacheable}, on_row);
}

Result<std::optional<Job>> query_job(SqlSession& s, const sql::KeptStatement& statement) {
  std::optional<Job> out;
  auto r = s.query(SqlQuery{statement.sql, statement.binds, statement.cacheable},
                   [&out](const sql::RowView& row) -> Result<void> {
                     // Later rows are passed over without decoding, so a bad second row cannot
                     // fail the call. Answering with an error to stop early would turn the job
                     // already found into a failure.
                     if (out) return {};
                     auto job = sql::job_from_select_row(row);
                     if (!job) return fail(std::move(job.error()));
                     out = std::move(*job);
                     return {};
                   });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<int64_t> exec_kept(SqlSession& s, const sql::Statement& statement) {
  const sql::Rendered r = sql::render(statement, s.dialect());
  // The fixed true replaces r.cacheable, so the caller and not render() answers for how many
  // different texts are kept.
  return s.exec(SqlQuery{r.sql, r.binds, true});
}

Result<int64_t> exec_lending_bytes(SqlSession& s, const sql::Statement& statement, std::string_view bytes) {
  const sql::Rendered r = sql::render(statement, s.dialect());
  return s.exec(SqlQuery{r.sql, r.binds, r.cacheable, bytes});
}

Result<void> query(SqlSession& s, const sql::Statement& statement, const OnRow& on_row) {
  const sql::Rendered r = sql::render(statement, s.dialect());
  return s.query(SqlQuery{r.sql, r.binds, r.cacheable}, on_row);
}

Result<void> for_each_due_candidate(SqlSession& s, const sql::KeptStatement& statement,
                                    const std::function<Result<bool>(const DueCandidate&)>& visit) {
  // Filled from the first row and reused, since the rows of one select share its columns.
  std::optional<CandidateColumns> cols;
  // A session's row sink stops only on an error: `visit` answering false
  // ends the walk with this one, which is no failure.
  bool stopped = false;
  auto r = query(s, statement, [&](const sql::RowView& row) -> Result<void> {
    if (!cols) {
      auto found = candidate_columns(row);
      if (!found) return fail(std::move(found.error()));
      cols = *found;
    }
    auto cand = read_candidate(row, *cols);
    if (!cand) return fail(std::move(cand.error()));
    // The candidate lives for this one call, so `visit` must copy what it wants to keep.
    auto more = visit(*cand);
    if (!more) return fail(std::move(more.error()));
    if (*more) return {};
    // Set before the error is returned, so the check after the walk can tell this stop from a real
    // failure. If `visit` answers true, true, false, the third row ends the walk and the call
    // succeeds.
    stopped = true;
    return fail(CoreError::other("due-candidate walk stopped"));
  });
  if (!r && !stopped) return fail(std::move(r.error()));
  return {};
}

// `read` is called for each row and must not be null; query_job replaces a null reader before it
// comes here.
Result<std::vector<Job>> query_jobs(SqlSession& s, const sql::Statement& statement, JobReader read) {
  return select_rows<Job>(s, statement, read);
}

Result<std::vector<Job>> query_jobs(SqlSession& s, const sql::Statement& statement) {
  return query_jobs(s, statement, sql::job_from_select_row);
}

Result<std::vector<Job>> query_dispatch_jobs(SqlSession& s, const sql::Statement& statement) {
  return query_jobs(s, statement, sql::job_from_dispatch_row);
}

Result<std::optional<Job>> query_job(SqlSession& s, const sql::Statement& statement, JobReader read) {
  // Unlike the KeptStatement overload, this decodes all rows before it takes the first, so a later
  // row that cannot be decoded fails the call too.
  auto jobs = query_jobs(s, statement, read != nullptr ? read : sql::job_from_select_row);
  if (!jobs) return fail(std::move(jobs.error()));
  if (jobs->empty()) return std::optional<Job>();
  return std::optional<Job>(std::move(jobs->front()));
}

Result<std::vector<std::string>> query_texts(SqlSession& s, const sql::Statement& statement) {
  return select_rows<std::string>(s, statement, [](const sql::RowView& row) { return row.text_at(0); });
}

Result<int64_t> store_clock_ms(SqlSession& s) {
  const sql::Rendered& clock = sql::store_clock_select(s.dialect());
  std::optional<int64_t> now;
  auto r = s.query(SqlQuery{clock.sql, clock.binds, clock.cacheable}, [&now](const sql::RowView& row) -> Result<void> {
    auto ms = row.int64_at(0);
    if (!ms) return fail(std::move(ms.error()));
    now = *ms;
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  // An empty result is an error and not 0, since 0 would pass for a real time in 1970.
  if (!now) return fail(CoreError::storage("the store's clock gave no reading"));
  return *now;
}

Result<int64_t> query_count(SqlSession& s, const sql::Statement& statement) {
  int64_t count = 0;
  bool first = true;
  auto r = query(s, statement, [&](const sql::RowView& row) -> Result<void> {
    if (!first || row.is_null(0)) return {};
    first = false;
    auto n = row.int64_at(0);
    // A value that cannot be read as an integer fails the call; it is not counted as 0.
    if (!n) return fail(std::move(n.error()));
    count = *n;
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return count;
}

Result<void> exec_on_job(SqlSession& s, const sql::Statement& statement, const std::string& id) {
  auto changed = exec(s, statement);
  if (!changed) return fail(std::move(changed.error()));
  // An update or delete that matches nothing still succeeds in SQL, so the row count is what shows
  // that the job is not there.
  if (*changed == 0) return fail(CoreError::job_not_found(id));
  return {};
}

Result<bool> any_row(SqlSession& s, const sql::Statement& statement) {
  bool found = false;
  // Only the arrival of a row counts. No column is read, so any select list will do.
  auto r = query(s, statement, [&found](const sql::RowView&) -> Result<void> {
    found = true;
    return {};
  });
  if (!r) return fail(std::move(r.error()));
  return found;
}

}  // namespace tarvon::sqlstore
