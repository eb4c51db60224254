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
#include "core/storage/conformance/retention_records.h"
#include "core/storage/conformance/sql_harness.h"
#include "core/sql/catalog_jobs.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/render.h"
#include "core/storage/sqlstore/claim_fence.h"
#include "core/storage/sqlstore/sql_store.h"
#include "core/testing/job_fixtures.h"
#include "core/testing/sample_records.h"
#include "core/testing/test_support.h"

namespace tarvon::conformance {
namespace {

using testing::pending_job;

uint64_t store_ok(const Result<uint64_t>& r, const char* what) {
  EXPECT_TRUE(r) << what << ": " << r.error().message();
  return r.value_or(~uint64_t{0});
}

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
  auto written = store.with_immediate_transaction([&](SqlSession& c) -> Result<void> {
    c.set_faults(faults);
    auto out = SqlStore::enqueue_batch_tx(c, jobs, depends_on);
    c.set_faults(nullptr);  // the session goes back to the pool
    return out;
  });
  if (!written) return fail(std::move(written.error()));
  return jobs;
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

// A job whose edge was written without the blocked mark (by a build that
// kept none, or by hand) is found waiting when a claim meets it: that claim
// marks it blocked and takes the job behind it instead, later claims no
// longer read it, and the completion of its dependency releases it.
TEST_P(SqlStoreConformance, AClaimBlocksAJobFoundWaitingAndItsDependencyReleasesIt) {
  h().put_job(pending_job("dep", "other", 100));
  Job waiting = pending_job("waiting", "q", 100, 5);
  waiting.has_deps = true;
  h().put_job(waiting);
  h().put_job(pending_job("free", "q", 200));
  auto edge = sql().with_connection([](SqlSession& c) {
    return sqlstore::exec(c, sql::job_dependencies_insert({"edge-1", "waiting", "dep"}));
  });
  ASSERT_TRUE(edge) << edge.error().message();
  auto blocked = [&] {
    return h().number("SELECT count(*) FROM jobs WHERE blocked AND id = ?", {db::Bind::text("waiting")});
  };
  EXPECT_EQ(blocked(), 0.0);

  auto first = store().claim_due_jobs({"q"}, 10'000, kNoNs, 1, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->claimed.size(), 1u);
  EXPECT_EQ(first->claimed[0].id, "free");
  EXPECT_EQ(blocked(), 1.0);
  EXPECT_EQ(h().live_row("waiting")->status, JobStatus::Pending);

  auto dep = store().claim_due_jobs({"other"}, 10'000, kNoNs, 1, {});
  ASSERT_TRUE(dep) << dep.error().message();
  ASSERT_EQ(dep->claimed.size(), 1u);
  ASSERT_TRUE(store().complete_job("dep", std::nullopt, kNoNs));
  EXPECT_EQ(blocked(), 0.0);
  auto released = store().claim_due_jobs({"q"}, 10'000, kNoNs, 1, {});
  ASSERT_TRUE(released) << released.error().message();
  ASSERT_EQ(released->claimed.size(), 1u);
  EXPECT_EQ(released->claimed[0].id, "waiting");
}

// Each purge step of a SQL store is one batch, a transaction of its own that
// deletes at most 500 rows and says how many it deleted, which is what tells
// the loop to go on.
TEST_P(SqlStoreConformance, RetentionSingleBatchesTakeAtMostTheirLimitInOrder) {
  const SqlStore* sql = &this->sql();
  std::vector<AuditRecord> records;
  for (int i = 0; i < 1234; ++i) {
    records.push_back(testing::audit_record("audit-" + std::to_string(10000 + i), "op", "acme", 10));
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
  put_row_cap_scenario(h());
  PurgeBatchArgs trim;
  trim.ns = "acme";
  trim.rows = 29;
  EXPECT_EQ(store_ok(sql->purge_batch(PurgeMember::TrimArchived, trim), "trim_archived_batch"), 29u);
  EXPECT_EQ(store_ok(sql->purge_batch(PurgeMember::TrimDead, trim), "trim_dead_batch"), 29u);
  expect_row_cap_scenario_trimmed(h());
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
      std::vector<Job> jobs = {first, second};
      const std::vector<std::vector<std::string>> depends_on = {{}, second_request.depends_on};
      if (auto written = SqlStore::enqueue_batch_tx(c, jobs, depends_on); !written) return fail(std::move(written.error()));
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


// An enqueue with a dependency writes the job's row (its payload lent to
// the session) and the edge in one transaction: a fault at either row or at
// the COMMIT leaves neither, and the store goes on.
TEST_P(SqlStoreConformance, EnqueueWithADependencyWritesNothingWhenAStatementOrItsCommitFails) {
  const db::Dialect d = dialect_of(sql());
  const auto prefix = [&](const sql::Statement& s) {
    const std::string text = sql::render(s, d).sql;
    return text.substr(0, text.find(" ("));
  };
  struct Case {
    const char* name;
    std::string needle;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"busy on the job's row", prefix(sql::jobs_insert(sql::jobs_insert_row(pending_job("x")))), Fault::Busy},
      {"connection lost at the edge",
       prefix(sql::job_dependencies_insert({"e", "x", "dep"})), Fault::ConnectionLost},
      {"busy on the commit", "COMMIT", Fault::Busy},
  };
  h().put_job(pending_job("dep"));
  EnqueueRequest r = depending({"dep"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h().faults().arm(c.needle, c.fault);
    auto out = store().enqueue({r});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(h().unfired_faults(), 0u);
    EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 1);  // the dependency alone
    EXPECT_EQ(h().count_records(Records::Dependencies, std::nullopt), 0);
  }
  auto again = store().enqueue({r});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(h().live_row(again->front().id)->payload, "p");
  EXPECT_EQ(h().count_records(Records::Dependencies, again->front().id), 1);
}

// The execution fence inside a caller's transaction: adopting writes the
// attempt's missing claim (at the instant given, with the epoch given or
// none), which from then on fences the other owners out.
Result<std::optional<std::string>> fence_in_tx(const SqlStore& store, const std::string& id, const std::string& owner,
                                               int32_t attempt, std::optional<int64_t> epoch) {
  return store.with_immediate_transaction([&](SqlSession& c) {
    return check_execution_fence(c, id, owner, attempt, epoch, std::nullopt, true, 4242);
  });
}

TEST_P(SqlStoreConformance, AdoptingTheFenceWritesTheMissingClaimForTheAttempt) {
  Job job = testing::running_job("a", 1, 1);
  job.ns = "n";
  h().put_job(job);
  auto passed = fence_in_tx(sql(), "a", "w1", 1, 99);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(*passed, std::optional<std::string>("n"));
  const auto claim = h().claim_record("a");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->owner, "w1");
  EXPECT_EQ(claim->claimed_at, 4242);
  EXPECT_EQ(claim->epoch, 99);
  // From now on the adopted claim fences the others out.
  auto other = fence_in_tx(sql(), "a", "w2", 1, 99);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "execution claim lost for job a");
  EXPECT_TRUE(fence_in_tx(sql(), "a", "w1", 1, std::nullopt));  // no epoch given: the owner decides

  h().put_job(testing::running_job("b", 1, 0));
  ASSERT_TRUE(fence_in_tx(sql(), "b", "w1", 0, std::nullopt));
  const auto without = h().claim_record("b");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->owner, "w1");
  EXPECT_EQ(without->epoch, std::nullopt);
}

// ---------------------------------------------------------------------------
// Rows as a SQL store keeps them, and rows no operation writes.

// A bucket's row keeps the capacity and rate of the call that made it; the
// level and the refill instant move with each take.
TEST_P(SqlStoreConformance, TokenBucketRowKeepsTheFirstCapacityAndRate) {
  auto take_at = [&](int64_t now, double max_tokens, double rate, uint32_t cost) {
    auto r = sql().with_immediate_transaction(
        [&](SqlSession& c) { return SqlStore::take_tokens_tx(c, "k", max_tokens, rate, now, cost); });
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  auto column = [&](const std::string& name) {
    return h().number("SELECT " + name + " FROM rate_limits WHERE key = ?", {db::Bind::text("k")});
  };
  EXPECT_TRUE(take_at(1000, 10, 3, 1));
  EXPECT_EQ(column("tokens"), 9);
  EXPECT_EQ(column("max_tokens"), 10);
  EXPECT_EQ(column("refill_rate"), 3);
  EXPECT_EQ(column("last_refill"), 1000);
  EXPECT_TRUE(take_at(1005, 2, 7, 1));
  EXPECT_EQ(column("tokens"), 1);
  EXPECT_EQ(column("max_tokens"), 10);
  EXPECT_EQ(column("refill_rate"), 3);
  EXPECT_EQ(column("last_refill"), 1005);
}

// Pausing again keeps the queue's one row and stamps the later instant; a
// row left unpaused is not listed, and pausing that queue reuses it.
TEST_P(SqlStoreConformance, PauseKeepsOneRowPerQueueWithTheLatestInstant) {
  auto pause_at = [&](int64_t now) {
    return sql().with_immediate_transaction(
        [&](SqlSession& c) { return SqlStore::pause_queue_tx(c, "q", std::string("ns"), now); });
  };
  ASSERT_TRUE(pause_at(100));
  ASSERT_TRUE(pause_at(200));
  EXPECT_EQ(h().number("SELECT count(*) FROM queue_state"), 1);
  EXPECT_EQ(h().number("SELECT paused_at FROM queue_state"), 200);
  EXPECT_EQ(h().number("SELECT count(*) FROM queue_state WHERE paused = ?", {db::Bind::boolean(true)}), 1);

  h().exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', ?, 1)", {db::Bind::boolean(false)});
  EXPECT_EQ(store().list_paused_queues(std::nullopt), std::vector<std::string>{});
  ASSERT_TRUE(store().pause_queue("idle", std::nullopt));
  EXPECT_EQ(store().list_paused_queues(std::nullopt), (std::vector<std::string>{"idle"}));
  EXPECT_EQ(h().number("SELECT count(*) FROM queue_state WHERE queue_name = 'idle'"), 1);
}

// A setting's row carries the instant of its last write.
TEST_P(SqlStoreConformance, SettingWritesStampUpdatedAt) {
  const int64_t before = now_unix_ms();
  ASSERT_TRUE(store().set_setting_if("k", std::nullopt, "v"));
  EXPECT_GE(h().number("SELECT updated_at FROM dashboard_settings WHERE key = 'k'").value_or(0),
            static_cast<double>(before));
}

// Only the exact status text "draining" reads as a drain request.
TEST_P(SqlStoreConformance, OnlyTheExactDrainingStatusCountsAsADrain) {
  ASSERT_TRUE(store().take_worker_entry(testing::bare_worker_registration("w"), std::nullopt));
  h().exec("UPDATE workers SET status = 'Draining' WHERE worker_id = 'w'", {});
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt, std::nullopt).value(), std::optional<bool>(false));
  h().exec("UPDATE workers SET status = 'draining' WHERE worker_id = 'w'", {});
  EXPECT_EQ(store().worker_heartbeat("w", std::nullopt, std::nullopt).value(), std::optional<bool>(true));
}

// A unique enqueue whose insert meets the unique index on every attempt (a
// holder the lookup could not see, planted by a trigger before each insert)
// gives up with its own message and stores nothing.
TEST_P(SqlStoreConformance, UniqueEnqueueContendedOnEveryAttemptGivesUp) {
  if (dialect_of(sql()) == db::Dialect::Postgres) {
    h().exec("CREATE FUNCTION plant_holder() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
             "INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, unique_key) VALUES "
             "('shadow', 'q', 't', decode('00', 'hex'), 0, 1, 1, 'k'); RETURN NEW; END $f$",
             {});
    h().exec("CREATE TRIGGER clash BEFORE INSERT ON jobs FOR EACH ROW WHEN (NEW.unique_key = 'k' AND "
             "NEW.id <> 'shadow') EXECUTE FUNCTION plant_holder()",
             {});
  } else {
    h().exec("CREATE TRIGGER clash BEFORE INSERT ON jobs WHEN NEW.unique_key = 'k' AND NEW.id != 'shadow' BEGIN "
             "INSERT INTO jobs (id, queue, task_name, payload, status, created_at, scheduled_at, unique_key) VALUES "
             "('shadow', 'q', 't', x'00', 0, 1, 1, 'k'); END",
             {});
  }
  EnqueueRequest keyed = request();
  keyed.unique_key = "k";
  auto single = store().enqueue_unique({keyed});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "enqueue_unique: unique key contended across retries");
  auto batch = store().enqueue_unique_batch({request(), keyed});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "enqueue_unique_batch: unique key contended across retries");
  EXPECT_EQ(h().count_records(Records::Jobs, std::nullopt), 0);
}

// ---------------------------------------------------------------------------
// Which tables a read touches: each read asks only the tables that can hold
// what it wants, so a table taken away shows every statement that reaches
// it.

void drop_sql_table(SqlHarness& h, const SqlStore& sql, const std::string& table) {
  const bool pg = dialect_of(sql) == db::Dialect::Postgres;
  h.exec("DROP TABLE " + table + (pg ? " CASCADE" : ""), {});
}

TEST_P(SqlStoreConformance, ListingByStatusReadsOnlyTheTableThatHoldsIt) {
  Job live = pending_job("pending", "default", 30);
  live.created_at = 30;
  h().put_job(live);
  drop_sql_table(h(), sql(), "archived_jobs");
  JobFilters pending;
  pending.status = JobStatus::Pending;
  auto page = store().list_jobs_filtered(pending, 10, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  auto after = store().list_jobs_filtered_after(pending, 10, std::nullopt);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  JobFilters running;
  running.status = JobStatus::Running;
  auto none = store().list_jobs_filtered(running, 10, 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto both = store().list_jobs_filtered({}, 10, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), CoreError::Kind::Storage);
}

TEST_P(SqlStoreConformance, ListingStopsAtAFailedFirstPage) {
  drop_sql_table(h(), sql(), "jobs");
  auto r = store().list_jobs_filtered_after({}, 5, std::nullopt);
  ASSERT_TRUE(testing_support::failed_with(r, CoreError::Kind::Storage, "jobs"));
}

TEST_P(SqlStoreConformance, KeysetListingBelowOneJobSendsNoQuery) {
  drop_sql_table(h(), sql(), "jobs");
  drop_sql_table(h(), sql(), "archived_jobs");
  for (int64_t limit : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto r = store().list_jobs_filtered_after({}, limit, JobCursor{5, "x"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    auto a = store().list_archived_after(limit, std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(a->empty());
  }
}

TEST_P(SqlStoreConformance, ALiveJobIsReadWithoutTouchingTheArchive) {
  h().put_job(pending_job("here"));
  drop_sql_table(h(), sql(), "archived_jobs");
  auto here = store().get_job("here", std::nullopt);
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_TRUE(*here);
  auto missing = store().get_job("elsewhere", std::nullopt);
  ASSERT_TRUE(testing_support::failed_with(missing, CoreError::Kind::Storage, "archived_jobs"));
}

TEST_P(SqlStoreConformance, ANamespaceMissSendsNoDependencyQuery) {
  drop_sql_table(h(), sql(), "job_dependencies");
  auto scoped = store().get_dependents("ghost", "a");
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_TRUE(scoped->empty());
  auto unscoped = store().get_dependents("ghost", std::nullopt);
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().kind(), CoreError::Kind::Storage);
}
}  // namespace
}  // namespace tarvon::conformance
