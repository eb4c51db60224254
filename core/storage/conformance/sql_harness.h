// SqlHarness: what the harnesses of the two SQL stores share, and the
// fixture of the checks that only a SQL store answers. Tests only.
//
// Both stores keep the same tables, so every door that reads or writes a
// stored row is written here once, over the SQL store under the front:
// values always travel as binds, and the fixed texts below are written with
// "?" placeholders that PostgreSQL gets numbered. Faults are armed on a plan
// that every session the store hands out carries (core/db/fault_plan.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/uuid7.h"
#include "core/db/fault_plan.h"
#include "core/records/audit.h"
#include "core/storage/conformance/store_harness.h"
#include "core/sql/catalog_archive.h"
#include "core/sql/catalog_dead_letter.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/catalog_jobs_build.h"
#include "core/sql/expr.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/schema.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/storage/sqlstore/statements.h"

namespace tarvon::conformance {

// Where each kind of record lives: its table and the column naming its job.
struct RecordsTable {
  sql::Table table;
  sql::Column job_column;
};
inline RecordsTable records_table(Records kind) {
  namespace c = sql::col;
  switch (kind) {
    case Records::Jobs:
      return {sql::Table::jobs, c::jobs::id};
    case Records::Dependencies:
      return {sql::Table::job_dependencies, c::job_dependencies::job_id};
    case Records::Claims:
      return {sql::Table::execution_claims, c::execution_claims::job_id};
    case Records::Steps:
      return {sql::Table::job_steps, c::job_steps::job_id};
    case Records::Metrics:
      return {sql::Table::task_metrics, c::task_metrics::job_id};
    case Records::JobErrors:
      return {sql::Table::job_errors, c::job_errors::job_id};
    case Records::Archived:
      return {sql::Table::archived_jobs, c::archived_jobs::id};
    case Records::DeadLetters:
      return {sql::Table::dead_letter, c::dead_letter::original_job_id};
  }
  return {sql::Table::jobs, c::jobs::id};
}

// Fixed test text in the session's dialect: each "?" becomes "$1", "$2",
// ... on PostgreSQL.
inline std::string in_dialect(db::Dialect d, std::string_view text) {
  if (d != db::Dialect::Postgres) return std::string(text);
  std::string out;
  int n = 0;
  for (char ch : text) {
    if (ch == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += ch;
    }
  }
  return out;
}

inline std::vector<DeadLetterRecord> sql_dead_letter_rows(const SqlStore& store, const std::string& original_job_id) {
  namespace d = sql::col::dead_letter;
  auto r = store.with_connection([&](SqlSession& c) -> Result<std::vector<DeadLetterRecord>> {
    sql::Select ids = sql::select_from(sql::Table::dead_letter, {sql::ref(d::id)},
                                       sql::eq(d::original_job_id, sql::Bind::text(original_job_id)));
    ids.order_by = {{d::id, sql::Direction::Asc}};
    auto found = sqlstore::query_texts(c, ids);
    if (!found) return fail(std::move(found.error()));
    std::vector<DeadLetterRecord> out;
    for (const std::string& id : *found) {
      auto entries = sqlstore::select_rows<DeadJobEntry>(c, sql::dead_letter_by_id_select(id),
                                                         sql::dead_letter_entry_from_select_row);
      if (!entries) return fail(std::move(entries.error()));
      DeadLetterRecord record;
      if (!entries->empty()) record.entry = std::move(entries->front());
      // The columns the retry row leaves out.
      const sql::Select rest = sql::select_from(
          sql::Table::dead_letter, {sql::ref(d::shed), sql::ref(d::topic), sql::ref(d::subscription_name)},
          sql::eq(d::id, sql::Bind::text(id)), 1);
      auto more = sqlstore::query(c, rest, [&](const db::RowView& row) -> Result<void> {
        auto shed = row.bool_at(0);
        if (!shed) return fail(std::move(shed.error()));
        record.entry.shed = *shed;
        if (!row.is_null(1)) record.topic = *row.text_at(1);
        if (!row.is_null(2)) record.subscription_name = *row.text_at(2);
        return {};
      });
      if (!more) return fail(std::move(more.error()));
      out.push_back(std::move(record));
    }
    return out;
  });
  EXPECT_TRUE(r) << original_job_id << ": " << r.error().message();
  return r.value_or(std::vector<DeadLetterRecord>{});
}

// Every stored audit record, by id.
inline std::vector<AuditRecord> sql_audit_records(const SqlStore& store) {
  std::vector<AuditRecord> out;
  auto r = store.with_connection([&](SqlSession& c) {
    return c.query(SqlQuery{"SELECT id, namespace, at_ms, token_id, principal, operation, target_kind, target, "
                            "outcome, principal_kind, access FROM audit_log ORDER BY id",
                            {}},
                   [&](const db::RowView& row) -> Result<void> {
                     auto opt = [&](int i) {
                       return row.is_null(i) ? std::optional<std::string>() : std::optional(*row.text_at(i));
                     };
                     AuditRecord a;
                     a.id = *row.text_at(0);
                     a.ns = *row.text_at(1);
                     a.at_ms = *row.int64_at(2);
                     a.token_id = *row.text_at(3);
                     a.principal = *row.text_at(4);
                     a.operation = *row.text_at(5);
                     a.target_kind = opt(6);
                     a.target = opt(7);
                     a.outcome = *row.text_at(8);
                     a.principal_kind = *row.text_at(9);
                     a.access = *row.text_at(10);
                     out.push_back(std::move(a));
                     return {};
                   });
  });
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

class SqlHarness : public StoreHarness {
 public:
  // The SQL store under the front.
  virtual const SqlStore& sql() const = 0;
  // The plan every session of the store carries from the harness's start.
  FaultPlan& faults() const { return *faults_; }

  std::vector<DeadLetterRecord> dead_letter_rows(const std::string& original_job_id) const override {
    return sql_dead_letter_rows(sql(), original_job_id);
  }
  std::vector<AuditRecord> audit_records() const override { return sql_audit_records(sql()); }

  // Rows put in place with the stores' own insert statements. The jobs
  // insert leaves started_at, completed_at, result, error and progress to
  // their defaults; a job that carries them gets them set after it.
  void put_job(const Job& job) override {
    run(sql::jobs_insert(sql::jobs_insert_row(job)), job.id);
    if (!(job.started_at || job.completed_at || job.result || job.error || job.progress)) return;
    exec("UPDATE jobs SET started_at = ?, completed_at = ?, result = ?, error = ?, progress = ? WHERE id = ?",
         {db::Bind::int64_or_null(job.started_at), db::Bind::int64_or_null(job.completed_at),
          db::Bind::bytes_or_null(job.result), db::Bind::text_or_null(job.error), db::Bind::int32_or_null(job.progress),
          db::Bind::text(job.id)});
  }
  void put_archived(const Job& job) override { run(sql::archived_jobs_insert(job), job.id); }
  void put_dead_letter(const DeadJobEntry& e) override {
    run(sql::dead_letter_insert(sql::dead_letter_insert_row(e)), e.id);
  }
  void put_job_error(const JobError& error) override {
    run(sql::job_errors_insert({error.id, error.job_id, error.attempt, error.error, error.failed_at}), error.id);
  }
  void put_task_log(const LogEntry& line) override { run(sql::task_logs_insert(line), line.id); }
  void put_metric(const MetricEntry& metric) override { run(sql::task_metrics_insert(metric), metric.id); }
  // The edge, and the blocked mark an enqueue would have left when the job
  // is pending and `depends_on` not complete.
  void put_dependency(const std::string& job_id, const std::string& depends_on) override {
    auto r = sql().with_immediate_transaction([&](SqlSession& c) -> Result<void> {
      if (auto in = sqlstore::exec(c, sql::job_dependencies_insert({new_uuid7(), job_id, depends_on})); !in) {
        return fail(std::move(in.error()));
      }
      return SqlStore::block_waiting(c, {job_id});
    });
    ASSERT_TRUE(r) << job_id << " > " << depends_on << ": " << r.error().message();
  }
  std::optional<Job> live_row(const std::string& id) const override {
    auto r = sql().with_connection([&](SqlSession& c) { return sqlstore::query_job(c, sql::jobs_by_id_select(id)); });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }
  // The archived row of `id` as the archive select reads it.
  std::optional<Job> archived_row(const std::string& id) const override {
    auto r = sql().with_connection([&](SqlSession& c) {
      return sqlstore::query_job(c, sql::archived_jobs_by_id_select(id), sql::archived_job_from_select_row);
    });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::nullopt);
  }

  std::optional<int32_t> delivery_attempts(const std::string& topic, const std::string& subscription_name,
                                           const std::string& message_id) const override {
    std::optional<int32_t> out;
    query("SELECT attempts FROM topic_deliveries WHERE topic = ? AND subscription_name = ? AND message_id = ?",
          {db::Bind::text(topic), db::Bind::text(subscription_name), db::Bind::text(message_id)},
          [&](const db::RowView& row) { out = static_cast<int32_t>(*row.int64_at(0)); });
    return out;
  }
  void put_claim(const ClaimRecord& claim) override {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) "
         "VALUES (?, ?, ?, ?, ?)",
         {db::Bind::text(claim.job_id), db::Bind::text(claim.owner), db::Bind::int64(claim.claimed_at),
          db::Bind::int64_or_null(claim.epoch), db::Bind::int64_or_null(claim.settle_deadline_ms)});
  }
  std::optional<ClaimRecord> claim_record(const std::string& job_id) const override {
    std::optional<ClaimRecord> out;
    query("SELECT worker_id, claimed_at, epoch, settle_deadline_ms FROM execution_claims WHERE job_id = ?",
          {db::Bind::text(job_id)}, [&](const db::RowView& row) {
            ClaimRecord claim{job_id, *row.text_at(0), *row.int64_at(1), std::nullopt, std::nullopt};
            if (!row.is_null(2)) claim.epoch = *row.int64_at(2);
            if (!row.is_null(3)) claim.settle_deadline_ms = *row.int64_at(3);
            out = std::move(claim);
          });
    return out;
  }
  void put_step(const std::string& job_id, const std::string& step_key) override {
    exec("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) "
         "VALUES (?, ?, ?, 0, 'run', 0, 1)",
         {db::Bind::text(step_key + "-" + job_id), db::Bind::text(job_id), db::Bind::text(step_key)});
  }
  int64_t count_records(Records kind, const std::optional<std::string>& job_id) const override {
    const RecordsTable where = records_table(kind);
    std::optional<sql::Expr> of_job;
    if (job_id) of_job = sql::eq(where.job_column, sql::Bind::text(*job_id));
    auto r = sql().with_connection([&](SqlSession& c) {
      return sqlstore::query_count(c, sql::select_from(where.table, {sql::count_star()}, of_job));
    });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(-1);
  }

  std::vector<std::string> cancel_flagged_ids() const override {
    return ids_of("SELECT id FROM jobs WHERE cancel_requested <> 0");
  }
  std::vector<std::string> unique_entry_ids() const override {
    return ids_of("SELECT id FROM jobs WHERE unique_key IS NOT NULL");
  }
  std::vector<std::string> ids_of(std::string_view text) const {
    std::vector<std::string> out;
    query(text, {}, [&](const db::RowView& row) { out.push_back(*row.text_at(0)); });
    return out;
  }

  // A write step of a SQL store ends in its COMMIT: the fault fails the
  // n-th COMMIT from now, which then takes nothing of its transaction.
  void fail_write_step(int n, StepFault fault) override {
    const Fault made = fault == StepFault::Busy ? Fault::Busy
                       : fault == StepFault::Failed ? Fault::Failed
                                                    : Fault::ConnectionLost;
    faults_->arm("COMMIT", made, n - 1);
  }
  size_t unfired_faults() const override { return faults_->pending(); }

  void refuse_audit_namespace(const std::string& ns) override {
    // One trigger reads the refused namespaces from a table, so the namespace
    // is bound as a value, never written into the DDL.
    if (!refusing_audit_) {
      create_audit_refusal();
      refusing_audit_ = true;
    }
    exec("INSERT INTO refused_audit_namespaces (namespace) VALUES (?)", {db::Bind::text(ns)});
  }

  // Runs fixed test text (placeholders "?") with `binds`.
  void exec(std::string_view text, const std::vector<db::Bind>& binds) const {
    auto r = sql().with_connection(
        [&](SqlSession& c) { return c.exec(SqlQuery{in_dialect(c.dialect(), text), binds}); });
    EXPECT_TRUE(r) << text << ": " << r.error().message();
  }
  template <typename OnRow>
  void query(std::string_view text, const std::vector<db::Bind>& binds, OnRow on_row) const {
    auto r = sql().with_connection([&](SqlSession& c) {
      const std::string written = in_dialect(c.dialect(), text);
      return c.query(SqlQuery{written, binds}, [&](const db::RowView& row) -> Result<void> {
        on_row(row);
        return {};
      });
    });
    EXPECT_TRUE(r) << text << ": " << r.error().message();
  }
  // The value of a one-column query of fixed test text as a number, read
  // as a double on every store; none for no row or NULL.
  std::optional<double> number(std::string_view text, const std::vector<db::Bind>& binds = {}) const {
    std::optional<double> out;
    query("SELECT CAST((" + std::string(text) + ") AS DOUBLE PRECISION)", binds, [&](const db::RowView& row) {
      if (!row.is_null(0)) out = *row.double_at(0);
    });
    return out;
  }

 protected:
  // Creates the table refused_audit_namespaces and, in the store's own
  // dialect, a trigger that refuses an audit write of a namespace in it.
  virtual void create_audit_refusal() = 0;
  // Runs one catalogue statement; `what` names the row in a failure.
  void run(const sql::Statement& statement, const std::string& what) const {
    auto r = sql().with_connection([&](SqlSession& c) { return sqlstore::exec(c, statement); });
    ASSERT_TRUE(r) << what << ": " << r.error().message();
  }
  // Another store on the same data, of the store kind `Backend` that
  // `opened` holds: a store of its own connections, for a second process or
  // a store that runs alongside the harness's.
  template <typename Backend>
  static std::optional<Storage> another_store(Result<Backend> opened) {
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return std::nullopt;
    return Storage(std::make_shared<const Backend>(std::move(*opened)));
  }

  std::shared_ptr<FaultPlan> faults_ = std::make_shared<FaultPlan>();

 private:
  bool refusing_audit_ = false;
};

// The checks only a SQL store answers (its statements, its sessions, the
// primitives it offers callers inside their own transaction), run on both
// SQL stores: a family like the others, with the SQL harness in hand.
class SqlStoreConformance : public ::testing::TestWithParam<HarnessFactory> {
 protected:
  void SetUp() override {
    h_ = GetParam().make();
    sql_h_ = dynamic_cast<SqlHarness*>(h_.get());
    ASSERT_NE(sql_h_, nullptr) << GetParam().name << " is not a SQL store";
  }
  SqlHarness& h() { return *sql_h_; }
  const Storage& store() { return h_->store(); }
  const SqlStore& sql() { return sql_h_->sql(); }

 private:
  std::unique_ptr<StoreHarness> h_;
  SqlHarness* sql_h_ = nullptr;
};

}  // namespace tarvon::conformance
