// What only a SQL store answers, on both SQL stores: the statements one
// call sends and the primitives a SQL store offers callers inside their own
// transaction. The behaviour every store shares is asserted in the families
// of the conformance suite; these checks reach under the front to a SQL
// store's sessions, its single purge batches and its transaction bodies.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/conformance/enqueue_requests.h"
#include "core/base/clock.h"
#include "core/db/fault_plan.h"
#include "core/storage/build_job.h"
#include "core/storage/conformance/sql_harness.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/render.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/testing/run_fixtures.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;

uint64_t store_ok(const Result<uint64_t>& r, const char* what) {
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  return r.value_or(~uint64_t{0});
}

Job store_archived_job(const std::string& id, int64_t completed_at, const std::optional<std::string>& ns) {
  Job j = pending_job(id);
  j.status = JobStatus::Complete;
  j.completed_at = completed_at;
  j.ns = ns;
  return j;
}

DeadJobEntry store_dead_entry(const std::string& id, int64_t failed_at, const std::optional<std::string>& ns) {
  DeadJobEntry e;
  e.id = id;
  e.original_job_id = "orig-" + id;
  e.queue = "q";
  e.task_name = "t";
  e.error = "boom";
  e.failed_at = failed_at;
  e.ns = ns;
  return e;
}

bool store_has_archived(SqlHarness& h, const std::string& id) { return h.archived_row(id).has_value(); }
bool store_has_dead(SqlHarness& h, const std::string& id) { return h.count_records(Records::DeadLetters, "orig-" + id) == 1; }

// The batch body of a SQL store runs on one of its own sessions here, with
// the jobs built up front: only so can a member name another member's id
// (the front mints ids inside the call), and only so can a test fail one
// chosen statement of the batch.
db::Dialect dialect_of(const SqlStore& store) {
  auto d = store.with_connection([](SqlSession& c) -> Result<db::Dialect> { return c.dialect(); });
  EXPECT_TRUE(d) << d.error().message();
  return d.value_or(db::Dialect::Sqlite);
}

Result<std::vector<Job>> write_batch(const SqlStore& store, const std::vector<Job>& jobs,
                                     const std::vector<std::vector<std::string>>& depends_on,
                                     const std::shared_ptr<FaultPlan>& faults = nullptr) {
  const std::vector<std::optional<TopicOrigin>> origins(jobs.size());
  return store.with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<Job>> {
    c.set_faults(faults);
    auto out = SqlStore::enqueue_batch_tx(c, jobs, depends_on, origins);
    c.set_faults(nullptr);  // the session goes back to the pool
    return out;
  });
}

// What marks one insert group of a batch in the statements a store sends:
// PostgreSQL writes a group as one multi-row INSERT; SQLite, whose INSERT
// takes one row, as a savepoint of single-row inserts (opened and released,
// two statements naming the savepoint).
struct GroupMark {
  std::string needle;
  int matches_per_group;
};

GroupMark group_mark(db::Dialect d) {
  if (d == db::Dialect::Postgres) {
    const std::string insert = sql::render(sql::jobs_insert(sql::jobs_insert_row(pending_job("x"))), d).sql;
    return {insert.substr(0, insert.find(" (")), 1};
  }
  return {"SAVEPOINT", 2};
}

// 120 rows go in three groups (50, 50, 20): a fault armed on the fourth
// group never fires; one on the second or the third group fails the batch
// and leaves nothing, the first group included.
TEST_P(SqlStoreConformance, EnqueueBatchWritesGroupsOfFiftyAllOrNothing) {
  const SqlStore* sql = &this->sql();
  const GroupMark mark = group_mark(dialect_of(*sql));
  const auto build = [] {
    std::vector<Job> jobs;
    for (int i = 0; i < 120; ++i) jobs.push_back(build_job(request("t" + std::to_string(i))));
    return jobs;
  };
  for (const int group : {2, 3}) {
    SCOPED_TRACE("fault in group " + std::to_string(group));
    auto plan = std::make_shared<FaultPlan>();
    plan->arm(mark.needle, Fault::Busy, (group - 1) * mark.matches_per_group);
    auto out = write_batch(*sql, build(), {}, plan);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(plan->pending(), 0u);
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  }
  auto plan = std::make_shared<FaultPlan>();
  plan->arm(mark.needle, Fault::Busy, 3 * mark.matches_per_group);
  const std::vector<Job> jobs = build();
  auto out = write_batch(*sql, jobs, {}, plan);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(plan->pending(), 1u) << "a fourth group was written";
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 120);
  EXPECT_EQ(h().live_row(jobs[119].id)->task_name, "t119");
}

// A member may wait for another member of its batch, before or after it in
// the list, when both share a namespace: no read of the store is made for
// it, the edge is written, and the dependent is claimed only once the other
// completes. Across namespaces it is refused and the batch leaves nothing.
TEST_P(SqlStoreConformance, EnqueueBatchMemberWaitsForAnotherMember) {
  const SqlStore* sql = &this->sql();
  const db::Dialect d = dialect_of(*sql);
  const Job first = build_job(request("first"));

  EnqueueRequest other_ns = depending({first.id}, std::string("acme"));
  auto refused_out = write_batch(*sql, {build_job(other_ns), first}, {other_ns.depends_on, {}});
  ASSERT_FALSE(refused_out);
  EXPECT_EQ(refused_out.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(refused_out.error().message(), refused(first.id));
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);

  EnqueueRequest then = depending({first.id});
  then.task_name = "then";
  const Job dependent = build_job(then);
  ASSERT_TRUE(dependent.has_deps);
  auto no_reads = std::make_shared<FaultPlan>();
  no_reads->arm(sql::render(sql::jobs_by_id_select(first.id), d).sql, Fault::Busy);
  auto out = write_batch(*sql, {dependent, first}, {then.depends_on, {}}, no_reads);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(no_reads->pending(), 1u) << "a batch member was looked up in the store";
  auto deps = store().get_dependencies(dependent.id, kNoNs);
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_EQ(*deps, std::vector<std::string>{first.id});

  const int64_t later = now_unix_ms() + 60'000;
  auto claimed = store().claim_due_jobs({"default"}, later, kNoNs, 10, {});
  ASSERT_TRUE(claimed) << claimed.error().message();
  ASSERT_EQ(claimed->claimed.size(), 1u);
  EXPECT_EQ(claimed->claimed[0].id, first.id);
  ASSERT_TRUE(store().complete_job(first.id, std::nullopt, kNoNs));
  auto next = store().claim_due_jobs({"default"}, later, kNoNs, 10, {});
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_EQ(next->claimed.size(), 1u);
  EXPECT_EQ(next->claimed[0].id, dependent.id);
}

// Each purge step of a SQL store is one batch, a transaction of its own that
// deletes at most 500 rows and says how many it deleted, which is what tells
// the loop to go on.
TEST_P(SqlStoreConformance, RetentionSingleBatchesTakeAtMostTheirLimitInOrder) {
  const SqlStore* sql = &this->sql();
  std::vector<AuditRecord> records;
  for (int i = 0; i < 1234; ++i) {
    AuditRecord r;
    r.id = "audit-" + std::to_string(10000 + i);
    r.ns = "acme";
    r.at_ms = 10;
    r.operation = "op";
    records.push_back(r);
  }
  ASSERT_TRUE(store().append_audit_records(records));
  PurgeBatchArgs audit_args;
  audit_args.instant = 500;
  audit_args.ns = "acme";
  for (const uint64_t expected : {500u, 500u, 234u, 0u}) {
    EXPECT_EQ(store_ok(sql->purge_batch(PurgeMember::AuditLog, audit_args), "purge_audit_log_batch"), expected);
  }
  EXPECT_TRUE(h().audit_records().empty());

  // Archived jobs go through the cascade; the dead letters by id. Both
  // trims take the oldest of the scope, ties broken by id.
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    h().put_archived(store_archived_job("a-" + n, 1000 + i / 2, std::string("acme")));
    h().put_dead_letter(store_dead_entry("d-" + n, 1000 + i / 2, std::string("acme")));
  }
  h().put_archived(store_archived_job("a-default", 1, std::nullopt));
  h().put_dead_letter(store_dead_entry("d-default", 1, std::nullopt));
  PurgeBatchArgs trim;
  trim.ns = "acme";
  trim.rows = 29;  // the 29th oldest shares its time with the 30th
  EXPECT_EQ(store_ok(sql->purge_batch(PurgeMember::TrimArchived, trim), "trim_archived_batch"), 29u);
  EXPECT_EQ(store_ok(sql->purge_batch(PurgeMember::TrimDead, trim), "trim_dead_batch"), 29u);
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(100 + i);
    EXPECT_EQ(store_has_archived(h(), "a-" + n), i >= 29) << n;
    EXPECT_EQ(store_has_dead(h(), "d-" + n), i >= 29) << n;
  }
  EXPECT_TRUE(store_has_archived(h(), "a-default"));
  EXPECT_TRUE(store_has_dead(h(), "d-default"));
}

// The enqueue primitive of a SQL store runs inside the caller's own write
// transaction: the jobs commit with the caller's other writes of the same
// transaction, or roll back with them. Here the other write is a setting.
TEST_P(SqlStoreConformance, EnqueueBatchTxCommitsAndRollsBackWithTheCallersTransaction) {
  const EnqueueRequest first_request = request("first");
  EnqueueRequest second_request = request("second");
  for (const bool fail_after : {true, false}) {
    SCOPED_TRACE(fail_after ? "a later write of the transaction fails" : "the transaction commits");
    const Job first = build_job(first_request);
    second_request.depends_on = {first.id};
    const Job second = build_job(second_request);
    auto out = sql().with_immediate_transaction([&](SqlSession& c) -> Result<std::vector<Job>> {
      auto jobs = SqlStore::enqueue_batch_tx(c, {first, second}, {{}, second_request.depends_on}, {{}, {}});
      if (!jobs) return jobs;
      auto noted = sqlstore::exec(c, sql::dashboard_settings_upsert_on_key({"node", first.id, now_unix_ms()}));
      if (!noted) return fail(std::move(noted.error()));
      if (fail_after) return fail(CoreError::storage("the caller's later write failed"));
      return jobs;
    });
    auto setting = store().get_setting("node");
    ASSERT_TRUE(setting) << setting.error().message();
    if (fail_after) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), "the caller's later write failed");
      EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
      EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
      EXPECT_EQ(*setting, std::nullopt);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 2);
    EXPECT_EQ(h().live_row(second.id)->task_name, "second");
    EXPECT_EQ(*setting, std::optional<std::string>(first.id));
    auto deps = store().get_dependencies(second.id, kNoNs);
    ASSERT_TRUE(deps) << deps.error().message();
    EXPECT_EQ(*deps, std::vector<std::string>{first.id});
  }
}

// Faults reach every session of both SQL stores: a statement chosen by its
// text fails as its driver would fail it, and the transaction around it
// takes nothing.
TEST_P(SqlStoreConformance, ArmedFaultsReachEveryStatementOfTheStore) {
  const db::Dialect d = dialect_of(sql());
  struct Case {
    const char* name;
    std::string needle;
    Fault fault;
  };
  const std::string insert = sql::render(sql::jobs_insert(sql::jobs_insert_row(pending_job("x"))), d).sql;
  const std::vector<Case> cases = {
      {"busy on the insert", insert.substr(0, insert.find(" (")), Fault::Busy},
      {"connection lost on the insert", insert.substr(0, insert.find(" (")), Fault::ConnectionLost},
      {"busy on the commit", "COMMIT", Fault::Busy},
      {"connection lost on the commit", "COMMIT", Fault::ConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h().faults().arm(c.needle, c.fault);
    auto out = store().enqueue({request()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
  }
  auto out = store().enqueue({request()});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);
}

}  // namespace
}  // namespace tarvon::conformance
