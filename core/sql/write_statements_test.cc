// The write statements run on a real SQLite database (tables made here with
// the columns and keys the statements rely on), plus the bind numbering and
// column counts of the PostgreSQL forms.
#include <gtest/gtest.h>

#include "core/testing/sample_records.h"
#include "core/testing/test_db.h"
#include "core/sql/delete_statements.h"
#include "core/sql/insert_statements.h"
#include "core/sql/job_insert_rows.h"
#include "core/sql/render.h"
#include "core/sql/update_statements.h"

namespace tarvon::sql {
namespace {

// Runs the job store's write statements against SQLite and checks the changed-row count and the
// stored values, then renders the PostgreSQL forms without a database and checks their text and
// binds. In the SQLite tests the steps run in order on shared rows, so a later expectation depends
// on what the earlier statements left behind. Setup steps use ASSERT where the rest would be
// meaningless without them. The tables must keep the column names and keys the statements use,
// because upserts need a matching primary key to conflict on.
constexpr const char* kSchema = R"(
CREATE TABLE jobs (id TEXT PRIMARY KEY, queue TEXT NOT NULL, task_name TEXT NOT NULL, payload BLOB NOT NULL,
  status INTEGER NOT NULL, priority INTEGER NOT NULL, created_at INTEGER NOT NULL, scheduled_at INTEGER NOT NULL,
  started_at INTEGER, completed_at INTEGER, retry_count INTEGER NOT NULL, max_retries INTEGER NOT NULL, result BLOB,
  error TEXT, timeout_ms INTEGER NOT NULL, unique_key TEXT, progress INTEGER, metadata TEXT, notes TEXT,
  cancel_requested INTEGER NOT NULL DEFAULT 0, expires_at INTEGER, result_ttl_ms INTEGER, namespace TEXT,
  has_deps INTEGER NOT NULL DEFAULT 0, topic TEXT, subscription_name TEXT, debounce_key TEXT, enqueued_by TEXT);
CREATE TABLE topics (name TEXT PRIMARY KEY, mode TEXT NOT NULL, retention_ms INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE topic_subscriptions (topic TEXT NOT NULL, subscription_name TEXT NOT NULL, task_name TEXT NOT NULL,
  queue TEXT NOT NULL, active INTEGER NOT NULL, durable INTEGER NOT NULL, owner_worker_id TEXT,
  created_at INTEGER NOT NULL, priority INTEGER, max_retries INTEGER, timeout_ms INTEGER, mode TEXT NOT NULL,
  cursor TEXT, PRIMARY KEY (topic, subscription_name));
CREATE TABLE topic_deliveries (topic TEXT NOT NULL, subscription_name TEXT NOT NULL, message_id TEXT NOT NULL,
  acked INTEGER NOT NULL, attempts INTEGER NOT NULL, lease_expires_at INTEGER NOT NULL,
  delivered_at INTEGER NOT NULL, PRIMARY KEY (topic, subscription_name, message_id));
CREATE TABLE periodic_tasks (name TEXT NOT NULL, task_name TEXT NOT NULL, cron_expr TEXT NOT NULL, args BLOB,
  kwargs BLOB, queue TEXT NOT NULL, enabled INTEGER NOT NULL, last_run INTEGER, next_run INTEGER NOT NULL,
  timezone TEXT, namespace TEXT);
CREATE TABLE dashboard_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE job_dependencies (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, depends_on_job_id TEXT NOT NULL);
CREATE TABLE circuit_breakers (task_name TEXT PRIMARY KEY, state INTEGER NOT NULL, failure_count INTEGER NOT NULL,
  last_failure_at INTEGER, opened_at INTEGER, half_open_at INTEGER, threshold INTEGER NOT NULL,
  window_ms INTEGER NOT NULL, cooldown_ms INTEGER NOT NULL, half_open_max_probes INTEGER NOT NULL,
  half_open_success_rate REAL NOT NULL, half_open_probe_count INTEGER NOT NULL DEFAULT 0,
  half_open_success_count INTEGER NOT NULL DEFAULT 0, half_open_failure_count INTEGER NOT NULL DEFAULT 0);
)";

// The settings of the breaker rows the upsert tests write.
constexpr BreakerSettings kBreakerSettings{
    .window_ms = 60000, .cooldown_ms = 30000, .half_open_success_rate = 0.5, .threshold = 5, .half_open_max_probes = 2};

// GoogleTest builds a new fixture object for each test, so db_ is shared by the steps of one test
// but not between tests.
class SqliteWriteTest : public ::testing::Test {
 protected:
  // The schema uses plain CREATE TABLE, which fails on an existing table, so it has to run exactly
  // once per database, before the test body.
  void SetUp() override { db_.exec(kSchema); }

  // Runs the statement as the SQLite backend would; returns the changed rows.
  int run(const Statement& s) {
    // A failed statement is reported with its SQL but does not stop the test. The count has to be
    // read straight afterwards, before another write replaces it.
    EXPECT_EQ(db_.run(s), 0) << render(s, Dialect::Sqlite).sql;
    return db_.changes();
  }

  // Results are compared as text, so the tests join columns with || into one value. In SQLite a
  // NULL operand makes the whole join NULL, hence the coalesce calls around columns that may be
  // NULL.
  std::string query(const std::string& sql) { return db_.query(sql); }

  testing_support::SqliteTestDb db_;
};

// The namespace is set so that tests can tell a matching one from another; a test that needs the
// default scope has to reset it.
Job write_job(const std::string& id) {
  Job r = testing::minimal_job(id);
  r.payload = "p";
  r.ns = "ns-a";
  return r;
}

TEST_F(SqliteWriteTest, ClaimHappensOnceAndRetryCountsUp) {
  ASSERT_EQ(run(jobs_insert(jobs_insert_row(write_job("j1")))), 1);
  EXPECT_EQ(query("SELECT cancel_requested || has_deps || retry_count FROM jobs"), "000");
  EXPECT_EQ(run(jobs_claim_update("j1", 500)), 1);
  // The first claim set status 1, so the guard on status 0 no longer matches. The next query
  // confirms that started_at stayed at 500 and did not become 600.
  EXPECT_EQ(run(jobs_claim_update("j1", 600)), 0);
  EXPECT_EQ(query("SELECT status || ':' || started_at FROM jobs"), "1:500");
  EXPECT_EQ(run(jobs_retry_update("j1", 900, std::string("other"))), 0);
  EXPECT_EQ(run(jobs_retry_update("j1", 900, std::string("ns-a"))), 1);
  // The job is already pending here, yet the retry still applies because it has no status guard.
  // Both successful retries count, giving retry_count 2 and the later scheduled_at, 950.
  EXPECT_EQ(run(jobs_retry_update("j1", 950, std::nullopt)), 1);
  EXPECT_EQ(query("SELECT status || ':' || retry_count || ':' || scheduled_at FROM jobs"), "0:2:950");
  // The fallback word comes back only if all three columns are NULL; started_at was 500 after the
  // claim.
  EXPECT_EQ(query("SELECT coalesce(started_at, completed_at, error, 'cleared') FROM jobs"), "cleared");
  EXPECT_EQ(run(jobs_cancel_request_update("j1", std::nullopt)), 0);  // pending: not flagged
  EXPECT_EQ(run(jobs_by_id_delete("j1")), 1);
}

TEST_F(SqliteWriteTest, CursorOnlyMovesForward) {
  // The values are positional and follow the column order of topic_subscriptions, ending with mode
  // and an absent cursor. Neighbouring strings can be swapped without a compile error.
  SubEntry s{"t", "s", "task", "q", true, true, {}, 1, {}, {}, {}, "log", {}};
  ASSERT_EQ(run(topic_subscriptions_upsert_on_subscription(s)), 1);
  // The stored cursor is still NULL, which the guard must accept explicitly since a comparison
  // with NULL is never true. After that only a strictly greater value passes: 0001 and a repeated
  // 0002 change nothing, 0003 does. The column is TEXT, so the order is that of strings, and
  // equal-width ids keep it in step with the numbers.
  EXPECT_EQ(run(topic_subscriptions_cursor_update("t", "s", "0002")), 1);
  EXPECT_EQ(run(topic_subscriptions_cursor_update("t", "s", "0001")), 0);
  EXPECT_EQ(run(topic_subscriptions_cursor_update("t", "s", "0002")), 0);
  EXPECT_EQ(run(topic_subscriptions_cursor_update("t", "s", "0003")), 1);
  // Registering again keeps active, cursor and created_at.
  s.task_name = "task2";
  s.created_at = 99;
  s.active = false;
  EXPECT_EQ(run(topic_subscriptions_upsert_on_subscription(s)), 1);
  // The expected text reads task2, active 1, cursor 0003, created_at 1: of the values changed
  // above, only the task name was taken over.
  EXPECT_EQ(query("SELECT task_name || active || cursor || created_at FROM topic_subscriptions"), "task2100031");
}

TEST_F(SqliteWriteTest, TopicDeclaredAgainKeepsCreatedAt) {
  ASSERT_EQ(run(topics_upsert_on_name("t", {"fanout", {}, 10})), 1);
  ASSERT_EQ(run(topics_upsert_on_name("t", {"log", 5000, 20})), 1);
  EXPECT_EQ(query("SELECT mode || retention_ms || ':' || created_at FROM topics"), "log5000:10");
  // An absent retention is written as NULL over the stored 5000; it does not mean that the old
  // value is kept.
  ASSERT_EQ(run(topics_upsert_on_name("t", {"log", {}, 30})), 1);
  EXPECT_EQ(query("SELECT coalesce(retention_ms, 'none') FROM topics"), "none");
}

TEST_F(SqliteWriteTest, LeasingAgainRaisesAttemptsAndClearsAck) {
  const TopicDeliveriesInsertRow lease{"t", "s", "m1", false, 1, 100, 50};
  ASSERT_EQ(run(topic_deliveries_upsert_on_delivery(lease, 1)), 1);
  EXPECT_EQ(run(topic_deliveries_ack_update("t", "s", "m1")), 1);
  EXPECT_EQ(run(topic_deliveries_ack_update("t", "s", "m1")), 0);
  EXPECT_EQ(run(topic_deliveries_nack_update("t", "s", "m1")), 0);  // acked: untouched
  // The new lease carries attempts 1 again, but the stored count goes from 1 to 2. The lease and
  // delivery times are replaced and acked returns to 0, which is why the nack below now finds its
  // row.
  ASSERT_EQ(run(topic_deliveries_upsert_on_delivery({"t", "s", "m1", false, 1, 300, 200}, 1)), 1);
  EXPECT_EQ(query("SELECT acked || ':' || attempts || ':' || lease_expires_at || ':' || delivered_at FROM "
                  "topic_deliveries"),
            "0:2:300:200");
  EXPECT_EQ(run(topic_deliveries_nack_update("t", "s", "m1")), 1);
  EXPECT_EQ(query("SELECT lease_expires_at FROM topic_deliveries"), "0");
}

TEST_F(SqliteWriteTest, PeriodicUpsertKeepsNextRunUnlessTheScheduleChanged) {
  PeriodicEntry row{"p", "task", "* * * * *", {}, {}, "q", true, {}, 1000, {}, {}};
  ASSERT_EQ(run(periodic_tasks_insert(row)), 1);
  struct Case {
    const char* cron;
    std::optional<std::string> tz;
    int64_t next_run;
    const char* stored;
  };
  // The cases are applied in order to one row, so each is compared with the cron and timezone the
  // previous one stored. For example, 5000 is ignored because the case before it already stored
  // Europe/Paris, leaving 4000. Reordering them changes the expected values.
  const Case cases[] = {
      {"* * * * *", std::nullopt, 2000, "1000"},       // unchanged: keeps next_run
      {"*/5 * * * *", std::nullopt, 3000, "3000"},     // new cron
      {"*/5 * * * *", "Europe/Paris", 4000, "4000"},   // stored NULL timezone, given one
      {"*/5 * * * *", "Europe/Paris", 5000, "4000"},   // unchanged again
      {"*/5 * * * *", "Asia/Tokyo", 6000, "6000"},     // two different timezones
      {"*/5 * * * *", std::nullopt, 7000, "7000"},     // stored timezone, absent one
  };
  for (const Case& c : cases) {
    const PeriodicEntry u{"p", "task", c.cron, {}, {}, "q", true, {}, c.next_run, c.tz, std::nullopt};
    EXPECT_EQ(run(periodic_tasks_upsert_update(u)), 1);
    EXPECT_EQ(query("SELECT next_run FROM periodic_tasks"), c.stored) << c.cron << " " << c.tz.value_or("-");
  }
  // The stored row has a NULL namespace, so the same name under ns-a is a different key and
  // nothing changes. The delete without a namespace then matches the NULL one.
  const PeriodicEntry other_ns{"p", "task", "x", {}, {}, "q", true, {}, 1, {}, std::string("ns-a")};
  EXPECT_EQ(run(periodic_tasks_upsert_update(other_ns)), 0);
  EXPECT_EQ(run(periodic_tasks_delete("p", std::nullopt)), 1);
}

TEST_F(SqliteWriteTest, SettingWrittenOnlyIfAbsent) {
  ASSERT_EQ(run(dashboard_settings_insert_ignore({"k", "v1", 1})), 1);
  EXPECT_EQ(run(dashboard_settings_insert_ignore({"k", "v2", 2})), 0);
  // The stored value is still v1, since the second insert was ignored. Expecting another value
  // changes no row; expecting v1 succeeds.
  EXPECT_EQ(run(dashboard_settings_compare_and_set_update("k", "nope", "v3", 3)), 0);
  EXPECT_EQ(run(dashboard_settings_compare_and_set_update("k", "v1", "v3", 3)), 1);
  ASSERT_EQ(run(dashboard_settings_upsert_on_key({"k", "v4", 4})), 1);
  EXPECT_EQ(query("SELECT value || updated_at FROM dashboard_settings"), "v44");
}

TEST_F(SqliteWriteTest, EphemeralReaperWithNoLiveWorkers) {
  // Only the first element spells out the tuple type; the braced ones after it convert to it. Each
  // row differs from old-owned in one respect that should save it: its age, a missing owner, or an
  // owner that is listed as live.
  for (const auto& [name, owner, created] :
       {std::tuple<const char*, std::optional<std::string>, int64_t>{"old-owned", "w1", 10},
        {"young-owned", "w1", 1000},
        {"unowned", std::nullopt, 10},
        {"live-owner", "w2", 10}}) {
    ASSERT_EQ(run(topic_subscriptions_upsert_on_subscription({"t", name, "task", "q", true, false, owner, created,
                                                               {}, {}, {}, "fanout", {}})),
              1);
  }
  // With cutoff 500 and w2 live, only old-owned goes: its owner w1 is not listed and it was
  // created at 10.
  EXPECT_EQ(run(topic_subscriptions_ephemeral_delete({"w2"}, 500)), 1);
  EXPECT_EQ(query("SELECT group_concat(n) FROM (SELECT subscription_name AS n FROM topic_subscriptions ORDER BY 1)"),
            "live-owner,unowned,young-owned");
  // An empty list means that no worker is alive, so live-owner is now removed as well. The unowned
  // row must still survive, although in SQLite NULL NOT IN an empty list is true, and young-owned
  // stays because 1000 is past the cutoff.
  EXPECT_EQ(run(topic_subscriptions_ephemeral_delete({}, 500)), 1);
  EXPECT_EQ(query("SELECT count(*) FROM topic_subscriptions"), "2");
}

TEST_F(SqliteWriteTest, DependencyRowsGoEitherWay) {
  ASSERT_EQ(run(job_dependencies_insert({"d1", "live", "gone"})), 1);
  ASSERT_EQ(run(job_dependencies_insert({"d2", "gone", "other"})), 1);
  ASSERT_EQ(run(job_dependencies_insert({"d3", "live", "other"})), 1);
  // An empty id list must delete nothing rather than lose its filter and empty the table.
  EXPECT_EQ(run(job_dependencies_by_job_ids_delete({})), 0);
  // d1 names the job as its dependency and d2 as the dependent, so both go; d3 mentions it on
  // neither side.
  EXPECT_EQ(run(job_dependencies_by_job_ids_delete({"gone"})), 2);
  EXPECT_EQ(query("SELECT id FROM job_dependencies"), "d3");
}

// A breaker's upsert writes the whole record: an absent instant is NULL.
TEST_F(SqliteWriteTest, ABreakersUpsertClearsAbsentInstants) {
  CircuitBreakerState b{kBreakerSettings, "task", 1, 3, 10, 20, 30, 0, 0, 0};
  ASSERT_EQ(run(circuit_breakers_upsert_on_task_name(b)), 1);
  // The first upsert stored 20 here, so reading NULL afterwards proves that the column was
  // overwritten and not skipped. The count of 1 shows that the second upsert updated the same row.
  b.opened_at.reset();
  b.last_failure_at = 11;
  ASSERT_EQ(run(circuit_breakers_upsert_on_task_name(b)), 1);
  EXPECT_EQ(query("SELECT count(*) || ':' || coalesce(opened_at, 'null') || ':' || last_failure_at || ':' || "
                  "half_open_at FROM circuit_breakers"),
            "1:null:11:30");
}

// ---- PostgreSQL forms: counts and numbering ----

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would be counted too.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(PostgresWriteFormsTest, JobRowWithEveryOptionalAbsent) {
  Job r = write_job("j");
  r.ns.reset();
  const Rendered pg = render(jobs_insert(jobs_insert_row(r)), Dialect::Postgres);
  // PostgreSQL names all 23 columns and writes DEFAULT for the absent ones: 10 defaults plus 13
  // binds. SQLite has no DEFAULT keyword inside VALUES, so its form below names only the 13 bound
  // columns.
  EXPECT_EQ(count(pg.sql, "DEFAULT"), 10u);
  EXPECT_EQ(pg.binds.size(), 13u);
  // Each quoted identifier contributes two quote marks, so the count is halved to get names;
  // cutting at VALUES leaves out the rest of the statement.
  EXPECT_EQ(count(pg.sql.substr(0, pg.sql.find(" VALUES")), "\""), 2u * 24u);  // table + 23 columns
  const Rendered lite = render(jobs_insert(jobs_insert_row(r)), Dialect::Sqlite);
  EXPECT_EQ(count(lite.sql.substr(0, lite.sql.find(" VALUES")), "`"), 2u * 14u);  // table + 13 columns
  EXPECT_EQ(lite.binds.size(), 13u);
}

TEST(PostgresWriteFormsTest, BatchOfThreeFullJobsBinds69) {
  Job r = write_job("j");
  // These seven optionals, the namespace from write_job and the two topic fields from the origin
  // fill the 10 columns that are otherwise DEFAULT. Each row then binds 23 values, and three rows
  // bind 69.
  r.unique_key = r.metadata = r.notes = r.debounce_key = r.enqueued_by = "x";
  r.expires_at = r.result_ttl_ms = 5;
  const JobsInsertRow row = jobs_insert_row(r, TopicOrigin{"x", "x"});
  const Rendered pg = render(jobs_batch_insert(std::vector<JobsInsertRow>{row, row, row}), Dialect::Postgres);
  EXPECT_EQ(pg.binds.size(), 69u);
  EXPECT_TRUE(pg.sql.ends_with(", $67, $68, $69)"));
  EXPECT_EQ(count(pg.sql, "), ($"), 2u);
  // INSERT needs at least one row of values, so an empty batch becomes a valid query that returns
  // nothing.
  EXPECT_EQ(render(jobs_batch_insert({}), Dialect::Postgres).sql, "SELECT 1 FROM \"jobs\" WHERE 1=0");
}

TEST(PostgresWriteFormsTest, SetListTakesTheLowestNumbers) {
  // The SET list ends at $6, so the id takes $7 and the namespace $8. The COALESCE maps a NULL
  // namespace to an empty string and an empty one to a plus sign, which keeps the two distinct.
  const Rendered retry = render(jobs_retry_update("j", 5, std::string("ns")), Dialect::Postgres);
  // The namespace beside an id is compared unindexed, so that only the primary key serves the lookup.
  EXPECT_NE(retry.sql.find("\"error\" = $6 WHERE ((\"jobs\".\"id\" = $7) AND "
                           "(COALESCE('+' || \"jobs\".\"namespace\", '') = $8))"),
            std::string::npos)
      << retry.sql;
  const PeriodicEntry no_tz{"p", "t", "c", {}, {}, "q", true, {}, 1, {}, std::nullopt};
  PeriodicEntry tz = no_tz;
  tz.timezone = "UTC";
  // A given timezone adds one bind ahead of the THEN value, moving it from $8 to $9. A hard-coded
  // number would fit only one of the two forms.
  EXPECT_NE(render(periodic_tasks_upsert_update(no_tz), Dialect::Postgres).sql.find("THEN ($8)"), std::string::npos);
  EXPECT_NE(render(periodic_tasks_upsert_update(tz), Dialect::Postgres).sql.find("THEN ($9)"), std::string::npos);
}

TEST(PostgresWriteFormsTest, SubscriptionWithoutOptionals) {
  const SubEntry s{"t", "s", "task", "q", true, true, {}, 1, {}, {}, {}, "log", {}};
  const Rendered pg = render(topic_subscriptions_upsert_on_subscription(s), Dialect::Postgres);
  EXPECT_EQ(count(pg.sql, "DEFAULT"), 4u);
  const Rendered lite = render(topic_subscriptions_upsert_on_subscription(s), Dialect::Sqlite);
  // Five of the table's 13 columns have no value in this entry, so SQLite names the remaining
  // eight.
  EXPECT_EQ(count(lite.sql.substr(0, lite.sql.find(" VALUES")), "`"), 2u * 9u);  // table + 8 columns
}

// A worker's upsert leaves an absent optional out (registering again keeps
// it); a breaker's sets every column, an absent instant to NULL.
TEST(PostgresWriteFormsTest, RegistrationsOfWorkersLeaveAbsentOptionalsOutAndUpsertsOfBreakersNot) {
  const CircuitBreakerState b{kBreakerSettings, "task", 1, 3, {}, {}, {}, 0, 0, 0};
  const Rendered pg = render(circuit_breakers_upsert_on_task_name(b), Dialect::Postgres);
  // Cutting at the conflict clause keeps the INSERT part out of the count. The 14 assignments
  // equal the number of columns in circuit_breakers.
  const std::string set = pg.sql.substr(pg.sql.find("DO UPDATE SET"));
  EXPECT_NE(set.find("\"opened_at\" = $"), std::string::npos);
  EXPECT_EQ(count(set, " = $"), 14u);
  EXPECT_FALSE(pg.cacheable);
  WorkerRecord w;
  w.worker_id = "w";
  w.last_heartbeat = 1;
  w.queues = "q";
  w.status = "active";
  w.threads = 4;
  const Rendered wr = render(workers_upsert_update(w), Dialect::Postgres);
  // Cutting at WHERE leaves out the binds of the key comparison. An absent optional still present
  // in the SET list would push the count above five.
  EXPECT_EQ(count(wr.sql.substr(0, wr.sql.find(" WHERE ")), " = $"), 5u);
}

}  // namespace
}  // namespace tarvon::sql
