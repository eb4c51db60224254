// PgSession: the PostgreSQL session, one libpq connection behind SqlSession.
//
// Every statement travels with binary parameters of explicit type OIDs (a
// list as one array parameter) and asks for binary results, which the
// RowView reads in either form. Writers begin with "BEGIN" and turn
// sequential scans off for the transaction (kPgWriteBegin), a claim sorts
// too (kPgClaimBegin); the statements
// take their row locks themselves. Failures are CoreError::Storage with the
// server's primary message; a unique-key violation keeps its mark.
//
// Not thread-safe: one thread uses a session at a time.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/postgres/pg_conn.h"
#include "core/db/sql_session.h"

namespace tarvon {

std::vector<PgParam> pg_params(std::span<const db::Bind> binds);

// What opens a write transaction, in one round trip. A queue's live tables
// (jobs, execution_claims) hold few live rows among many dead ones between
// two vacuums, and a vacuum that finds the queue nearly drained leaves
// statistics of a few rows over many pages. The planner then prices each
// key of an id list at the index's pages per row, and for a batch of a few
// dozen ids a full scan of the table looks cheaper than the primary key:
// each completion then reads every page the dead rows fill, some
// milliseconds a statement growing to tens, and a worker at a few hundred
// jobs a second settled half its results until the next vacuum. Every write
// of ours finds its rows by a key or an index, so a write transaction turns
// sequential scans off; a statement with no index to use still scans, and
// the planner's other choices stay its own.
inline constexpr std::string_view kPgWriteBegin = "BEGIN; SET LOCAL enable_seqscan = off";

// What opens a claim's write transaction (WriteLock::Claim), in the same
// round trip and as many statements as kPgWriteBegin: sequential scans and
// sorts off, both set by one set_config statement (SET takes one setting a
// statement). From the statistics of a queue found drained (a few rows over
// many pages) the planner priced a sort of "the few" pending rows, read
// through a status index or a bitmap of the claim index, no dearer than the
// claim index read in order, and such a read takes every pending entry of
// the scope, dead ones included, to return 8. With sorts priced out, the
// walk of its claim index is the one plan left to a claim read oldest first
// (newest first still sorts, within a priority). The lookups by id the
// claim goes on with test the status unindexed and keep the primary key: no
// index that gives their order can serve them. Both settings end with the
// transaction, as SET LOCAL's do.
inline constexpr std::string_view kPgClaimBegin =
    "BEGIN; SELECT set_config('enable_seqscan', 'off', true), set_config('enable_sort', 'off', true)";

class PgSession final : public SqlSession {
 public:
  explicit PgSession(PgConn c) : conn(std::move(c)) {}

  db::Dialect dialect() const override { return db::Dialect::Postgres; }
  bool in_transaction() const override { return conn.in_transaction(); }
  bool last_answer_lost() const override { return conn.answer_lost(); }

  PgConn conn;
  // The bound each statement of the session waits for its answer, in place
  // of the connection's own (PgConn::exec); none: the connection's. Whoever
  // takes the session from its pool sets it for the lease (a migration's
  // statements may build an index over a large table).
  std::optional<std::chrono::milliseconds> statement_bound;

 private:
  Result<void> run_script(std::string_view sql) override;
  Result<int64_t> run_exec(const SqlQuery& q) override;
  Result<void> run_query(const SqlQuery& q, const RowSink& on_row) override;
  std::string_view begin_sql(WriteLock lock) const override {
    return lock == WriteLock::Claim ? kPgClaimBegin : kPgWriteBegin;
  }
  CoreError fault_error(Fault fault) const override;
};

// One row of a PostgreSQL result (text or binary form).
class PgRowView final : public db::RowView {
 public:
  PgRowView(const PgResult& result, int row) : result_(result), row_(row) {}
  int column_count() const override { return result_.columns(); }
  std::string column_name(int i) const override { return result_.column_name(i); }
  bool is_null(int i) const override { return result_.is_null(row_, i); }
  Result<int64_t> int64_at(int i) const override { return result_.int64_at(row_, i); }
  Result<int32_t> int32_at(int i) const override;
  // A boolean column, or an integer column holding 0/1 (jobs.cancel_requested).
  Result<bool> bool_at(int i) const override;
  Result<double> double_at(int i) const override;
  Result<std::string> text_at(int i) const override { return result_.text_at(row_, i); }
  Result<std::string> bytes_at(int i) const override { return result_.bytes_at(row_, i); }

 private:
  const PgResult& result_;
  int row_;
};

}  // namespace tarvon
